/*
 * Tests the rows that a VPN client's sidebar, menu bar and popovers show, and what their buttons
 * do. Each fixture fills a real store, swaps the main bundle for a temporary folder of images, and
 * hands the data providers a set of services whose callbacks append to vectors or raise counters.
 * A test then asks a provider for rows, runs the actions found on them, and compares what was
 * recorded, down to the source string of each connection. The main bundle and the icon theme are
 * process-wide, so whatever a test sets there has to be put back before the next one runs. Several
 * tests also drop a provider and run an action taken from it, to pin down which closures keep
 * their provider alive.
 */
#include <gtest/gtest.h>

#include <QColor>
#include <QIcon>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <tuple>

#include "ZelkAppCore/database/UnicodeText.h"
#include "ZelkAppCore/database/tests/RecordingLogger.h"
#include "ZelkAppCore/database/tests/ServerEntries.h"
#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/base/AppIdentifiers.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/presets/ShortcutOpener.h"
#include "ZelkVPN/sidebar/CommonDataProvider.h"
#include "ZelkVPN/sidebar/ConnectionSources.h"
#include "ZelkVPN/sidebar/FavoriteServers.h"
#include "ZelkVPN/sidebar/SearchDataProvider.h"
#include "ZelkVPN/sidebar/ServerListProviders.h"
#include "ZelkVPN/sidebar/ServerSorting.h"
#include "ZelkVPN/sidebar/SidebarDataProvider.h"
#include "ZelkVPN/tests/AnalyticsTestSupport.h"
#include "ZelkVPN/uikit/ViewHelpers.h"
#include "platform/bundle/Bundle.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/DispatchQueue.h"
#include "tests/support/MainQueue.h"
#include "tests/support/QtTestEnvironment.h"
#include "tests/support/TestSupport.h"

namespace zelk::app {
namespace {

// Nothing reads this pointer; initialising it registers the environment before main runs, early
// enough for GoogleTest to set it up ahead of the first test. GoogleTest takes ownership of the
// object, so it must not be deleted here.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new testsupport::QtTestEnvironment);

using core::ConnectionTarget;
using Rows = std::vector<std::shared_ptr<SidebarItemProtocol>>;

/// A bundle whose images/ folder and flags folder the test fills.
class ImageBundle {
public:
    // The folders have to exist before the first add() or addFlag(), since an output file stream
    // creates a file but no directories. folder_ is declared last in the class and is still ready
    // here, because members are initialised before the constructor's body runs.
    ImageBundle() {
        std::filesystem::create_directories(images());
        std::filesystem::create_directories(flags());
        // The main bundle is shared by the whole process, so code under test that looks up an
        // image by name finds this folder. The flags folder is passed separately, as an entry of
        // the bundle's extra information.
        platform::Bundle::setMain(
            platform::Bundle::make({.identifier = "com.zelkvpn.tests.sidebar",
                                    .resourceDirectory = folder_.path(),
                                    .extraInfo = {{countryFlagsFolderInfoKey, flags().string()}}}));
    }
    // The body runs before folder_ is destroyed, so the main bundle stops pointing at the folder
    // before the folder goes away.
    ~ImageBundle() { platform::Bundle::setMain(nullptr); }
    std::filesystem::path images() const { return folder_.path() / "images"; }
    std::filesystem::path flags() const { return folder_.path() / "flags"; }
    // The temporary stream is closed at the end of the statement, so the file is complete on disk
    // when add() returns. The name is taken as it stands: the highlighted look needs its own call
    // with "Inverse" at the end.
    void add(const std::string& name) const {
        std::ofstream(images() / (name + ".svg"))
            << R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"><rect width="16" height="16"/></svg>)";
    }
    /// The flag of an ISO code, as the flags package names it.
    void addFlag(const std::string& code) const {
        // The square is 64 by 64 here and 16 by 16 in add(), so a flag that comes out as 32 by 32
        // shows that it was scaled. The code becomes the file name unchanged, letter case
        // included.
        std::ofstream(flags() / (code + ".svg"))
            << R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><rect width="64" height="64"/></svg>)";
    }

private:
    testsupport::TemporaryDirectory folder_{"zelk-sidebar-images"};
};

// Built by hand rather than read from a store, for tests that need a target and no database.
core::Country germany() {
    core::Country country;
    country.id = 81;
    country.name = "Germany";
    country.code = "de";
    return country;
}

// Only these four fields are set. Load, distance, country name and number keep their defaults, so
// tests that depend on them fill them in afterwards.
core::Server server(std::int64_t id, const std::string& name) {
    core::Server result;
    result.id = id;
    result.name = name;
    result.countryCode = "DE";
    return result;
}

TEST(RowImages, ServerLoadPicksItsImageByRange) {
    // Both sides of each limit are listed: 49 is good and 50 medium, 74 is medium and 75 bad.
    // Values outside 0 to 100 count as good, which covers -1 and 101. The last load would become
    // 80, and so bad, if it were cut to 32 bits; expecting good makes sure the full 64-bit value
    // is compared.
    const std::vector<std::pair<std::int64_t, std::string>> cases{
        {-1, "sidebarServerGood"},   {0, "sidebarServerGood"},    {49, "sidebarServerGood"},
        {50, "sidebarServerMedium"}, {74, "sidebarServerMedium"}, {75, "sidebarServerBad"},
        {100, "sidebarServerBad"},   {101, "sidebarServerGood"},  {(std::int64_t{1} << 32) + 80, "sidebarServerGood"},
    };
    for (const auto& [load, name] : cases) EXPECT_EQ(ServerLoadImage::forLoad(load).rawValue(), name) << load;
}

// Raw values are matched whole and with their letter case. A different case, an empty string or a
// mere prefix such as "sidebarServer", which the load images' names share, gives no value rather
// than a nearest match.
TEST(RowImages, RawValuesMatchExactly) {
    EXPECT_EQ(SidebarSpecialtyItemImage::fromRawValue("onion over vpn")->value(),
              SidebarSpecialtyItemImage::Case::onion);
    EXPECT_EQ(SidebarSpecialtyItemImage::fromRawValue("dedicated ip")->value(),
              SidebarSpecialtyItemImage::Case::dedicatedIp);
    EXPECT_FALSE(SidebarSpecialtyItemImage::fromRawValue("Onion Over VPN"));
    EXPECT_FALSE(SidebarSpecialtyItemImage::fromRawValue(""));
    EXPECT_EQ(SidebarItemImage::fromRawValue("sidebarPresetSmall")->value(), SidebarItemImage::Case::preset);
    EXPECT_FALSE(ServerLoadImage::fromRawValue("sidebarServer"));
    EXPECT_EQ(ListItemImage::fromRawValue("sidebarRegion")->value(), ListItemImage::Case::region);
    // Equality goes by value: an object made from the case equals one parsed from its raw value.
    EXPECT_EQ(SidebarSpecialtyItemImage(SidebarSpecialtyItemImage::Case::doubleVPN),
              *SidebarSpecialtyItemImage::fromRawValue("double vpn"));
}

// The normal look is the file named by the raw value and the highlighted look is the same name
// followed by "Inverse". Only the second file exists at first, so this also shows that one look
// does not stand in for the other.
TEST(RowImages, ImagesAreReadByNameOnEveryAccess) {
    const ImageBundle bundle;
    const SidebarSpecialtyItemImage onion(SidebarSpecialtyItemImage::Case::onion);
    const ListItemImage region;
    bundle.add("onion over vpnInverse");
    EXPECT_TRUE(onion.image().isNull());
    EXPECT_FALSE(onion.highlightedImage().isNull());
    EXPECT_TRUE(region.image().isNull());
    // The file is added after the same object has already answered with a null image. The next
    // call has to find it, so neither the object nor the lookup may remember a miss.
    bundle.add("sidebarRegion");
    EXPECT_FALSE(region.image().isNull());
}

TEST(RowImages, TheApplicationShipsEveryRowImageInBothLooks) {
    // This test reads the application's own resource folder, whose path comes in as a build
    // definition, instead of a temporary one. A row image that is renamed or left out of the
    // resources therefore fails here.
    platform::Bundle::setMain(
        platform::Bundle::make({.identifier = applicationBundleIdentifier,
                                .resourceDirectory = std::filesystem::path(ZELK_TEST_APP_RESOURCES)}));
    std::vector<std::shared_ptr<NamedImagePair>> all;
    for (auto value : {SidebarSpecialtyItemImage::Case::p2p, SidebarSpecialtyItemImage::Case::onion,
                       SidebarSpecialtyItemImage::Case::obfuscated, SidebarSpecialtyItemImage::Case::doubleVPN,
                       SidebarSpecialtyItemImage::Case::dedicatedIp}) {
        all.push_back(std::make_shared<SidebarSpecialtyItemImage>(value));
    }
    all.push_back(std::make_shared<SidebarItemImage>(SidebarItemImage::Case::recent));
    all.push_back(std::make_shared<SidebarItemImage>(SidebarItemImage::Case::preset));
    // One load from each range, so that the good, medium and bad images are all checked: 0, 60 and
    // 80.
    for (int load : {0, 60, 80}) all.push_back(std::make_shared<ServerLoadImage>(ServerLoadImage::forLoad(load)));
    all.push_back(std::make_shared<ListItemImage>());
    for (const auto& pair : all) {
        EXPECT_FALSE(pair->image().isNull()) << pair->rawValue();
        EXPECT_FALSE(pair->highlightedImage().isNull()) << pair->rawValue();
    }
    // The remove button's image has no highlighted partner in this check, so it is looked up
    // directly by name instead of joining the pairs above.
    EXPECT_FALSE(imageNamed("sidebarRemoveBlack").isNull());
    // No ImageBundle clears the main bundle in this test, so it is done by hand. The checks above
    // are EXPECT and not ASSERT, which lets a missing image be reported without skipping this
    // line.
    platform::Bundle::setMain(nullptr);
}

// An empty section yields no header either, which is how a whole section disappears from the
// sidebar. With rows, the header goes in front and the rows follow as the very same objects:
// comparing shared pointers compares addresses, not contents.
TEST(SidebarItems, AHeaderHeadsOnlyASectionWithRows) {
    EXPECT_TRUE(SidebarHeaderItem::prepend("Recent", {}).empty());
    const Rows rows{std::make_shared<SidebarRecentItem>(ConnectionTarget::quick()),
                    std::make_shared<SidebarRecentItem>(ConnectionTarget::country(germany()))};
    const auto headed = SidebarHeaderItem::prepend("Recent", rows);
    // An ASSERT, because the indexing below would run past the end of a shorter list.
    ASSERT_EQ(headed.size(), 3u);
    const auto* header = dynamic_cast<const SidebarHeaderItem*>(headed[0].get());
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->title(), "Recent");
    EXPECT_FALSE(header->target());
    EXPECT_TRUE(header->image().isNull());
    EXPECT_EQ(headed[1], rows[0]);
    EXPECT_EQ(headed[2], rows[1]);
}

