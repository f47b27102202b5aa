/*
 * Checks how connection targets become two dropdown rows and back, over a real store of eight
 * servers. One fixture fills the store and makes item providers, and table-driven tests set
 * targets or choices on them and compare titles and primary keys. A second fixture hands such a
 * provider to a controller, places its rows in a scroll area and counts the reported changes, so
 * picks can be followed from the menu through the provider to the callback. The last test drives a
 * single row through its older callback form. An environment registered before the tests run gives
 * the log a folder of its own, which the refusal test reads back.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/database/tests/ServerEntries.h"
#include "ZelkVPN/base/AppIdentifiers.h"
#include "ZelkVPN/base/AppLogger.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/sidebar/ConnectionTargetDropdownItemProvider.h"
#include "ZelkVPN/sidebar/ConnectionTargetSelectController.h"
#include "ZelkVPN/tests/DropdownTestSupport.h"
#include "tests/support/QtTestEnvironment.h"
#include "tests/support/TestSupport.h"

namespace zelk::app::testing {
namespace {

/// The offscreen application, with the application's log in a folder of the binary's own.
class SelectorEnvironment final : public testsupport::QtTestEnvironment {
public:
    // The cache path is set before the base class starts the application, so nothing made during
    // that start picks up the user's own cache folder. The last argument replaces a value already
    // in the environment.
    void SetUp() override {
        ::setenv("XDG_CACHE_HOME", (caches_.path() / "cache").c_str(), 1);
        QtTestEnvironment::SetUp();
    }

private:
    // Held by the environment, which googletest keeps until the tests are over, so the folder
    // object outlives each test that logs.
    testsupport::TemporaryDirectory caches_{"zelk-target-selector"};
};
// The variable exists to run the registration during static initialization, before the tests
// start. Googletest takes ownership of the environment, so nothing here deletes it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new SelectorEnvironment);

using core::ConnectionTarget;
using xpc::VPNProtocol;
using Sections = std::vector<std::vector<DropdownPresentable>>;
using Titles = std::vector<std::vector<std::string>>;

// The technology used when a test names none, and the one the controller is expected to fall back
// to when given none.
const VPNProtocol udp = VPNProtocol::ovpn(VPNProtocol::CommunicationProtocol::udp);

// Keeps the division into sections, and an empty section stays as an empty list. Expected values
// can therefore tell a heading with nothing under it from a menu without sections.
Titles titlesOf(const Sections& sections) {
    Titles titles;
    for (const auto& section : sections) {
        titles.emplace_back();
        for (const auto& entry : section) titles.back().push_back(dropdownTitle(entry));
    }
    return titles;
}

/// What the application's log gained since it was made.
class LogWatch {
public:
    // Remembers the log's length at construction and later returns what lies beyond it, so lines
    // from earlier tests do not count. The watch must be made before the actions it observes, and
    // the log file must only grow in between.
    LogWatch() : start_(text().size()) {}
    std::string added() const { return text().substr(start_); }

private:
    static std::string text() {
        // Flushed before reading, or lines still held in the logger's buffer would be missing from
        // the start length or from the text added.
        applicationLogger()->proxy()->flush();
        const auto file = logger::Logger::currentLogFileURL();
        // Without a log file the text is empty, so a watch made then starts at 0 and returns
        // everything written later.
        return file.empty() ? std::string() : testsupport::readFile(file);
    }
    std::size_t start_;
};

/// A real store: Germany (Frankfurt and Berlin; standard, P2P and obfuscated servers),
/// Switzerland (one city), France (P2P only), the Netherlands (Double VPN only) and
/// Sweden (onion only), over a few technologies each; the application's strings.
class TargetSelectorTest : public core::testing::ServerStoreFixture {
protected:
    // The base fixture goes first because it provides the store that is filled at the end.
    void SetUp() override {
        ServerStoreFixture::SetUp();
        platform::Bundle::setMain(platform::Bundle::make(
            {.identifier = bundleId, .name = std::string("Tests"), .resourceDirectory = ZELK_TEST_APP_RESOURCES}));
        using Group = std::pair<std::int64_t, std::string>;
        // These names come back as the titles of the category entries, so the expected lists below
        // repeat them letter for letter.
        const Group standard{11, "Standard VPN servers"}, p2p{15, "P2P"}, doubleVPN{1, "Double VPN"},
            onion{3, "Onion Over VPN"}, obfuscated{17, "Obfuscated Servers"};
        // Gives each server exactly one group, so a server counts either as standard or as
        // belonging to one specialty, not both.
        const auto entry = [](std::int64_t id, const char* name, const char* country, const char* code,
                              std::int64_t countryID, const char* city, std::int64_t cityID, Group group,
                              std::vector<std::string> technologies) {
            return core::testing::Entry{.id = id,
                                        .name = name,
                                        .countryName = country,
                                        .code = code,
                                        .countryID = countryID,
                                        .cityName = city,
                                        .cityID = cityID,
                                        .groups = {std::move(group)},
                                        .technologies = std::move(technologies)};
        };
        // The technologies are spread on purpose. Only servers 1 and 3 speak wireguard_udp, both
        // in Frankfurt, so Germany has one city over it but two over openvpn_udp. Only server 8
        // speaks openvpn_xor_udp, and it is not a standard server. France has no standard server
        // at all.
        entries = {
            entry(1, "Germany #1", "Germany", "DE", 81, "Frankfurt", 2, standard,
                  {"openvpn_udp", "openvpn_tcp", "ikev2", "wireguard_udp"}),
            entry(2, "Germany #2", "Germany", "DE", 81, "Berlin", 3, standard, {"openvpn_udp", "openvpn_tcp"}),
            entry(3, "Germany #3", "Germany", "DE", 81, "Frankfurt", 2, p2p, {"openvpn_udp", "wireguard_udp"}),
            entry(4, "Switzerland #1", "Switzerland", "CH", 209, "Zurich", 4, standard, {"openvpn_udp", "ikev2"}),
            entry(5, "France #1", "France", "FR", 74, "Paris", 5, p2p, {"openvpn_udp", "ikev2"}),
            entry(6, "Netherlands #1", "Netherlands", "NL", 153, "Amsterdam", 6, doubleVPN, {"openvpn_udp"}),
            entry(7, "Sweden #1", "Sweden", "SE", 202, "Stockholm", 7, onion, {"openvpn_udp", "ikev2"}),
            entry(8, "Germany #8", "Germany", "DE", 81, "Berlin", 3, obfuscated, {"openvpn_xor_udp"}),
        };
        store();
    }
    // Writes the current entries to the store, replacing what was there. A test that changes
    // entries calls it again, and must then have the rows reloaded as well.
    void store() {
        const auto list = core::testing::decodables(entries);
        db->replaceLocations(list);
        db->replaceServers(list);
    }

    // These lookups dereference the result without a check, so the code, name or id must be in the
    // store. Country codes are given in lower case, as countries are stored.
    core::Country country(const char* code) { return *db->country(code); }
    core::Server server(const char* name) { return *db->findServer(std::string(name)); }
    core::ZelkServerCategory category(std::int64_t id) { return *db->category(id); }
    // Cities have no lookup by name here, so the list is scanned and the first match wins. An
    // unknown name fails the test and yields an empty city, so the run goes on instead of
    // crashing.
    core::City city(const char* name) {
        for (const auto& each : db->cities()) {
            if (each.name == name) return each;
        }
        ADD_FAILURE() << "no city " << name;
        return {};
    }
    /// A server or city whose country the store no longer holds.
    static core::Server serverOfGoneCountry() {
        // Built by hand and never stored. No entry uses the code XA, so looking up its country
        // finds nothing.
        return core::Server{.id = 99, .countryCode = "XA", .name = "Atlantis #1", .countryName = "Atlantis"};
    }

    // Makes a new provider on each call, so no choice carries over from one table row to the next.
    std::shared_ptr<ConnectionTargetDropdownItemProvider> provider(VPNProtocol technology = udp) {
        return std::make_shared<ConnectionTargetDropdownItemProvider>(db, technology);
    }

    std::vector<core::testing::Entry> entries;
    const std::string recommendedCountry = strings::settingsRecommendedCountry();
    const std::string recommendedServer = strings::settingsRecommendedServer();
    const std::string specialty = strings::sideBarSpecialtyServers();
    const std::string countries = strings::serversListCountries();
    const std::string regions = strings::serversListRegions();
    const std::string servers = strings::serversListServers();
};

// ---- the item provider

TEST_F(TargetSelectorTest, FirstLevelListsTheStoredSpecialtiesAndStandardCountriesOfTheTechnology) {
    // Expected titles for one technology. The headings are the same for all cases and are added
    // where the lists are compared.
    struct Case {
        VPNProtocol technology;
        std::vector<std::string> categories;
        std::vector<std::string> countries;
    };
    const Case cases[] = {
        {VPNProtocol::wireguard, {"P2P"}, {"Germany"}},
        // Dedicated and DDoS are offered over these but none is stored.
        {VPNProtocol::ike, {"Onion Over VPN", "P2P"}, {"Germany", "Switzerland"}},
        {udp, {"Double VPN", "Obfuscated Servers", "Onion Over VPN", "P2P"}, {"Germany", "Switzerland"}},
        // No standard server speaks obfuscated UDP.
        {VPNProtocol::ovpn(VPNProtocol::CommunicationProtocol::xorUDP),
         {"Double VPN", "Obfuscated Servers", "Onion Over VPN", "P2P"},
         {}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.technology.rawValue());
        // Each heading is a section of its own. When no country fits, its heading is still
        // expected, followed by an empty section.
        EXPECT_EQ(titlesOf(provider(each.technology)->firstDropdownItems()),
                  (Titles{{recommendedCountry}, {specialty}, each.categories, {countries}, each.countries}));
    }
}

TEST_F(TargetSelectorTest, SecondLevelListsCitiesAndServersOfACountryOrCountriesAndServersOfACategory) {
    // The chosen target decides the layout: cities and servers under a country, countries and
    // servers under a category, and no sections for the recommended choice.
    struct Case {
        const char* name;
        VPNProtocol technology;
        ConnectionTarget chosen;
        Titles expected;
    };
    // Over UDP Germany lists servers 1 and 2 but not 3 and 8, which belong to specialties. Cities
    // and servers are not sorted by title: Frankfurt comes before Berlin, and Germany #3 before
    // France #1. France keeps its servers heading with nothing under it, because its only server
    // is P2P.
    const Case cases[] = {
        {"country of two cities", udp, ConnectionTarget::country(country("de")),
         Titles{{recommendedServer}, {regions}, {"Frankfurt", "Berlin"}, {servers}, {"Germany #1", "Germany #2"}}},
        // Over Tessel Germany has Frankfurt alone: no city to choose.
        {"country of one city for the technology", VPNProtocol::wireguard, ConnectionTarget::country(country("de")),
         Titles{{recommendedServer}, {servers}, {"Germany #1"}}},
        {"country of one city", udp, ConnectionTarget::country(country("ch")),
         Titles{{recommendedServer}, {servers}, {"Switzerland #1"}}},
        {"country without a standard server", udp, ConnectionTarget::country(country("fr")),
         Titles{{recommendedServer}, {servers}, {}}},
        {"category", udp, ConnectionTarget::category(category(15)),
         Titles{{recommendedServer}, {countries}, {"France", "Germany"}, {servers}, {"Germany #3", "France #1"}}},
        // A category the store's words do not name lists as the standard one.
        {"unknown category", udp, ConnectionTarget::category({.id = 40, .name = "Gaming"}),
         Titles{{recommendedServer},
                {countries},
                {"Germany", "Switzerland"},
                {servers},
                {"Germany #1", "Germany #2", "Switzerland #1"}}},
        {"recommended", udp, ConnectionTarget::quick(), Titles{}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        auto model = provider(each.technology);
        // The second level depends on the first, so the target must be set before the items are
        // asked for.
        model->setConnectionTarget(each.chosen);
        EXPECT_EQ(titlesOf(model->secondDropdownItems()), each.expected);
    }
}

TEST_F(TargetSelectorTest, StoredTargetsShowTheirCountryOrCategoryAndComeBackTheSame) {
    // Cities and servers keep the service's case of their country's code; countries are stored in lower case.
    ASSERT_EQ(city("Frankfurt").countryCode, "DE");
    // The lookup is case-sensitive, so a city's DE does not find the stored de as it stands. A
    // provider that skipped the conversion would treat Germany as gone and show the recommended
    // country.
    ASSERT_FALSE(db->country("DE"));
    const auto p2p = category(15);
    // The titles of both rows, with no second title when that row has nothing to show, and the
    // target read back, which can differ from the one that was set.
    struct Case {
        const char* name;
        ConnectionTarget target;
        std::string first;
        std::optional<std::string> second;
        ConnectionTarget shown;
    };
    // Most kinds of target come back unchanged. The exceptions are a city under a category, which
    // loses the category, and a server or city whose country is gone, which becomes the
    // recommended choice.
    const Case cases[] = {
        {"quick", ConnectionTarget::quick(), recommendedCountry, std::nullopt, ConnectionTarget::quick()},
        {"country", ConnectionTarget::country(country("de")), "Germany", recommendedServer,
         ConnectionTarget::country(country("de"))},
        {"city", ConnectionTarget::city(city("Frankfurt")), "Germany", "Frankfurt",
         ConnectionTarget::city(city("Frankfurt"))},
        {"server", ConnectionTarget::server(server("Germany #2")), "Germany", "Germany #2",
         ConnectionTarget::server(server("Germany #2"))},
        {"category", ConnectionTarget::category(p2p), "P2P", recommendedServer, ConnectionTarget::category(p2p)},
        {"category country", ConnectionTarget::categoryCountry(p2p, country("fr")), "P2P", "France",
         ConnectionTarget::categoryCountry(p2p, country("fr"))},
        {"category server", ConnectionTarget::categoryServer(p2p, server("Germany #3")), "P2P", "Germany #3",
         ConnectionTarget::categoryServer(p2p, server("Germany #3"))},
        // The category is dropped: the city under its country.
        {"category city", ConnectionTarget::categoryCity(p2p, city("Paris")), "France", "Paris",
         ConnectionTarget::city(city("Paris"))},
        {"server of a country no longer stored", ConnectionTarget::server(serverOfGoneCountry()), recommendedCountry,
         std::nullopt, ConnectionTarget::quick()},
        {"city of a country no longer stored",
         ConnectionTarget::city({.id = 98, .name = "Poseidonis", .countryName = "Atlantis", .countryCode = "XA"}),
         recommendedCountry, std::nullopt, ConnectionTarget::quick()},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        auto model = provider();
        // Switzerland is set first because a new provider already stands at the recommended
        // choice. Without this, a provider that simply ignored a target of a vanished country
        // would pass.
        model->setConnectionTarget(ConnectionTarget::country(country("ch")));
        model->setConnectionTarget(each.target);
        EXPECT_EQ(model->selectedFirstDropdownTitle(), each.first);
        EXPECT_EQ(model->selectedSecondDropdownTitle(), each.second);
        // Targets are compared by primary key, which tells their kinds and contents apart without
        // comparing whole records.
        EXPECT_EQ(model->selectedConnectionTarget().primaryKey(), each.shown.primaryKey());
        if (!each.second) {
            EXPECT_TRUE(model->secondDropdownItems().empty());
        }
    }
}

TEST_F(TargetSelectorTest, ChoicesThatDoNotFitAreRefusedLoggedAndChangeNothing) {
    auto model = provider();
    const auto p2p = category(15);
    // Made before the first step, so the messages searched for at the end can come only from these
    // steps.
    const LogWatch log;
    // One choice with the row it is made in, whether it is accepted, and the target that must hold
    // afterwards.
    struct Step {
        const char* name;
        int level;
        DropdownPresentable entry;
        bool taken;
        ConnectionTarget after;
    };
    // The steps share one provider and build on each other, so their order matters. Berlin is
    // accepted under Germany and then replaced by Germany #1, and the recommended server leads
    // back to Germany as a whole. Under P2P the same Berlin is refused. Choosing P2P again drops
    // France #1 and returns to the whole category.
    const Step steps[] = {
        {"recommended server while recommended", 2, AutoConnectServerDropdownItem{recommendedServer}, false,
         ConnectionTarget::quick()},
        {"a heading", 1, DropdownHeaderItem{countries}, false, ConnectionTarget::quick()},
        {"a technology", 1, udp, false, ConnectionTarget::quick()},
        {"a country", 1, country("de"), true, ConnectionTarget::country(country("de"))},
        {"a country under a country", 2, country("ch"), false, ConnectionTarget::country(country("de"))},
        {"a city", 2, city("Berlin"), true, ConnectionTarget::city(city("Berlin"))},
        {"a server", 2, server("Germany #1"), true, ConnectionTarget::server(server("Germany #1"))},
        {"recommended server", 2, AutoConnectServerDropdownItem{recommendedServer}, true,
         ConnectionTarget::country(country("de"))},
        {"a category", 1, p2p, true, ConnectionTarget::category(p2p)},
        {"a city under a category", 2, city("Berlin"), false, ConnectionTarget::category(p2p)},
        {"a country under a category", 2, country("fr"), true, ConnectionTarget::categoryCountry(p2p, country("fr"))},
        {"a server under a category", 2, server("France #1"), true,
         ConnectionTarget::categoryServer(p2p, server("France #1"))},
        {"the same category again", 1, p2p, true, ConnectionTarget::category(p2p)},
        {"recommended country", 1, AutoConnectCountryDropdownItem{recommendedCountry}, true, ConnectionTarget::quick()},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const bool taken = step.level == 1 ? model->setFirstDropdown(step.entry) : model->setSecondDropdown(step.entry);
        EXPECT_EQ(taken, step.taken);
        // Checked after refused steps too, where it shows that the earlier choice was left as it
        // was.
        EXPECT_EQ(model->selectedConnectionTarget().primaryKey(), step.after.primaryKey());
    }
    const auto logged = log.added();
    // The refusals are looked up as parts of the log text, because each line may carry more than
    // the message itself.
    EXPECT_NE(logged.find("First dropdown selected unknown item"), std::string::npos) << logged;
    for (const char* refusal : {"Second dropdown selected recommended server \"" /* while recommended */,
                                "Second dropdown selected country \"Switzerland\" not compatible with current "
                                "config country(Germany, recommended)",
                                "Second dropdown selected city \"Berlin\" not compatible with current config "
                                "category(P2P, recommended)"}) {
        EXPECT_NE(logged.find(refusal), std::string::npos) << refusal << "\n" << logged;
    }
}

