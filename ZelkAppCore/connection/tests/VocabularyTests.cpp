/*
 * Checks the small value types that describe a connection: the app state and its errors, the
 * connect trigger, the connection settings and the UUID. The tests work on values alone, with no
 * service, keychain or event loop, so they can run in any order. Two helpers wrap an underlying
 * failure in an AppCoreError, which the state tests then compare and turn into text. Much of what
 * is checked is exact wording, so a changed text or a reordered error case shows up here.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "ZelkAppCore/connection/AppStateManagerConstants.h"
#include "ZelkAppCore/connection/ConnectionConfig.h"
#include "ZelkAppCore/connection/Preset.h"

namespace zelk::core {
namespace {

using AppState = AppStateManagerConstants::AppState;
using xpc::VPNProtocol;

/// A creation failure with or without a text of its own.
class CreationFailure final : public LocalizedError {
public:
    // Without a text, errorDescription is nullopt and AppCoreError has to fall back on its own
    // wording.
    explicit CreationFailure(std::optional<std::string> text) : text_(std::move(text)) {}
    std::optional<std::string> errorDescription() const override { return text_; }
    const char* what() const noexcept override { return "creation failure"; }

private:
    std::optional<std::string> text_;
};

// Wraps the failure in a shared pointer, the form in which AppCoreError takes its cause.
AppCoreError configCreation(std::optional<std::string> text) {
    return AppCoreError::vpnConfigCreation(std::make_shared<CreationFailure>(std::move(text)));
}

AppCoreError tunnel(const char* text) {
    return AppCoreError::vpnTunnelConnecting(std::make_shared<std::runtime_error>(text));
}

// The wrapped cause plays no part in equality: tunnel("a") equals tunnel("b"), and a creation
// error with a text equals one without. The kind of error does, even when the texts are the same.
TEST(AppStateTest, ErrorStatesCompareByTheirErrorsCaseOnly) {
    EXPECT_EQ(AppState::error(AppCoreError::timeout()), AppState::error(AppCoreError::timeout()));
    EXPECT_NE(AppState::error(AppCoreError::timeout()), AppState::error(AppCoreError::generic()));
    EXPECT_EQ(AppState::error(tunnel("a")), AppState::error(tunnel("b")));
    EXPECT_EQ(configCreation("x"), configCreation(std::nullopt));
    EXPECT_NE(configCreation("x"), tunnel("x"));
    // Compared in both directions, so that neither side's lack of an error upsets the result.
    EXPECT_NE(AppState::error(AppCoreError::timeout()), AppState(AppState::Case::disconnected));
    EXPECT_NE(AppState(AppState::Case::disconnected), AppState::error(AppCoreError::timeout()));
    EXPECT_EQ(AppState(AppState::Case::snoozed), AppState(AppState::Case::snoozed));
    EXPECT_NE(AppState(AppState::Case::connected), AppState(AppState::Case::connecting));
    // The error state needs an error to carry, so the plain constructor refuses that case;
    // AppState::error is the way to make one.
    EXPECT_THROW(AppState(AppState::Case::error), std::invalid_argument);
}

TEST(AppStateTest, DescriptionsAndErrorTexts) {
    const std::pair<AppState::Case, const char*> plain[] = {
        {AppState::Case::connected, "connected"},           {AppState::Case::disconnected, "disconnected"},
        {AppState::Case::connecting, "connecting"},         {AppState::Case::disconnecting, "disconnecting"},
        {AppState::Case::requireSession, "requireSession"}, {AppState::Case::snoozed, "snoozed"},
    };
    for (const auto& [stateCase, text] : plain) EXPECT_EQ(AppState(stateCase).description(), text);

    // A creation error shows its cause's own text and falls back only when there is none, while a
    // tunnel error puts a prefix before what() of its cause.
    const std::pair<AppCoreError, const char*> errors[] = {
        {configCreation(std::nullopt), "VPN Config creation"},
        {configCreation("Failed to get private key"), "Failed to get private key"},
        {tunnel("The tunnel went away."), "VPN Tunnel: The tunnel went away."},
        {AppCoreError::timeout(), "timeout"},
        {AppCoreError::generic(), "unknown"},
    };
    for (const auto& [error, text] : errors) EXPECT_EQ(error.errorDescription(), text);

    // The platform's own text names the type and case; the program's texts are not behind it.
    EXPECT_EQ(AppState::error(AppCoreError::timeout()).description(),
              "error(The operation couldn\u2019t be completed. (ZelkAppCore.AppCoreError error 2.))");
    // The number is the error's case: 0 for a creation failure here, 2 for the timeout above. The
    // cause's text stays out of what() and is reached through errorDescription.
    EXPECT_STREQ(configCreation("Failed to get private key").what(),
                 "The operation couldn\u2019t be completed. (ZelkAppCore.AppCoreError error 0.)");
}

// Matching is exact, so other capitals, a trailing space or an empty text give no trigger.
TEST(ConnectTriggerTest, TextsAreExactAndJSONIsTheText) {
    const std::pair<const char*, std::optional<ConnectTrigger>> cases[] = {
        {"user", ConnectTrigger::user},
        {"autoConnect", ConnectTrigger::autoConnect},
        {"afterSnooze", ConnectTrigger::afterSnooze},
        {"onStartup", ConnectTrigger::onStartup},
        {"tryAgain", ConnectTrigger::tryAgain},
        {"TryAgain", std::nullopt},
        {"autoconnect", std::nullopt},
        {"user ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, trigger] : cases) {
        EXPECT_EQ(ConnectTrigger::init(text), trigger) << text;
        // Rejected texts have no trigger to turn back into text.
        if (trigger) {
            EXPECT_EQ(trigger->rawValue(), text);
        }
    }
    // The trigger is encoded as a bare JSON string, quotes included, not as an object.
    EXPECT_EQ(JSONCodable::encode(ConnectTrigger(ConnectTrigger::onStartup)),
              Data({'"', 'o', 'n', 'S', 't', 'a', 'r', 't', 'u', 'p', '"'}));
    EXPECT_EQ(JSONCodable::decodeString<std::vector<ConnectTrigger>>("[\"tryAgain\"]", false).at(0),
              ConnectTrigger::tryAgain);
    // An unknown text makes the decoding throw, where init answers nullopt.
    EXPECT_THROW(JSONCodable::decodeString<std::vector<ConnectTrigger>>("[\"TRYAGAIN\"]", false),
                 JSONCodable::DecodeError);
}

// A preset's technology wins over the one passed in; without one, the passed value is used. The
// Sentrel flag and the UUID come from the preset in both cases.
TEST(ConnectionConfigTest, PresetDecidesTechnologySentrelAndUUID) {
    const auto udp = VPNProtocol::ovpn(VPNProtocol::CommunicationProtocol::udp);
    const Preset fixed("Work", Preset::Suggestion::custom, VPNProtocol::wireguard, "quick:-:-:-:-", false,
                       std::nullopt);
    const Preset open("Home", Preset::Suggestion::browsing, std::nullopt, "quick:-:-:-:-", true, std::nullopt);

    // UDP is passed in, but the preset names WireGuard, so WireGuard is expected.
    const ConnectionConfig withTechnology(fixed, ConnectionTarget::quick(), udp, ConnectTrigger::user, true);
    EXPECT_EQ(withTechnology.vpnProtocol(), VPNProtocol::wireguard);
    EXPECT_FALSE(withTechnology.sentrelEnabled());
    EXPECT_EQ(withTechnology.presetUUID(), fixed.uuid());
    EXPECT_TRUE(withTechnology.includeAllNetworksIfSupported());

    const ConnectionConfig withoutTechnology(open, ConnectionTarget::quick(), udp, ConnectTrigger::autoConnect, false);
    EXPECT_EQ(withoutTechnology.vpnProtocol(), udp);
    EXPECT_TRUE(withoutTechnology.sentrelEnabled());
    EXPECT_EQ(withoutTechnology.trigger(), ConnectTrigger::autoConnect);
    EXPECT_EQ(withoutTechnology.presetUUID(), open.uuid());

    // Built without a preset, so the flag comes from the argument and there is no UUID.
    const ConnectionConfig plain(ConnectionTarget::quick(), udp, true, ConnectTrigger::tryAgain, false);
    EXPECT_FALSE(plain.presetUUID());
    EXPECT_TRUE(plain.sentrelEnabled());
}

TEST(UUIDTest, ParsesEitherCaseAndWritesCanonicalTexts) {
    const auto uuid = UUID::fromString("0A1b2C3d-4E5f-6071-8293-A4B5C6D7E8F9");
    ASSERT_TRUE(uuid);
    EXPECT_EQ(uuid->uuidString(), "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
    EXPECT_EQ(uuid->lowercasedString(), "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
    // Missing hyphens, a digit too few, a letter outside the hex digits, an underscore for a
    // hyphen, and braces around a text of otherwise full length.
    for (const char* bad : {"", "0A1B2C3D4E5F60718293A4B5C6D7E8F9", "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F",
                            "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8FG", "0A1B2C3D-4E5F-6071-8293_A4B5C6D7E8F9",
                            "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F}"}) {
        EXPECT_FALSE(UUID::fromString(bad)) << bad;
    }
    const UUID first;
    const UUID second;
    EXPECT_NE(first, second);
    // Index 14 starts the third group (8 digits, hyphen, 4 digits, hyphen) and holds the version,
    // which is 4 for random UUIDs.
    EXPECT_EQ(first.lowercasedString()[14], '4');
    EXPECT_EQ(UUID::fromString(first.uuidString()), first);
}

}  // namespace
}  // namespace zelk::core