TEST(SidebarItems, ARecentRowIsTitledByItsKindOfTargetKeyedByItAndShowsTheRecentIcon) {
    core::City frankfurt;
    frankfurt.id = 2;
    frankfurt.name = "Frankfurt";
    frankfurt.countryName = "Germany";
    frankfurt.countryCode = "DE";
    core::ZelkServerCategory doubleVPN;
    doubleVPN.id = 1;
    // The stored name carries " Servers", and every title expected below is without it, so the
    // suffix is dropped when the title is built.
    doubleVPN.name = "Double VPN Servers";
    auto twelve = server(12, "Germany #12");
    twelve.countryName = "Germany";
    // Replaces the "DE" that server() has set. The category title below expects "DE #12", so the
    // code has to be put into upper case for display.
    twelve.countryCode = "de";
    twelve.countryNumber = 12;
    // The detail in parentheses depends on how much the target already says. A plain server shows
    // the country and its number, "Germany (#12)", while the same server inside a category shows
    // the shorter "Double VPN (DE #12)". A quick connection has no name to show and gives an empty
    // title.
    const std::vector<std::pair<ConnectionTarget, std::string>> cases{
        {ConnectionTarget::server(twelve), "Germany (#12)"},
        {ConnectionTarget::city(frankfurt), "Germany (Frankfurt)"},
        {ConnectionTarget::country(germany()), "Germany"},
        {ConnectionTarget::category(doubleVPN), "Double VPN"},
        {ConnectionTarget::categoryServer(doubleVPN, twelve), "Double VPN (DE #12)"},
        {ConnectionTarget::categoryCity(doubleVPN, frankfurt), "Double VPN (Frankfurt)"},
        {ConnectionTarget::categoryCountry(doubleVPN, germany()), "Double VPN (Germany)"},
        {ConnectionTarget::quick(), ""},
    };
    for (const auto& [target, title] : cases) {
        // Adds the target to the message of any failure inside the loop, since the same checks run
        // for all the cases.
        SCOPED_TRACE(target.rawValue());
        EXPECT_EQ(RecentsProvider::title(core::ConnectionIntent(target)), title);
        const SidebarRecentItem row(target);
        EXPECT_EQ(row.title(), title);
        // The key that identifies the history entry is the target's own primary key. Removing a
        // recent relies on this, as the entry is looked up by that key.
        EXPECT_EQ(row.historyItemPrimaryKey(), target.primaryKey());
        EXPECT_EQ(row.target()->primaryKey(), target.primaryKey());
        const auto image = std::dynamic_pointer_cast<const SidebarItemImage>(row.highlightableImage());
        ASSERT_TRUE(image);
        EXPECT_EQ(image->value(), SidebarItemImage::Case::recent);
    }
    // Every " servers" goes, in any letter case.
    doubleVPN.name = "P2P servers and more SERVERS";
    EXPECT_EQ(RecentsProvider::title(core::ConnectionIntent(ConnectionTarget::category(doubleVPN))), "P2P and more");
}

// A preset is not a connection target. Its row connects through the separate connectPreset
// service, so code that walks over rows must be ready for one without a target.
TEST(SidebarItems, APresetRowHasNoTargetAndItsShortcutsAsGiven) {
    const SidebarPresetItem row({}, core::UUID(), "Work", {});
    EXPECT_FALSE(row.target());
    EXPECT_TRUE(row.shortcuts().empty());
    EXPECT_EQ(std::dynamic_pointer_cast<const SidebarItemImage>(row.highlightableImage())->value(),
              SidebarItemImage::Case::preset);
}

// Both kinds share the interactable base, but neither derives from the other. A dynamic_cast can
// therefore tell favourites from general rows, which the favouriteRows() helper further down
// depends on.
TEST(SidebarItems, AFavouriteRowIsNeverAGeneralRow) {
    const std::shared_ptr<SidebarItemProtocol> favourite = std::make_shared<SideBarFavoriteItem>(SidebarRowFields{});
    const std::shared_ptr<SidebarItemProtocol> general = std::make_shared<SidebarItem>(SidebarRowFields{});
    EXPECT_EQ(dynamic_cast<SidebarItem*>(favourite.get()), nullptr);
    EXPECT_EQ(dynamic_cast<SideBarFavoriteItem*>(general.get()), nullptr);
    EXPECT_NE(dynamic_cast<SidebarItemInteractable*>(favourite.get()), nullptr);
    EXPECT_NE(dynamic_cast<SidebarItemInteractable*>(general.get()), nullptr);
}

/// The colour at a point of the icon, in points.
QColor probe(const QImage& image, qreal x, qreal y) {
    // Converts points into device pixels. With a ratio of 2, the point (8, 8) reads the pixel (16,
    // 16) and (0.5, 0.5) reads (1, 1). The scaled point has to lie inside the image.
    const qreal scale = image.devicePixelRatio();
    return image.pixelColor(static_cast<int>(x * scale), static_cast<int>(y * scale));
}

/// How many pixels of the icon are the letter's dark colour, give or take antialiasing.
int darkPixels(const QImage& image) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor colour = image.pixelColor(x, y);
            // The circle's colour has a lightness of 239, the mean of 0xED and 0xF1, and the
            // pixels outside it are transparent, so neither is counted. The limits leave room for
            // the blended pixels at the letter's edge.
            count += colour.alpha() > 200 && colour.lightness() < 120 ? 1 : 0;
        }
    }
    return count;
}

TEST(LetterIcon, ALightCircleWithTheHostsFirstLetter) {
    using Shortcut = SidebarPresetItem::Shortcut;
    // Without a link there is no letter, which leaves the plain circle: its colour inside, full
    // transparency in the corner and no dark pixel.
    const QImage bare = Shortcut::drawLetterIcon(std::nullopt);
    EXPECT_EQ(bare.size(), QSize(32, 32));
    EXPECT_EQ(probe(bare, 8, 8), QColor(0xED, 0xEF, 0xF1));
    EXPECT_EQ(probe(bare, 0.5, 0.5).alpha(), 0);
    EXPECT_EQ(darkPixels(bare), 0);

    const QImage withWWW = Shortcut::drawLetterIcon("https://www.example.com/page");
    // A low bound and not an exact count, since the shape of the letter depends on the font of the
    // machine that runs the test.
    EXPECT_GT(darkPixels(withWWW), 10);
    EXPECT_EQ(withWWW, Shortcut::drawLetterIcon("https://example.com"));
    // The letter is that of the whole host, "z" for zeta.example.com, and not that of the
    // registered domain.
    EXPECT_NE(withWWW, Shortcut::drawLetterIcon("https://zeta.example.com"));
    // No host: the last path component's first letter; "www." alone as the host gives none.
    EXPECT_EQ(Shortcut::drawLetterIcon("file:///usr/share/applications/firefox.desktop"),
              Shortcut::drawLetterIcon("https://f.example"));
    // Only the amounts of dark are compared here: a link that leaves no host letter has to look
    // the same as a file link without a last path component.
    EXPECT_EQ(darkPixels(Shortcut::drawLetterIcon("https://www./")), darkPixels(Shortcut::drawLetterIcon("file:///")));
}