TEST_F(TargetSelectorTest, ObfuscatedTechnologiesShowThePlainTitles) {
    using Transport = VPNProtocol::CommunicationProtocol;
    // The xor transports share the titles of their plain forms, so four OpenVPN variants show only
    // two different titles.
    const std::pair<VPNProtocol, const char*> titles[] = {
        {VPNProtocol::ovpn(Transport::tcp), "OpenVPN (TCP)"},
        {VPNProtocol::ovpn(Transport::xorTCP), "OpenVPN (TCP)"},
        {VPNProtocol::ovpn(Transport::udp), "OpenVPN (UDP)"},
        {VPNProtocol::ovpn(Transport::xorUDP), "OpenVPN (UDP)"},
        {VPNProtocol::ike, "IKEv2"},
        {VPNProtocol::wireguard, "Tessel"},
    };
    for (const auto& [technology, title] : titles) {
        EXPECT_EQ(dropdownTitle(technology), title);
        // A technology names no place to connect to, so as a dropdown entry it maps to the
        // recommended target.
        EXPECT_EQ(dropdownTarget(technology).targetCase(), ConnectionTarget::Case::quick);
    }
}

// ---- the selector

/// The selector's rows placed in a scroll area on screen, offscreen.
class TargetSelector : public TargetSelectorTest {
protected:
    // The base fixture fills the store first, because the first row is built from it. The model is
    // kept as well as handed over, so tests can see what the controller sets on it.
    void SetUp() override {
        TargetSelectorTest::SetUp();
        model = provider();
        controller = std::make_unique<ConnectionTargetSelectController>(model);
        // Counts reported changes, so a test can tell a choice that was reported from one that
        // only altered the display.
        controller->changeCallback = [this] { ++changes; };
        auto* content = new QWidget;
        auto* column = new QVBoxLayout(content);
        column->addWidget(controller->firstDropdown);
        column->addWidget(controller->secondDropdown);
        column->addStretch(1);
        // The scroll area takes ownership of the content, and through its layout the content is
        // the parent of both rows. The rows therefore live as long as the area, not the
        // controller.
        area.setWidget(content);
        area.setWidgetResizable(true);
        area.resize(480, 200);
        area.show();
        // Lets the pending show and layout events run, so sizes are settled before a test measures
        // them.
        QApplication::processEvents();
    }
    void TearDown() override {
        // As members are destroyed in reverse order, the area and its rows would otherwise go
        // before the controller. Resetting it here lets it go while the rows still exist and
        // before the base fixture is torn down.
        controller.reset();
        TargetSelectorTest::TearDown();
    }

