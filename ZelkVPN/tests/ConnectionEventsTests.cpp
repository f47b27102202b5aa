/*
 * Checks how connection analytics events turn into dimension maps, actions, categories and values.
 * A helper builds a connecting intent from a target and a protocol. Tests read that intent
 * directly, or take its connection dimensions and hand them to the later records (cancel,
 * disconnect, connecting, snooze), which are compared with one shared base map. The last test
 * installs a virtual clock, because the time plugin measures from a reference date to the present
 * of the dispatch clock.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZelkVPN/analytics/ConnectionEvents.h"
#include "ZelkVPN/base/SystemInformation.h"
#include "platform/bundle/Bundle.h"
#include "platform/dispatch/Clock.h"

namespace zelk::app {
namespace {

using CP = xpc::VPNProtocol::CommunicationProtocol;
using D = EventDimension;

// The defaults describe a manual quick connect with `sentrel` off, so a test names just what it
// varies. The date is read from the dispatch clock, so an intent built under a virtual clock would
// carry virtual time.
ConnectingIntentEvent intent(core::ConnectionTarget target, xpc::VPNProtocol protocol, bool sentrel = false,
                             std::optional<core::Preset::Suggestion> suggestion = std::nullopt,
                             ConnectSource source = ConnectSource::quickConnect,
                             ConnectionInitiation initiation = ConnectionInitiation::manual) {
    return {core::ConnectionConfig(std::move(target), protocol, sentrel, core::ConnectTrigger::user, false),
            suggestion,
            source,
            initiation,
            platform::DispatchClock::current()->date(),
            false};
}

// The id is the same whatever the name, so targets made here differ by category name alone.
core::ConnectionTarget categoryTarget(const std::string& name) {
    return core::ConnectionTarget::category(core::ZelkServerCategory{.id = 17, .name = name});
}

TEST(ConnectionEvents, QuickConnectCarriesTheBaseDimensionsAndItsSource) {
    const auto event = intent(core::ConnectionTarget::quick(), xpc::VPNProtocol::ovpn(CP::udp));
    EXPECT_EQ(ConnectingIntentEvent::category(), "connecting_intent");
    EXPECT_EQ(event.action(), "fastest");
    EXPECT_FALSE(event.label());
    AnalyticsTrackable::Dimensions expected{
        {D::vpnProtocol, "openvpn"},
        {D::communicationProtocol, "UDP"},
        {D::serverCategory, "standard"},
        {D::autoConnectUsage, "manual"},
        {D::sentrel, "off"},
        {D::uiSource, "quickConnect"},
    };
    // The version is expected just when the main bundle can supply one, so the test holds with and
    // without it. Comparing whole maps also catches a dimension that should be absent, such as a
    // preset suggestion.
    if (auto version = shortVersionString(*platform::Bundle::main())) expected[D::version] = *version;
    EXPECT_EQ(event.dimensions(), expected);
}

TEST(ConnectionEvents, TransportAndCategoryByTechnologyAndCategoryName) {
    struct Case {
        std::string category;
        xpc::VPNProtocol protocol;
        std::string technology;
        std::string transport;
    };
    const std::vector<Case> cases = {
        {"Obfuscated Servers", xpc::VPNProtocol::ovpn(CP::tcp), "openvpn", "XOR_TCP"},
        {"OBFUSCATED", xpc::VPNProtocol::ovpn(CP::udp), "openvpn", "XOR_UDP"},
        {"Obfuscated Servers", xpc::VPNProtocol::ike, "ike", "TCP"},
        {"Obfuscated Servers", xpc::VPNProtocol::wireguard, "wireguard", "UDP"},
        // "double" comes first among the category words: not obfuscated.
        {"Double Obfuscated", xpc::VPNProtocol::ovpn(CP::tcp), "openvpn", "TCP"},
        {"P2P", xpc::VPNProtocol::ovpn(CP::udp), "openvpn", "UDP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.category + " " + c.protocol.rawValue());
        const auto dimensions = intent(categoryTarget(c.category), c.protocol).dimensions();
        EXPECT_EQ(dimensions.at(D::vpnProtocol), c.technology);
        EXPECT_EQ(dimensions.at(D::communicationProtocol), c.transport);
        // The category's stored name, unchanged.
        EXPECT_EQ(dimensions.at(D::serverCategory), c.category);
    }
}

TEST(ConnectionEvents, PresetInitiationAndSentrelDimensions) {
    const auto event = intent(categoryTarget("P2P"), xpc::VPNProtocol::wireguard, true, core::Preset::Suggestion::speed,
                              ConnectSource::startUp, ConnectionInitiation::auto_);
    const auto dimensions = event.dimensions();
    EXPECT_EQ(event.action(), "category");
    EXPECT_EQ(dimensions.at(D::presetSuggestion), "speed");
    EXPECT_EQ(dimensions.at(D::autoConnectUsage), "auto");
    EXPECT_EQ(dimensions.at(D::sentrel), "on");
    EXPECT_EQ(dimensions.at(D::uiSource), "connect on startup");
    // A category target names no server, so the key must be missing altogether, not present with
    // an empty value.
    EXPECT_FALSE(dimensions.contains(D::serverName));
}

TEST(ConnectionEvents, EachRecordAddsItsOwnDimensions) {
    // The later records are built from an intent's connection dimensions, not from the intent.
    // `shared` is what those yield alone, and the comparisons below start from it.
    const auto base = intent(core::ConnectionTarget::quick(), xpc::VPNProtocol::ovpn(CP::udp)).connectionDimensions();
    const auto shared = base.baseDimensions();
    // Works on a copy and assigns by key, so an extra replaces an entry of the same key and
    // `shared` stays intact for the next record.
    auto with = [&](std::initializer_list<std::pair<const D, std::string>> extra) {
        auto dimensions = shared;
        for (const auto& [key, value] : extra) dimensions[key] = value;
        return dimensions;
    };

    EXPECT_EQ(ConnectingIntentCancelEvent{base}.dimensions(), shared);
    // Whatever started the disconnect, the source is the toolbar.
    EXPECT_EQ(DisconnectIntentEvent{base}.dimensions(), with({{D::uiSource, "toolbar"}}));
    ConnectingEvent connecting{base};
    connecting.strategy = core::ServerPickerStrategy::noInternet;
    EXPECT_EQ(connecting.dimensions(), with({{D::serverPickerStrategy, "noInternet"}}));
    SnoozeShownEvent shown{base};
    shown.source = SnoozeSource::dockIcon;
    shown.strategy = core::ServerPickerStrategy::timeout;
    EXPECT_EQ(shown.dimensions(), with({{D::serverPickerStrategy, "timeout"}, {D::uiSource, "dockIcon"}}));
    // No strategy is set on this record, so the expected "recommended" is its default.
    SnoozeCancelEvent cancel{base};
    cancel.source = SnoozeSource::touchBar;
    EXPECT_EQ(cancel.dimensions(), with({{D::serverPickerStrategy, "recommended"}, {D::uiSource, "touchBar"}}));
}

TEST(ConnectionEvents, StatesAndTheirCategories) {
    const std::vector<std::pair<ConnectingEventState, std::string>> states = {
        {ConnectingEventState::start, "connecting"},
        {ConnectingEventState::success, "connecting_success"},
        {ConnectingEventState::failure, "connecting_failure"},
        {ConnectingEventState::reset, "connection_reset"},
    };
    for (const auto& [state, category] : states) {
        // A raw value must lead back to its own state; the category is a separate string, checked
        // on its own.
        EXPECT_EQ(connectingEventState(rawValue(state)), state);
        EXPECT_EQ(representation(state), category);
    }
    // "connecting" is the category of `start`, not its raw value, and a capitalised name is
    // refused too. Unknown text gives an empty result, not a default state.
    EXPECT_FALSE(connectingEventState("connecting"));
    EXPECT_FALSE(connectingEventState("Start"));
}

TEST(ConnectionEvents, PluginGivesWholeSecondsOnTheDispatchClock) {
    platform::ScopedVirtualClock clock;
    // Read once the virtual clock is in place, so the references below and the plugin's own
    // reading share one time source.
    const auto now = clock->date();
    using std::chrono::milliseconds;
    struct Case {
        std::chrono::system_clock::time_point reference;
        std::int64_t seconds;
    };
    // The value is the time since the reference, cut toward zero: 61.999 s gives 61, and a
    // reference 2.5 s ahead gives -2, where rounding down would give -3.
    const std::vector<Case> cases = {
        {now - milliseconds(900), 0},
        {now - milliseconds(61'999), 61},
        {now + milliseconds(2'500), -2},
        {now + milliseconds(500), 0},
        {now, 0},
    };
    for (const auto& c : cases) {
        ConnectingIntentCancelEvent event;
        DateSinceEventPlugin{c.reference}.adjust(event);
        EXPECT_EQ(event.value, c.seconds);
    }
    // Time moves with the dispatch clock, not the wall clock.
    ConnectingEvent event;
    // `now` was read before this step, so the gap is exactly three hours, 10800 seconds.
    clock->advance(std::chrono::hours(3));
    DateSinceEventPlugin{now}.adjust(event);
    EXPECT_EQ(event.value, 3 * 3600);
}

}  // namespace
}  // namespace zelk::app