TEST(ConnectionSources, EachPlaceReportsItsOwnSource) {
    core::City city;
    city.name = "Frankfurt";
    core::ZelkServerCategory category;
    category.name = "P2P";
    // The three strings of a case follow the order of the places array below: main window, menu
    // bar, dock icon. A server, city or country inside a category reports the same source as it
    // does alone, so the category does not show in these strings. Quick connect is the one case
    // where the menu bar and the dock icon differ.
    const std::vector<std::pair<ConnectionTarget, std::array<const char*, 3>>> cases{
        {ConnectionTarget::server(server(1, "Germany #1")),
         {"clicked on sidebar server item", "clicked on status bar server item", "clicked on status bar server item"}},
        {ConnectionTarget::city(city),
         {"clicked on sidebar city item", "clicked on status bar city item", "clicked on status bar city item"}},
        {ConnectionTarget::country(germany()),
         {"clicked on sidebar country item", "clicked connect on status bar country",
          "clicked connect on status bar country"}},
        {ConnectionTarget::category(category),
         {"clicked on sidebar category item", "clicked on status bar category item",
          "clicked on status bar category item"}},
        {ConnectionTarget::categoryServer(category, server(1, "Germany #1")),
         {"clicked on sidebar server item", "clicked on status bar server item", "clicked on status bar server item"}},
        {ConnectionTarget::categoryCity(category, city),
         {"clicked on sidebar city item", "clicked on status bar city item", "clicked on status bar city item"}},
        {ConnectionTarget::categoryCountry(category, germany()),
         {"clicked on sidebar country item", "clicked connect on status bar country",
          "clicked connect on status bar country"}},
        {ConnectionTarget::quick(),
         {"quickConnect", "clicked connect on status bar quick connect button",
          "clicked on the quick connect button from the dock icon"}},
    };
    // The order here is tied to the columns of the table above; changing one means changing the
    // other.
    const std::array<ComponentContainmentType, 3> places{ComponentContainmentType::mainWindow,
                                                         ComponentContainmentType::menuBar,
                                                         ComponentContainmentType::dockIconRecents};
    for (const auto& [target, sources] : cases) {
        for (std::size_t place = 0; place < places.size(); ++place) {
            EXPECT_EQ(rawValue(SidebarConnectionInteractionResolver(places[place]).connectSource(target)),
                      sources[place])
                << target.primaryKey() << " in place " << place;
        }
    }
}

using core::testing::abroad;

/// A real store of the test's servers, a bundle with the test's images, and services
/// that record connections, hits and the favourites' reload notification.
class SidebarStoreTest : public core::testing::ServerStoreFixture {
protected:
    // The base fixture goes first because it provides db. Most services are callbacks that capture
    // this, so they see the fixture's current members when called, and must not be run after the
    // fixture is gone.
    void SetUp() override {
        ServerStoreFixture::SetUp();
        services.dbHelper = [this] { return db; };
        // Nothing is connected. An entry is the target's primary key, a space and the source's raw
        // value, which lets a test check both in one string or search for the source alone.
        services.connect = [this](const ConnectionTarget& target, ConnectSource source) {
            connects.push_back(target.primaryKey() + " " + rawValue(source));
        };
        services.eventHandlers = [this] { return std::vector<AnalyticsTrackable::Ptr>{hits}; };
        services.notificationCenter = center;
        // Counts the requests to reload favourites, so that a test can tell an action that
        // announces its change from one that does not.
        reloads = center->addObserver(NotificationNames::reloadFavorites(), nullptr,
                                      [this](const platform::Notification&) { ++reloadCount; });
    }
    // The images go first: destroying the bundle resets the process-wide main bundle, so the next
    // test does not start with this one's.
    void TearDown() override {
        images.reset();
        ServerStoreFixture::TearDown();
    }

    // Both calls get the same list, so that the locations and the servers in the store agree.
    void store(const std::vector<core::ServerDecodable>& list) {
        db->replaceLocations(list);
        db->replaceServers(list);
    }
    // Meant for one call per test. The new bundle is constructed before the assignment destroys an
    // old one, and that destructor resets the main bundle, so a second call would end with no main
    // bundle set.
    void withImages(std::initializer_list<const char*> names, std::initializer_list<const char*> flags = {}) {
        images = std::make_unique<ImageBundle>();
        for (const char* name : names) images->add(name);
        for (const char* code : flags) images->addFlag(code);
    }

    std::unique_ptr<ImageBundle> images;
    // Copied or passed on to the providers under test, so a fixture has to finish filling it
    // before it creates any provider.
    SidebarServices services;
    std::shared_ptr<testing::RecordingHits> hits = std::make_shared<testing::RecordingHits>();
    platform::NotificationCenter::Ptr center = std::make_shared<platform::NotificationCenter>();
    // Declared after the centre, so it is destroyed before that member is.
    platform::NotificationObservation reloads;
    int reloadCount = 0;
    // Connections in the order they were made. A test that goes through several cases clears it
    // between them.
    std::vector<std::string> connects;
};

/// A real store with three German servers (the third a Double VPN one) and a bundle with Germany's flag and the remove
/// button's image.
class FavoriteServersTest : public SidebarStoreTest {
protected:
    void SetUp() override {
        SidebarStoreTest::SetUp();
        std::vector<core::testing::Entry> entries;
        for (std::int64_t id = 1; id <= 3; ++id) {
            // All three start as standard servers; the third one's groups are replaced after the
            // loop.
            entries.push_back(
                {.id = id, .name = "Germany #" + std::to_string(id), .groups = {{11, "Standard VPN servers"}}});
        }
        // WireGuard offers no Double VPN.
        entries.back().groups = {{1, "Double VPN"}};
        const auto list = core::testing::decodables(entries);
        store(list);
        // Both images are needed for the rows to be complete: the flag on the left and the remove
        // button on the right.
        withImages({"sidebarRemoveBlack"}, {"de"});
    }

    // Skips the section header and anything else that is no favourite, as the cast gives null for
    // those. The favourites keep the order they have in the section.
    static std::vector<std::shared_ptr<SideBarFavoriteItem>> favouriteRows(const Rows& rows) {
        std::vector<std::shared_ptr<SideBarFavoriteItem>> found;
        for (const auto& row : rows) {
            if (auto favourite = std::dynamic_pointer_cast<SideBarFavoriteItem>(row)) found.push_back(favourite);
        }
        return found;
    }
    // Reads the server back from the store, so the intent carries the stored fields. The id must
    // be one of those added in SetUp.
    core::ConnectionIntent favourite(std::int64_t id) const {
        return core::ConnectionIntent(ConnectionTarget::server(db->findServer(id).value()));
    }
};

TEST_F(FavoriteServersTest, TheSectionListsFavouriteServersUsableWithTheProtocolInTheirOrder) {
    const auto helper = std::make_shared<FavoriteServersHelper>(ComponentContainmentType::mainWindow, services);
    // With no favourites there are no rows at all, not even the header.
    EXPECT_TRUE(helper->favoriteItems().empty());

    db->favoriteAdd(favourite(3));
    // A favourite country is stored between the two servers and has to be left out. Three rows
    // come back: the header, then #3 and #1 in the order they were added.
    db->favoriteAdd(core::ConnectionIntent(ConnectionTarget::country(db->country("de").value())));
    db->favoriteAdd(favourite(1));
    const auto rows = helper->favoriteItems();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]->title(), strings::sideBarFavoriteServers());
    const auto favourites = favouriteRows(rows);
    ASSERT_EQ(favourites.size(), 2u);
    EXPECT_EQ(favourites[0]->title(), "Germany #3");
    EXPECT_EQ(favourites[1]->title(), "Germany #1");
    EXPECT_FALSE(favourites[0]->image().isNull());
    // The flag is the row's plain image, so a favourite has no pair of looks to switch between
    // when highlighted.
    EXPECT_FALSE(favourites[0]->highlightableImage());
    ASSERT_TRUE(favourites[0]->rightSideButtonConfiguration());
    EXPECT_FALSE(favourites[0]->rightSideButtonConfiguration()->image.isNull());

    // The helper is not made again after the protocol changes. The next list leaves out #3, the
    // Double VPN server, so the protocol has to be read each time the rows are built.
    DefaultsKeys::userDefaults()->set(xpc::VPNProtocol::wireguard.rawValue(), DefaultsKeys::vpnProtocol().keyPath);
    const auto withWireGuard = favouriteRows(helper->favoriteItems());
    ASSERT_EQ(withWireGuard.size(), 1u);
    EXPECT_EQ(withWireGuard[0]->title(), "Germany #1");
}