    // Both accessors go through the controller, so they must not be called once it has been reset.
    Dropdown& first() { return *controller->firstDropdown; }
    Dropdown& second() { return *controller->secondDropdown; }
    static std::string shown(Dropdown& row) { return row.dropdownButton->currentText().toStdString(); }
    std::string target() const { return controller->selectedConnectionTarget().primaryKey(); }

    ConnectionTargetDropdownItemProvider::Ptr model;
    std::unique_ptr<ConnectionTargetSelectController> controller;
    QScrollArea area;
    int changes = 0;
};

TEST_F(TargetSelector, ANewSelectorShowsRecommendedWithTheSecondRowHidden) {
    EXPECT_EQ(first().titleLabel->text().toStdString(), strings::autoConnectConnectTo());
    EXPECT_EQ(first().height(), 34);
    EXPECT_EQ(shown(first()), recommendedCountry);
    EXPECT_TRUE(second().isHidden());
    // In these lists a dash stands for a separator and square brackets mark a heading.
    EXPECT_EQ(menuOf(first()), (std::vector<std::string>{recommendedCountry, "-", "[" + specialty + "]", "Double VPN",
                                                         "Obfuscated Servers", "Onion Over VPN", "P2P", "-",
                                                         "[" + countries + "]", "Germany", "Switzerland"}));
    // Headings are no choice.
    const int heading = first().dropdownButton->findText(QString::fromStdString(countries));
    // The signal is emitted directly with the heading's index, so the row's handler is tested even
    // though the menu itself might not let a heading be clicked.
    first().dropdownButton->activated(heading);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(target(), ConnectionTarget::quick().primaryKey());
    // Category entries carry their images.
    EXPECT_FALSE(first().dropdownButton->itemIcon(first().dropdownButton->findText("P2P")).isNull());
}

// Follows one chain of picks and checks the counter after each. Every accepted pick adds exactly
// one, although it may also rebuild the second row, so that rebuilding must not be reported as a
// choice.
TEST_F(TargetSelector, PicksInBothRowsReportEachAcceptedChoiceOnce) {
    choose(first(), "Germany");
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(second().isHidden());
    EXPECT_EQ(second().height(), 34);
    EXPECT_EQ(second().titleLabel->text().toStdString(), "");
    // A newly chosen country starts at its recommended server, so the target is the country
    // itself.
    EXPECT_EQ(shown(second()), recommendedServer);
    EXPECT_EQ(menuOf(second()),
              (std::vector<std::string>{recommendedServer, "-", "[" + regions + "]", "Frankfurt", "Berlin", "-",
                                        "[" + servers + "]", "Germany #1", "Germany #2"}));
    EXPECT_EQ(target(), ConnectionTarget::country(country("de")).primaryKey());

    choose(second(), "Berlin");
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(shown(first()), "Germany");
    EXPECT_EQ(shown(second()), "Berlin");
    EXPECT_EQ(target(), ConnectionTarget::city(city("Berlin")).primaryKey());

    // The country already chosen, again: back to its recommended server.
    choose(first(), "Germany");
    // Picking the entry already shown still counts as a choice, because it clears the city chosen
    // beneath it.
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(shown(second()), recommendedServer);
    EXPECT_EQ(target(), ConnectionTarget::country(country("de")).primaryKey());

    choose(first(), recommendedCountry);
    EXPECT_EQ(changes, 4);
    // The recommended country has no second level, so the row is hidden rather than left empty.
    EXPECT_TRUE(second().isHidden());
    EXPECT_EQ(target(), ConnectionTarget::quick().primaryKey());
}