// The row's action does not keep its helper alive. While the helper exists, the action connects
// with the source of the helper's place; afterwards the same action does nothing.
TEST_F(FavoriteServersTest, ARowConnectsWithItsPlacesSourceWhileItsHelperLives) {
    db->favoriteAdd(favourite(2));
    for (const auto& [place, source] : std::vector<std::pair<ComponentContainmentType, std::string>>{
             {ComponentContainmentType::mainWindow, "sidebarFavorite"},
             {ComponentContainmentType::menuBar, "statusBarFavorite"},
         }) {
        auto helper = std::make_shared<FavoriteServersHelper>(place, services);
        const auto rows = favouriteRows(helper->favoriteItems());
        ASSERT_EQ(rows.size(), 1u);
        const auto connect = rows[0]->connectButtonAction();
        connect();
        ASSERT_EQ(connects.size(), 1u);
        EXPECT_EQ(connects[0],
                  favourite(2).target().primaryKey() + " " +
                      rawValue(place == ComponentContainmentType::mainWindow ? ConnectSource::sidebarFavorite
                                                                             : ConnectSource::statusBarFavorite))
            << source;
        // The rows and the copied action both outlive the helper here. A closure that held the
        // helper strongly would still connect, and the count would go to 2.
        helper.reset();
        connect();
        EXPECT_EQ(connects.size(), 1u);
        connects.clear();
    }
}

// A toggle looks the server up by its id. The name "any" differs from the stored "Germany #2" and
// does not matter, while an id that is not stored changes nothing and records no hit.
TEST_F(FavoriteServersTest, TwoStarClicksAddThenRemoveWithoutANewServerList) {
    const auto helper = std::make_shared<FavoriteServersHelper>(ComponentContainmentType::menuBar, services);
    FavoriteServersHelper::toggleFavorite(server(2, "any"), services);
    EXPECT_EQ(favouriteRows(helper->favoriteItems()).size(), 1u);
    FavoriteServersHelper::toggleFavorite(server(2, "any"), services);
    EXPECT_TRUE(helper->favoriteItems().empty());
    FavoriteServersHelper::toggleFavorite(server(99, "not stored"), services);
    EXPECT_TRUE(helper->favoriteItems().empty());
    EXPECT_EQ(hits->hits, (std::vector<std::string>{"appUsage/addFavorite", "appUsage/removeFavorite"}));
    // Toggling a star does not post the reload notification, neither when adding nor when
    // removing. Removal through removeFavorite does, as the next test shows.
    EXPECT_EQ(reloadCount, 0);
}

TEST_F(FavoriteServersTest, ARemovedFavouriteReloadsTheSidebarsAndComesBackWithOneClick) {
    db->favoriteAdd(favourite(1));
    const auto helper = std::make_shared<FavoriteServersHelper>(ComponentContainmentType::mainWindow, services);
    const auto rows = favouriteRows(helper->favoriteItems());
    ASSERT_EQ(rows.size(), 1u);
    // The remove button goes the removeFavorite way: it deletes the favourite, records a hit and
    // posts one reload.
    rows[0]->rightSideButtonConfiguration()->action(nullptr, nullptr);
    EXPECT_TRUE(helper->favoriteItems().empty());
    EXPECT_EQ(reloadCount, 1);
    // A single toggle has to bring the favourite back. If the removal left anything behind that
    // still counted as a favourite, this click would remove it instead of adding it.
    FavoriteServersHelper::toggleFavorite(server(1, "any"), services);
    EXPECT_EQ(favouriteRows(helper->favoriteItems()).size(), 1u);
    // A removal of what is no favourite still tells the sidebars.
    FavoriteServersHelper::removeFavorite(favourite(3), services);
    // Two reloads from the two removals; the toggle in between added none. The removal of a server
    // that was no favourite still records its hit.
    EXPECT_EQ(reloadCount, 2);
    EXPECT_EQ(hits->hits,
              (std::vector<std::string>{"appUsage/removeFavorite", "appUsage/addFavorite", "appUsage/removeFavorite"}));
}

TEST(ServerOrder, LoadFirstThenDistanceEqualOnesKeepTheirOrder) {
    const auto make = [](std::int64_t id, std::int64_t load, double distance) {
        core::Server result = server(id, "Server #" + std::to_string(id));
        result.load = load;
        result.distance.value = distance;
        return result;
    };
    const auto ids = [](const std::vector<core::Server>& servers) {
        std::vector<std::int64_t> result;
        for (const auto& each : servers) result.push_back(each.id);
        return result;
    };
    // Load decides before distance: 10 wins over 20 although that server is five times as far
    // away. With equal loads, the nearer one comes first.
    EXPECT_EQ(ids(orderedServers({make(1, 20, 100), make(2, 10, 500)})), (std::vector<std::int64_t>{2, 1}));
    EXPECT_EQ(ids(orderedServers({make(1, 10, 500), make(2, 10, 100)})), (std::vector<std::int64_t>{2, 1}));

    // A list the size of the service's, with many ties and distances that are no number.
    std::mt19937 random(7);
    std::vector<core::Server> many;
    for (std::int64_t id = 0; id < 6000; ++id) {
        // Loads take four values and distances five, which makes at most twenty pairs of numbers
        // for 6000 servers and so long runs of ties. Every 97th distance is NaN. NaN compares
        // false with everything, so a plain less-than would not be a valid ordering for a sort;
        // the predicate has to deal with it.
        const double distance = id % 97 == 0 ? std::numeric_limits<double>::quiet_NaN() : double(random() % 5 * 100);
        many.push_back(make(id, static_cast<std::int64_t>(random() % 4) * 25, distance));
    }
    const auto ordered = orderedServers(many);
    ASSERT_EQ(ordered.size(), many.size());
    for (std::size_t i = 1; i < ordered.size(); ++i) {
        const auto& before = ordered[i - 1];
        const auto& after = ordered[i];
        // No server may belong before the one it follows. Comparing neighbours is enough to find a
        // place where the sort went wrong.
        ASSERT_FALSE(serverSortPredicate(after, before)) << i;
        if (!serverSortPredicate(before, after)) {
            // When neither comes before the other, the two are tied. The input was in ascending
            // order of id, so a tie with descending ids would mean that the sort did not keep the
            // original order.
            ASSERT_LT(before.id, after.id) << i;
        }
    }
}

/// Germany (Frankfurt and Berlin), Austria and France (one city each) in a real store,
/// with loads, a P2P category and Germany's flag.
class ServerListProvidersTest : public SidebarStoreTest {
protected:
    void SetUp() override {
        SidebarStoreTest::SetUp();
        using Entry = core::testing::Entry;
        // The load stands beside each entry because it is set on the decoded server further down,
        // not on the entry. The loads all differ, so the expected order of any list is
        // unambiguous: 5, 10, 20, 30, 50 for servers 4, 2, 3, 1, 5.
        const std::vector<std::pair<Entry, std::int64_t>> entries{
            {{.id = 1, .name = "Germany #1", .groups = {{11, "Standard VPN servers"}}}, 30},
            {{.id = 2,
              .name = "Germany #2",
              .cityName = "Berlin",
              .cityID = 3,
              .groups = {{11, "Standard VPN servers"}, {15, "P2P"}}},
             10},
            {{.id = 3, .name = "Germany #3", .groups = {{15, "P2P"}}}, 20},
            {abroad(4, "Austria #1", {"Austria", "AT", 14}, {"Vienna", 5}, {{15, "P2P"}}), 5},
            {abroad(5, "France #1", {"France", "FR", 74}, {"Paris", 6}, {{11, "Standard VPN servers"}}), 50},
        };
        std::vector<core::ServerDecodable> list;
        for (const auto& [entry, load] : entries) {
            list.push_back(entry.decodable());
            list.back().load = load;
        }
        store(list);
        // Austria and France get no flag file, which lets a test see how a row without a flag
        // behaves.
        withImages({}, {"de"});
    }

    std::shared_ptr<SidebarConnectionInteractionResolver> resolver(
        ComponentContainmentType place = ComponentContainmentType::mainWindow) const {
        return std::make_shared<SidebarConnectionInteractionResolver>(place);
    }
    /// The provider's answer, as the main queue gets it.
    std::optional<ServerListItems> answer(const ServerListDataProvider& provider, const ServerListDataType& type) {
        bool answered = false;
        std::optional<ServerListItems> result;
        // The answer arrives later, through the main queue, and writes to the locals captured by
        // reference, so this method has to wait before it returns. An empty optional means that
        // the provider has no list of this type; a list without items is a different answer.
        provider.items(type, [&](std::optional<ServerListItems> items) {
            EXPECT_EQ(platform::DispatchQueue::currentLabel(), platform::DispatchQueue::mainLabel);
            result = std::move(items);
            answered = true;
        });
        EXPECT_TRUE(testsupport::runMainQueueUntil([&] { return answered; }));
        return result;
    }
    // A missing answer and an empty list both give no titles. Tests that have to tell them apart
    // check the optional itself.
    static std::vector<std::string> titles(const std::optional<ServerListItems>& items) {
        std::vector<std::string> result;
        for (const auto& item : items.value_or(ServerListItems{})) result.push_back(item->title());
        return result;
    }
    template <class Row>
    static std::shared_ptr<Row> row(const std::optional<ServerListItems>& items, std::size_t index) {
        // Gives null when the row is of another type and throws when there is no such index or no
        // answer, so a wrong list does not pass unnoticed.
        return std::dynamic_pointer_cast<Row>(items.value().at(index));
    }
    core::Country country(const std::string& code) const { return db->country(code).value(); }
    // The id is 15 whatever the name. A test that asks for "Gaming" still gets nothing, which
    // shows that the servers are looked up by the category's name and not by this id.
    core::ZelkServerCategory category(const std::string& name) const {
        core::ZelkServerCategory result;
        result.id = 15;
        result.name = name;
        return result;
    }
};

TEST_F(ServerListProvidersTest, ACountryListsItsRegionsAndItsServersByLoad) {
    const auto germany = std::make_shared<ServerListCountryDataProvider>(country("de"), resolver(), services);
    const auto regions = answer(*germany, ServerListDataType::region());
    auto regionNames = titles(regions);
    // Sorted by the test because the order of the regions is not part of what it checks. The
    // server lists below are compared as they come.
    std::sort(regionNames.begin(), regionNames.end());
    ASSERT_EQ(regionNames, (std::vector<std::string>{"Berlin", "Frankfurt"}));
    // The loads are 10, 20 and 30. Server #3 is listed too, although it belongs to the P2P group
    // alone; asking for the P2P category below leaves out #1.
    EXPECT_EQ(titles(answer(*germany, ServerListDataType::server())),
              (std::vector<std::string>{"Germany #2", "Germany #3", "Germany #1"}));
    EXPECT_EQ(titles(answer(*germany, ServerListDataType::server(core::DBHelperServerCategory::p2p))),
              (std::vector<std::string>{"Germany #2", "Germany #3"}));
    // A country has no list of countries, and says so with an empty optional rather than an empty
    // list.
    EXPECT_FALSE(answer(*germany, ServerListDataType::country()));

    // The row is taken from the unsorted answer, so its index has to be worked out from the
    // titles.
    const auto berlin = row<RegionCountryListItem>(regions, titles(regions)[0] == "Berlin" ? 0 : 1);
    berlin->connectButtonAction()();
    const auto server2 = row<ServerListItem>(answer(*germany, ServerListDataType::server()), 0);
    // The first server has a load of 10, which is in the good range. For a server, the connect
    // button's image shows the load instead of a flag.
    EXPECT_EQ(std::dynamic_pointer_cast<const ServerLoadImage>(server2->connectButtonImage())->value(),
              ServerLoadImage::Case::good);
    server2->connectButtonAction()();
    ASSERT_EQ(connects.size(), 2u);
    EXPECT_NE(connects[0].find(" clicked on sidebar city item"), std::string::npos) << connects[0];
    EXPECT_EQ(connects[1],
              ConnectionTarget::server(db->findServer(2).value()).primaryKey() + " clicked on sidebar server item");

    // One city: no regions list.
    const auto france = std::make_shared<ServerListCountryDataProvider>(country("fr"), resolver(), services);
    EXPECT_FALSE(answer(*france, ServerListDataType::region()));
}

TEST_F(ServerListProvidersTest, ACitysServersShowTheirStarFromTheFavourites) {
    // Only the name is set, with no id and no country, and the servers are still found: the name
    // is what selects the city here.
    core::City frankfurt;
    frankfurt.name = "Frankfurt";
    const auto city = std::make_shared<ServerListRegionDataProvider>(
        frankfurt, resolver(ComponentContainmentType::menuBar), services);
    EXPECT_FALSE(answer(*city, ServerListDataType::region()));
    auto servers = answer(*city, ServerListDataType::server());
    // #3 has a load of 20 and #1 a load of 30. #2 is in Berlin and does not appear.
    ASSERT_EQ(titles(servers), (std::vector<std::string>{"Germany #3", "Germany #1"}));
    EXPECT_FALSE(row<ServerListItem>(servers, 1)->isFavoriteServer());

    // The star is read from the store when rows are built, so the list is asked for again after
    // each click. Favourites do not affect the order, which keeps #1 at index 1 throughout.
    row<ServerListItem>(servers, 1)->favoriteButtonAction()();
    servers = answer(*city, ServerListDataType::server());
    EXPECT_TRUE(row<ServerListItem>(servers, 1)->isFavoriteServer());
    row<ServerListItem>(servers, 1)->favoriteButtonAction()();
    EXPECT_FALSE(row<ServerListItem>(answer(*city, ServerListDataType::server()), 1)->isFavoriteServer());

    row<ServerListItem>(servers, 0)->connectButtonAction()();
    EXPECT_EQ(connects, (std::vector<std::string>{ConnectionTarget::server(db->findServer(3).value()).primaryKey() +
                                                  " clicked on status bar server item"}));
}