TEST_F(TargetSelector, ARefusedChoiceRebuildsBothRowsFromTheUnchangedChoice) {
    choose(first(), "P2P");
    choose(second(), "France");
    // Fixes the starting point of two accepted picks. The check after the refusals relies on the
    // same number.
    ASSERT_EQ(changes, 2);
    // A row left over from a country: a city does not fit a category.
    controller->secondDropdownChanged(city("Berlin"));
    // The handlers are called directly because the open menus would not offer these entries: a
    // city is not listed under a category, and a heading is not a choice.
    controller->firstDropdownChanged(DropdownHeaderItem{countries});
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(shown(first()), "P2P");
    EXPECT_EQ(shown(second()), "France");
    EXPECT_EQ(target(), ConnectionTarget::categoryCountry(category(15), country("fr")).primaryKey());
}

TEST_F(TargetSelector, SelectShowsAStoredTargetWithoutReportingIt) {
    // The category is not kept for a city, so Frankfurt appears under Germany and not under P2P.
    controller->select(ConnectionTarget::categoryCity(category(15), city("Frankfurt")), true);
    EXPECT_EQ(shown(first()), "Germany");
    EXPECT_FALSE(second().isHidden());
    EXPECT_EQ(shown(second()), "Frankfurt");
    EXPECT_EQ(target(), ConnectionTarget::city(city("Frankfurt")).primaryKey());

    // Setting a vanished country after a real one shows that the second row is hidden again and
    // the old city does not linger.
    controller->select(ConnectionTarget::server(serverOfGoneCountry()), false);
    EXPECT_EQ(shown(first()), recommendedCountry);
    EXPECT_TRUE(second().isHidden());
    EXPECT_EQ(target(), ConnectionTarget::quick().primaryKey());
    // The two calls pass different second arguments, and neither of them reaches the callback.
    EXPECT_EQ(changes, 0);
}