TEST_F(ServerListProvidersTest, ACategoryListsItsCountriesWithFlagsAndItsServersEverywhere) {
    const auto p2p = std::make_shared<ServerListCategoryDataProvider>(category("P2P"), resolver(), services);
    EXPECT_FALSE(answer(*p2p, ServerListDataType::region()));
    const auto countries = answer(*p2p, ServerListDataType::country());
    // France is left out because its one server is not in the P2P group. The countries come in
    // alphabetical order, not by the load of their servers.
    ASSERT_EQ(titles(countries), (std::vector<std::string>{"Austria", "Germany"}));
    // The button's image object exists even without a flag file; it is the picture inside it that
    // is null.
    EXPECT_TRUE(row<RegionCountryListItem>(countries, 0)->connectButtonImage()->image().isNull());
    const auto germanyFlag = row<RegionCountryListItem>(countries, 1)->connectButtonImage();
    EXPECT_FALSE(germanyFlag->image().isNull());
    EXPECT_EQ(germanyFlag->image().size(), QSize(32, 32));
    // A flag looks the same whether its row is highlighted or not, so both looks return one
    // picture.
    EXPECT_EQ(germanyFlag->image(), germanyFlag->highlightedImage());

    // The category passed with the type is ignored here. Standard is asked for, yet the P2P
    // servers come back, because this provider goes by its own category; they are ordered by their
    // loads of 5, 10 and 20.
    const auto servers = answer(*p2p, ServerListDataType::server(core::DBHelperServerCategory::standard));
    EXPECT_EQ(titles(servers), (std::vector<std::string>{"Austria #1", "Germany #2", "Germany #3"}));
    row<RegionCountryListItem>(countries, 1)->connectButtonAction()();
    row<ServerListItem>(servers, 0)->connectButtonAction()();
    // The targets keep the category: a country row connects to that country within P2P, and not to
    // the country in general.
    EXPECT_EQ(connects, (std::vector<std::string>{
                            ConnectionTarget::categoryCountry(category("P2P"), country("de")).primaryKey() +
                                " clicked on sidebar country item",
                            ConnectionTarget::categoryServer(category("P2P"), db->findServer(4).value()).primaryKey() +
                                " clicked on sidebar server item"}));

    const auto unknown = std::make_shared<ServerListCategoryDataProvider>(category("Gaming"), resolver(), services);
    const auto none = answer(*unknown, ServerListDataType::country());
    // A category without servers does have a list of countries, which is merely empty. An empty
    // optional would claim that a category cannot have such a list.
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

/// Records the popovers asked for.
class RecordingPresenter final : public PopoverPresentable {
public:
    // Stores a copy, so that a test can run the actions of the popover later. The widget to anchor
    // it to is ignored, which is why the tests can pass null for it.
    void showServerList(const ServerListDTO& dto, QWidget*) override { shown.push_back(dto); }
    std::vector<ServerListDTO> shown;
};

/// Countries whose names test the order (Albania, albania, Österreich composed and
/// decomposed), Germany with two servers, a country without standard servers, and
/// specialty categories.
class CommonDataProviderTest : public SidebarStoreTest {
protected:
    void SetUp() override {
        SidebarStoreTest::SetUp();
        const std::vector<std::pair<std::int64_t, std::string>> standard{{11, "Standard VPN servers"}};
        // Germany counts as a country with standard servers through #12 alone, since #13 has three
        // specialty groups and not the standard one. Neverland has a P2P server and nothing else,
        // so it must not be listed as a country.
        const std::vector<core::testing::Entry> entries{
            {.id = 1, .name = "Germany #12", .groups = standard},
            {.id = 2, .name = "Germany #13", .groups = {{1, "Double VPN"}, {17, "Obfuscated Servers"}, {15, "P2P"}}},
            abroad(3, "Albania #1", {"Albania", "AL", 2}, {"Tirana", 10}, standard),
            abroad(4, "Xalbania #1", {"albania", "XA", 3}, {"Xtirana", 11}, standard),
            abroad(5, "Wien #1", {"\xC3\x96sterreich", "AT", 14}, {"Wien", 12}, standard),
            abroad(6, "Graz #1", {"O\xCC\x88sterreich", "XO", 15}, {"Graz", 13}, standard),
            abroad(7, "Neverland #1", {"Neverland", "NV", 16}, {"Hook", 14}, {{15, "P2P"}}),
        };
        const auto list = core::testing::decodables(entries);
        store(list);
        withImages({"dots", "defaultCategory"}, {"de"});
    }

    // Without loadServers() the provider can still name its countries, but its server list stays
    // empty. Tests turn it off to check exactly that.
    std::shared_ptr<CommonDataProvider> provider(const std::string& searchText,
                                                 ComponentContainmentType place = ComponentContainmentType::mainWindow,
                                                 bool loadServers = true) {
        auto made = std::make_shared<CommonDataProvider>(
            searchText, presenter, std::make_shared<SidebarConnectionInteractionResolver>(place), services);
        if (loadServers) made->loadServers();
        return made;
    }
    static std::vector<std::string> names(const std::vector<core::Country>& countries) {
        std::vector<std::string> result;
        for (const auto& country : countries) result.push_back(country.name);
        return result;
    }
    static std::vector<std::string> titles(const std::vector<std::shared_ptr<SidebarItemProtocol>>& rows) {
        std::vector<std::string> result;
        for (const auto& row : rows) result.push_back(row->title());
        return result;
    }

    std::shared_ptr<RecordingPresenter> presenter = std::make_shared<RecordingPresenter>();
};

TEST_F(CommonDataProviderTest, CountriesWithStandardServersOnceEachByNormalisedName) {
    const auto all = names(provider("")->countries());
    // Seven servers give five countries: the two German ones count once and Neverland drops out.
    ASSERT_EQ(all.size(), 5u);
    // The comparison respects letter case: "A" and "G" come before "a", so "albania" follows
    // "Germany". An alphabetical order that ignored case would put it next to "Albania".
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 3),
              (std::vector<std::string>{"Albania", "Germany", "albania"}));
    // The two spellings are the same name once normalised, so the test accepts them in either
    // order. Compared as raw bytes, the decomposed one would start with a plain "O" and land
    // before "albania"; normalising first puts both at the end.
    EXPECT_EQ(core::nfc(all[3]), "\xC3\x96sterreich");
    EXPECT_EQ(core::nfc(all[4]), "\xC3\x96sterreich");

    const auto rows = provider("")->countryItems();
    ASSERT_EQ(titles(rows), all);
    const auto germany = std::dynamic_pointer_cast<SidebarItem>(rows[1]);
    ASSERT_TRUE(germany);
    EXPECT_FALSE(germany->image().isNull());
    EXPECT_TRUE(std::dynamic_pointer_cast<SidebarItem>(rows[0])->image().isNull());
    germany->connectButtonAction()();
    EXPECT_EQ(connects, (std::vector<std::string>{ConnectionTarget::country(db->country("de").value()).primaryKey() +
                                                  " clicked on sidebar country item"}));

    // The name decides a search's countries; the servers match by name or code.
    EXPECT_EQ(names(provider("ger")->countries()), (std::vector<std::string>{"Germany"}));
    EXPECT_TRUE(provider("de")->countries().empty());
    EXPECT_FALSE(provider("de")->servers().empty());

    // The sidebar's provider names the same countries without holding the server list.
    for (const std::string text : {"", "ger", "de"}) {
        const auto light = provider(text, ComponentContainmentType::mainWindow, false);
        // The list built without servers has to agree with the full one for no text, for a name
        // and for a bare code, so the two ways of finding countries cannot drift apart.
        EXPECT_EQ(names(light->countries()), names(provider(text)->countries())) << text;
        EXPECT_TRUE(light->servers().empty());
    }
}

// The titles lose " Servers", the standard group has no row, and each remaining category gets its
// own icon.
TEST_F(CommonDataProviderTest, SpecialtyRowsLeaveOutStandardAndMatchEveryWord) {
    const auto rows = provider("")->specialtyItems();
    ASSERT_EQ(titles(rows), (std::vector<std::string>{"Double VPN", "Obfuscated", "P2P"}));
    const std::vector<SidebarSpecialtyItemImage::Case> icons{SidebarSpecialtyItemImage::Case::doubleVPN,
                                                             SidebarSpecialtyItemImage::Case::obfuscated,
                                                             SidebarSpecialtyItemImage::Case::p2p};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto row = std::dynamic_pointer_cast<SidebarItem>(rows[i]);
        ASSERT_TRUE(row);
        const auto icon = std::dynamic_pointer_cast<const SidebarSpecialtyItemImage>(row->highlightableImage());
        ASSERT_TRUE(icon) << row->title();
        EXPECT_EQ(icon->value(), icons[i]);
    }
    // The words of the search are matched one by one and in any order. "doublevpn" is a single
    // word that the name does not contain, so it finds nothing.
    EXPECT_EQ(titles(provider("vpn double")->specialtyItems()), (std::vector<std::string>{"Double VPN"}));
    EXPECT_TRUE(provider("doublevpn")->specialtyItems().empty());
}

TEST_F(CommonDataProviderTest, TheDotsOpenTheRowsPopoverWhileTheProviderLives) {
    auto common = provider("", ComponentContainmentType::menuBar);
    auto rows = common->specialtyItems();
    auto obfuscated = std::dynamic_pointer_cast<SidebarItem>(rows[1]);
    const auto dots = obfuscated->rightSideButtonConfiguration();
    ASSERT_TRUE(dots);
    EXPECT_FALSE(dots->image.isNull());
    // Running the button's action must reach the presenter once, with all that the popover needs
    // to work by itself.
    dots->action(nullptr, nullptr);
    ASSERT_EQ(presenter->shown.size(), 1u);
    // A copy, since the presenter's list is cleared further down while the actions in this object
    // are still needed.
    const ServerListDTO dto = presenter->shown[0];
    EXPECT_EQ(dto.listTitle, "Obfuscated Servers");
    EXPECT_EQ(dto.category, core::DBHelperServerCategory::obfuscated);
    EXPECT_FALSE(dto.image.isNull());
    ASSERT_TRUE(std::dynamic_pointer_cast<const ServerListCategoryDataProvider>(dto.dataProvider));
    // Selecting in the popover posts the notification that reloads favourites, once, and connects
    // nothing.
    dto.selectAction();
    EXPECT_EQ(reloadCount, 1);
    dto.quickConnectAction();
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_NE(connects[0].find(" clicked on status bar category item"), std::string::npos) << connects[0];

    // The rows' connect actions hold the provider; the popover's actions and the dots do not.
    presenter->shown.clear();
    const auto action = dots->action;
    obfuscated.reset();
    rows.clear();
    common.reset();
    action(nullptr, nullptr);
    dto.quickConnectAction();
    EXPECT_TRUE(presenter->shown.empty());
    EXPECT_EQ(connects.size(), 1u);
}

/// A sidebar that counts the updates it hears of.
class CountingSidebar final : public QObject, public RecentsUpdatesObserving {
public:
    // The class is a QObject as well as an observer, because registering takes both: the object to
    // call and the QObject it belongs to.
    void recentsDidUpdate() override { ++updates; }
    int updates = 0;
};

/// The sidebar's five sections over the store of the common rows' tests, with
/// recents and presets of the test's choosing.
class SidebarSectionsTest : public CommonDataProviderTest {
protected:
    void SetUp() override {
        CommonDataProviderTest::SetUp();
        services.connectPreset = [this](const core::Preset& preset, ConnectSource source, QWidget* shownOn) {
            // Adds to the same list as ordinary connections, with a "preset" in front, so their
            // relative order can be checked. The last word tells whether a widget was passed
            // along.
            connects.push_back("preset " + preset.name + " " + rawValue(source) + (shownOn ? " shown" : " hidden"));
        };
        services.logger = [this] { return log; };
    }
    // Each call replaces the recents member with the new sidebar's provider. A test that creates
    // two sidebars has to put the first one's aside before making the second.
    std::shared_ptr<SidebarDataProvider> sidebar(ComponentContainmentType place) {
        recents = std::make_shared<RecentsProvider>(place, services);
        auto made = std::make_shared<SidebarDataProvider>(
            std::make_shared<FavoriteServersHelper>(place, services), recents,
            std::make_shared<PresetsProvider>(PresetsProvider{place, db, std::make_shared<ShortcutOpener>()}),
            std::make_shared<SidebarConnectionInteractionResolver>(place), services);
        made->setDataPresentable(presenter);
        return made;
    }
    /// Records a connection to the server.
    void connectedTo(std::int64_t serverID) {
        // Writes straight to the connection history of the store, as if the server had been
        // connected to, without going through the connect service.
        core::DBHelper::ConnectionHistory(db->realmHelper())
            .add(core::ConnectionIntent(ConnectionTarget::server(db->findServer(serverID).value())));
    }
    /// The section headers and the rows under them, as titles.
    static std::vector<std::string> outline(const Rows& rows) {
        std::vector<std::string> result;
        for (const auto& row : rows) {
            // The mark in front keeps a header apart from a row with the same title.
            result.push_back((dynamic_cast<const SidebarHeaderItem*>(row.get()) ? "# " : "") + row->title());
        }
        return result;
    }

    std::shared_ptr<RecentsProvider> recents;
    std::shared_ptr<core::testing::RecordingLogger> log = std::make_shared<core::testing::RecordingLogger>();
};

TEST_F(SidebarSectionsTest, FiveSectionsInOrderEachUnderItsHeader) {
    auto provider = sidebar(ComponentContainmentType::mainWindow);
    const auto plain = outline(provider->sidebarItems(nullptr));
    ASSERT_FALSE(plain.empty());
    // Sections without rows leave no header behind, so the list of countries comes first while the
    // three sections above it are empty.
    EXPECT_EQ(plain.front(), "# " + strings::sideBarCountryList()) << "no recents, presets or favourites yet";

    // Six different servers, one more than the section shows.
    for (std::int64_t id : {3, 4, 5, 6, 7, 1}) connectedTo(id);
    db->write(core::Preset("Work", core::Preset::Suggestion::custom, std::nullopt, "", false, std::nullopt), false);
    db->favoriteAdd(core::ConnectionIntent(ConnectionTarget::server(db->findServer(3).value())));
    const auto rows = provider->sidebarItems(nullptr);
    const auto all = outline(rows);
    std::vector<std::string> headers;
    for (const auto& line : all) {
        if (line.rfind("# ", 0) == 0) headers.push_back(line.substr(2));
    }
    EXPECT_EQ(headers, (std::vector<std::string>{strings::sideBarRecentsServers(), strings::sideBarPresets(),
                                                 strings::sideBarFavoriteServers(), strings::sideBarCountryList(),
                                                 strings::sideBarSpecialtyServers()}));
    // Six recents give five rows (their order is the store's).
    ASSERT_EQ(std::count_if(rows.begin(), rows.end(),
                            [](const auto& row) { return dynamic_cast<const SidebarRecentItem*>(row.get()); }),
              5);
    // Index 7 follows from the sections above it: the recents header at 0, five recents at 1 to 5,
    // the presets header at 6. The check on the number of recents just before has to hold for this
    // index to be right.
    EXPECT_EQ(all[7], "Work");
    ASSERT_EQ(std::count_if(rows.begin(), rows.end(),
                            [](const auto& row) { return dynamic_cast<const SidebarPresetItem*>(row.get()); }),
              1);

    // A preset row connects with the place's preset source; a recent row with its recents source.
    const auto preset = std::dynamic_pointer_cast<SidebarPresetItem>(rows[7]);
    ASSERT_TRUE(preset);
    EXPECT_TRUE(preset->shortcuts().empty());
    preset->mainButtonAction()(QRect());
    const auto recent = std::dynamic_pointer_cast<SidebarRecentItem>(rows[1]);
    recent->mainButtonAction()(QRect());
    // The recent's key is read from the row itself, because the order of the recents is left to
    // the store. The preset was run with no widget, hence "hidden".
    EXPECT_EQ(connects, (std::vector<std::string>{"preset Work clicked on sidebar preset item hidden",
                                                  recent->historyItemPrimaryKey() + " recents"}));
}

TEST_F(SidebarSectionsTest, AFullReloadReadsShortcutIconsOnItsWorkerFromTheMainThreadsTheme) {
    const testsupport::TemporaryDirectory folder{"zelk-sidebar-icon-themes"};
    // Writes a minimal icon theme with one icon, "recorder", filled with a single colour. Two
    // themes share that icon name, so the colour of a pixel tells which theme an icon was read
    // from.
    const auto themeWithRecorder = [&](const std::string& theme, Qt::GlobalColor colour) {
        std::filesystem::create_directories(folder.path() / theme / "32x32" / "apps");
        testsupport::writeFile(folder.path() / theme / "index.theme",
                               "[Icon Theme]\nDirectories=32x32/apps\n[32x32/apps]\nSize=32\n");
        QImage image(32, 32, QImage::Format_ARGB32);
        image.fill(colour);
        image.save(QString::fromStdString((folder.path() / theme / "32x32" / "apps" / "recorder.png").string()));
    };
    themeWithRecorder("Zelkish", Qt::blue);
    themeWithRecorder("Other", Qt::red);
    // The desktop entry names its icon without a path, so the icon can only be found through a
    // theme.
    const auto entry = testsupport::writeFile(folder.path() / "recorder.desktop",
                                              "[Desktop Entry]\nType=Application\nName=Recorder\nIcon=recorder\n"
                                              "Exec=true\n");
    db->write(
        core::Preset("Work", core::Preset::Suggestion::custom, std::nullopt, "", false,
                     std::vector{*core::Shortcut::init(std::nullopt, *platform::URL::fileURL(entry), std::nullopt)}),
        false);
    // The theme settings of QIcon are process-wide, so they are kept here and put back as soon as
    // the worker is done.
    const QStringList searchPaths = QIcon::themeSearchPaths();
    const QString themeName = QIcon::themeName();
    QIcon::setThemeSearchPaths({QString::fromStdString(folder.path().string())});
    QIcon::setThemeName("Zelkish");
    // The sidebar has to be made while "Zelkish" is set, since that is the theme it is expected to
    // keep using.
    auto provider = sidebar(ComponentContainmentType::mainWindow);
    // From here on the main thread's QIcon has another theme: a worker that asked QIcon
    // would get its icon; the sidebar's worker reads the files of the theme it was made with.
    QIcon::setThemeName("Other");

    Rows rows;
    // Set after rows has been assigned and read by the main thread before it looks at rows. The
    // atomic's default ordering makes the finished rows visible there, so no lock is needed.
    std::atomic<bool> built{false};
    platform::DispatchQueue::global()->async([&] {
        rows = provider->sidebarItems(nullptr);
        built = true;
    });
    // Meanwhile the main thread fills QIcon's caches, as the windows do.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    QImage mainThreads;
    while (!built && std::chrono::steady_clock::now() < deadline) {
        mainThreads = QIcon::fromTheme("recorder").pixmap(QSize(32, 32)).toImage();
    }
    // Restored ahead of the first ASSERT, which would leave the function and carry this test's
    // theme into the following ones.
    QIcon::setThemeName(themeName);
    QIcon::setThemeSearchPaths(searchPaths);
    ASSERT_TRUE(built);
    // Red proves that the other theme really was active on the main thread. Without this check,
    // the blue icon expected below would not say much.
    EXPECT_EQ(mainThreads.pixelColor(16, 16), QColor(Qt::red));
    std::shared_ptr<SidebarPresetItem> work;
    for (const auto& row : rows) {
        if (auto preset = std::dynamic_pointer_cast<SidebarPresetItem>(row)) work = preset;
    }
    ASSERT_TRUE(work);
    ASSERT_EQ(work->shortcuts().size(), 1U);
    // Blue is the colour of the theme in force when the sidebar was made, so the worker did not
    // pick up the later change.
    EXPECT_EQ(work->shortcuts().front().icon.pixelColor(16, 16), QColor(Qt::blue));
}