TEST_F(TargetSelector, ATechnologyResetsTheChoiceAndNoneMeansOpenVPNOverUDP) {
    choose(first(), "Germany");
    // Germany is offered over the new technology too, but the choice is reset all the same.
    controller->setSelectedTechnology(VPNProtocol::wireguard);
    EXPECT_TRUE(second().isHidden());
    EXPECT_EQ(shown(first()), recommendedCountry);
    EXPECT_EQ(menuOf(first()), (std::vector<std::string>{recommendedCountry, "-", "[" + specialty + "]", "P2P", "-",
                                                         "[" + countries + "]", "Germany"}));
    choose(first(), "Germany");
    controller->setSelectedTechnology(std::nullopt);
    // Read from the model, because the controller takes no technology here and must put a real one
    // in its place.
    EXPECT_TRUE(model->technology == udp);
    EXPECT_TRUE(second().isHidden());
    // Switzerland was missing from the menu over the previous technology, so finding it shows that
    // the first row was rebuilt.
    EXPECT_NE(first().dropdownButton->findText("Switzerland"), -1);
    // Only the two picks of Germany are counted. The resets caused by the technology are not
    // reported.
    EXPECT_EQ(changes, 2);
}

TEST_F(TargetSelector, AVeryLongNameElidesInsteadOfWideningTheRow) {
    const std::string name(10000, 'W');
    // Copies the first entry, so the new server is a standard one that speaks UDP and its country
    // is listed. The ids and the code are then changed, or it would collide with Germany.
    entries.push_back(entries.front());
    entries.back().id = 500;
    entries.back().name = name + " #1";
    entries.back().countryName = name;
    entries.back().code = "XW";
    entries.back().countryID = 500;
    store();
    // The rows were filled during set-up from the earlier store, so the new country is missing
    // from the menu until they are reloaded.
    controller->reloadDropdowns();
    choose(first(), name);
    choose(second(), name + " #1");
    // The layout reacts to the new texts only when events run, so measuring before this would see
    // the old widths.
    QApplication::processEvents();
    // The row still holds the whole name. Only its drawing is shortened, so the choice can be
    // matched by its full title.
    EXPECT_EQ(shown(first()), name);
    EXPECT_LE(first().sizeHint().width(), 600);
    // The content is resized to the viewport but not below its minimum width, so a row that
    // insisted on the full name would make it wider than the viewport.
    EXPECT_LE(area.widget()->width(), area.viewport()->width());
    EXPECT_FALSE(second().isHidden());
}