TEST_F(SidebarSectionsTest, RemovingARecentTellsOnlyThatPlacesLivingObservers) {
    for (std::int64_t id : {1, 3}) connectedTo(id);
    auto menuBar = sidebar(ComponentContainmentType::menuBar);
    // Kept here because the next call to sidebar() replaces the recents member.
    const auto menuBarRecents = recents;
    auto main = sidebar(ComponentContainmentType::mainWindow);
    CountingSidebar mainSidebar;
    CountingSidebar popoverSidebar;
    auto gone = std::make_unique<CountingSidebar>();
    recents->addUpdateObserver(&mainSidebar, &mainSidebar);
    recents->addUpdateObserver(gone.get(), gone.get());
    menuBarRecents->addUpdateObserver(&popoverSidebar, &popoverSidebar);
    // Destroyed while still registered. The update below must skip it, so an observer does not
    // have to unregister before it goes away.
    gone.reset();

    auto rows = main->sidebarItems(nullptr);
    // Index 0 is the section's header, so the first recent is at 1.
    auto newest = std::dynamic_pointer_cast<SidebarRecentItem>(rows[1]);
    ASSERT_TRUE(newest);
    newest->removalButtonAction()();
    // Observers are told through the main queue and not within the removal itself, which is why
    // the test has to let the queue run before it looks at the counter.
    EXPECT_TRUE(testsupport::runMainQueueUntil([&] { return mainSidebar.updates == 1; }));
    EXPECT_EQ(popoverSidebar.updates, 0);
    // One row less, with the header still there: two servers were in the history and one remains.
    EXPECT_EQ(outline(main->sidebarItems(nullptr)).size(), outline(rows).size() - 1);
    // The entry is gone: a second removal fails, is logged and tells nobody.
    newest->removalButtonAction()();
    EXPECT_EQ(log->count("error", "Failed to remove history item. Primary key: " + newest->historyItemPrimaryKey()), 1);

    // Connected tells every place; disconnected none.
    menuBarRecents->appStateChange(core::AppStateManagerConstants::AppState::Case::connected, std::nullopt);
    menuBarRecents->appStateChange(core::AppStateManagerConstants::AppState::Case::disconnected, std::nullopt);
    // The connected state raises the counter to 1 and the disconnected one has to leave it alone.
    // This also shows that the earlier removal in the main window did not reach the popover's
    // observer.
    EXPECT_TRUE(testsupport::runMainQueueUntil([&] { return popoverSidebar.updates == 1; }));

    // A recent row whose provider is gone connects nothing.
    const auto connect = newest->mainButtonAction();
    newest.reset();
    rows.clear();
    main.reset();
    // The fixture's member is the last owner of the provider in this test, so it has to be cleared
    // along with the row, the list and the sidebar. The copied action then has nothing to connect
    // through.
    recents.reset();
    const auto count = connects.size();
    connect(QRect());
    EXPECT_EQ(connects.size(), count);
}

/// New York (two servers, #507 and #5071), York, Nuremberg and Frankfurt in a real store.
class SearchDataProviderTest : public SidebarStoreTest {
protected:
    void SetUp() override {
        SidebarStoreTest::SetUp();
        const std::vector<std::pair<std::int64_t, std::string>> standard{{11, "Standard VPN servers"}};
        // The names overlap on purpose: "York" is contained in "New York" and "#507" is the start
        // of "#5071", so a search can hit one or both.
        const std::vector<core::testing::Entry> entries{
            abroad(1, "United States #507", {"United States", "US", 228}, {"New York", 20}, standard),
            abroad(2, "United States #5071", {"United States", "US", 228}, {"New York", 20}, standard),
            abroad(3, "United Kingdom #1", {"United Kingdom", "GB", 227}, {"York", 21}, standard),
            {.id = 4, .name = "Germany #1", .cityName = "Nuremberg", .cityID = 22, .groups = standard},
            {.id = 5, .name = "Germany #2", .groups = standard},
        };
        const auto list = core::testing::decodables(entries);
        store(list);
        // There is no flag for the United Kingdom, so York is the city whose row has to do without
        // one.
        withImages({"dots", "attachmentPin", "attachmentServer"}, {"us", "de"});
    }
    // A missing text is allowed and differs from an empty one in type, so the parameter is an
    // optional.
    std::shared_ptr<SearchDataProvider> search(std::optional<std::string> text) {
        return std::make_shared<SearchDataProvider>(
            std::move(text), presenter,
            std::make_shared<SidebarConnectionInteractionResolver>(ComponentContainmentType::menuBar), services);
    }
    static std::vector<std::string> titles(const Rows& rows) {
        std::vector<std::string> result;
        for (const auto& row : rows) result.push_back(row->title());
        return result;
    }

    std::shared_ptr<RecordingPresenter> presenter = std::make_shared<RecordingPresenter>();
};

TEST_F(SearchDataProviderTest, WhatATextFinds) {
    using Titles = std::vector<std::string>;
    struct Case {
        std::string text;
        Titles cities;
        Titles servers;
        Titles countries;
    };
    // A text has to occur as one piece: "new york" finds the city and "york new" does not, unlike
    // the specialty categories, which match word by word. Letter case is ignored, but accents are
    // not, so the spelling with "ü" does not find Nuremberg. The characters "%", "_" and the quote
    // stand for themselves and not for query syntax. The length of 8 keeps the zero byte inside
    // "Ger\0many"; a search that stopped there would look for "Ger" and find Germany.
    const std::vector<Case> cases{
        {"new york", {"New York"}, {}, {}},
        {"york new", {}, {}, {}},
        {"york", {"New York", "York"}, {}, {}},
        {"n\xC3\xBCremberg", {}, {}, {}},
        {"NUREMBERG", {"Nuremberg"}, {}, {}},
        {"ger", {}, {"Germany #1", "Germany #2"}, {"Germany"}},
        // "Germany #1" contains "germany ", the country's name does not.
        {"germany ", {}, {"Germany #1", "Germany #2"}, {}},
        {"#507", {}, {"United States #507", "United States #5071"}, {}},
        {"%", {}, {}, {}},
        {"_", {}, {}, {}},
        {"'", {}, {}, {}},
        {std::string("Ger\0many", 8), {}, {}, {}},
        {std::string(10000, 'a'), {}, {}, {}},
    };
    for (const auto& each : cases) {
        const auto provider = search(each.text);
        // The text in the failure message is cut to 20 characters, because one of the cases is
        // 10000 letters long.
        EXPECT_EQ(titles(provider->regionItems()), each.cities) << each.text.substr(0, 20);
        EXPECT_EQ(titles(provider->serverItems()), each.servers) << each.text.substr(0, 20);
        std::vector<std::string> countries;
        for (const auto& country : provider->commonDataProvider()->countries()) countries.push_back(country.name);
        EXPECT_EQ(countries, each.countries) << each.text.substr(0, 20);
    }
    // No text finds no cities, instead of matching them all.
    EXPECT_TRUE(search(std::nullopt)->regionItems().empty());
}

TEST_F(SearchDataProviderTest, RowsConnectFromTheSearchAndTheirFlagsCarryABadge) {
    const auto provider = search("New York");
    const auto city = std::dynamic_pointer_cast<SidebarItem>(provider->regionItems().at(0));
    ASSERT_TRUE(city);
    EXPECT_EQ(city->image().size(), QSize(40, 40));
    // The service's "US" finds the country stored as "us".
    EXPECT_FALSE(provider->flagWithBadge("US", "attachmentPin").isNull());
    // A city's image is its country's flag with the pin badge, so building the same picture
    // directly has to give equal pixels.
    EXPECT_EQ(city->image(), provider->flagWithBadge("US", "attachmentPin"));
    city->connectButtonAction()();

    // The longer number singles out one server, whereas "#507" would have matched both.
    const auto servers = search("#5071")->serverItems();
    ASSERT_EQ(servers.size(), 1u);
    std::dynamic_pointer_cast<SidebarItem>(servers[0])->connectButtonAction()();

    // The city's popover: its servers, and a quick connect with the place's source.
    city->rightSideButtonConfiguration()->action(nullptr, nullptr);
    ASSERT_EQ(presenter->shown.size(), 1u);
    EXPECT_EQ(presenter->shown[0].listTitle, "New York");
    // A city's popover is not limited to a category, so the field stays empty.
    EXPECT_FALSE(presenter->shown[0].category);
    presenter->shown[0].quickConnectAction();
    const std::string newYork = city->target()->primaryKey();
    EXPECT_EQ(connects, (std::vector<std::string>{
                            newYork + " connect from search city",
                            ConnectionTarget::server(db->findServer(2).value()).primaryKey() + " connect from search",
                            newYork + " clicked on status bar city item"}));

    // York's country has no flag: a row without image, with its dots.
    const auto york = search("York")->regionItems();
    // "York" finds both cities, with New York first, which puts York at index 1.
    const auto yorkRow = std::dynamic_pointer_cast<SidebarItem>(york.at(1));
    EXPECT_EQ(yorkRow->title(), "York");
    EXPECT_TRUE(yorkRow->rightSideButtonConfiguration());
}

// Only 0 and 1 have a meaning of their own; 2 and any other number tested, such as -4, become the
// country list. The category is not part of the raw value: a P2P server list turns into 1, and 1
// is read back as the standard category, so a round trip loses it.
TEST(ServerListDataType, RawValues) {
    EXPECT_EQ(ServerListDataType::fromRawValue(0).kind, ServerListDataType::Kind::region);
    EXPECT_EQ(ServerListDataType::fromRawValue(1).kind, ServerListDataType::Kind::server);
    EXPECT_EQ(ServerListDataType::fromRawValue(1).category, core::DBHelperServerCategory::standard);
    EXPECT_EQ(ServerListDataType::fromRawValue(2).kind, ServerListDataType::Kind::country);
    EXPECT_EQ(ServerListDataType::fromRawValue(-4).kind, ServerListDataType::Kind::country);
    EXPECT_EQ(ServerListDataType::server(core::DBHelperServerCategory::p2p).rawValue(), 1);
    EXPECT_EQ(ServerListDataType::region().rawValue(), 0);
    EXPECT_EQ(ServerListDataType::country().rawValue(), 2);
}

}  // namespace
}  // namespace zelk::app