TEST_F(TargetSelector, AChoiceAfterTheSelectorIsGoneDoesNothing) {
    // The rows outlive their controller in the view that shows them.
    auto* row = controller->secondDropdown.data();
    choose(first(), "Germany");
    // Ends the controller while the rows stay in the scroll area. The second row's pointer was
    // taken beforehand because the accessors need the controller.
    controller.reset();
    // The row still receives the pick, but its handler must not touch the destroyed controller.
    // The counter stays at 1, from Germany alone.
    choose(*row, "Berlin");
    EXPECT_EQ(changes, 1);
}

TEST_F(TargetSelectorTest, TheLegacyFormHandsOverTheVisibleTitleAndTheTarget) {
    // Declared before the data source and the row, because the callback holds a reference to it
    // and may be used as long as they live.
    std::vector<SelectedDropdownValueDTO> chosen;
    // The sections cover the cases that shape the menu: a heading followed by an entry, which
    // hides Switzerland, two plain entries side by side, an empty section that leaves no trace,
    // and a recommended entry at each end.
    auto dataSource = std::make_shared<ConnectionTargetDropdownDataSource>(
        Sections{{AutoConnectCountryDropdownItem{recommendedCountry}},
                 {DropdownHeaderItem{countries}, country("ch")},
                 {country("de"), server("Germany #1")},
                 {},
                 {AutoConnectServerDropdownItem{recommendedServer}}},
        DropdownCallback::legacyValue([&](const SelectedDropdownValueDTO& value) { chosen.push_back(value); }));
    Dropdown row(DropdownType::Kind::leftTitle);
    DropdownCellDTO description;
    description.type = DropdownType::leftTitle("");
    description.dataSource = dataSource;
    row.configure(description);
    // A heading's section shows the heading alone; no separator comes between other sections.
    EXPECT_EQ(menuOf(row), (std::vector<std::string>{recommendedCountry, "-", "[" + countries + "]", "Germany",
                                                     "Germany #1", recommendedServer}));
    for (const auto* title : {"Germany", "Germany #1"}) choose(row, title);
    choose(row, recommendedCountry);
    choose(row, recommendedServer);
    // An assertion that stops the test, because the lines below index into the list and would read
    // past its end if a pick were lost.
    ASSERT_EQ(chosen.size(), 4u);
    EXPECT_EQ(chosen[0].title, "Germany");
    EXPECT_EQ(chosen[0].target.primaryKey(), ConnectionTarget::country(country("de")).primaryKey());
    EXPECT_EQ(chosen[1].title, "Germany #1");
    EXPECT_EQ(chosen[1].target.primaryKey(), ConnectionTarget::server(server("Germany #1")).primaryKey());
    // Both recommended entries carry the same target, so only the title tells a recommended
    // country from a recommended server.
    for (std::size_t i : {2u, 3u}) EXPECT_EQ(chosen[i].target.targetCase(), ConnectionTarget::Case::quick);
    EXPECT_EQ(chosen[3].title, recommendedServer);
}

}  // namespace
}  // namespace zelk::app::testing
