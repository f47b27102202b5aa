// The tray icon as a desktop sees it: the StatusNotifierItem that the application
// registers with the (fake) watcher on the session bus, its icon's pixels, its
// Activate method, and the panel it opens, with screenshots of the panel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QScreen>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkVPN/account/ZelkAuthService.h"
#include "ZelkVPN/app/Router.h"
#include "ZelkVPN/base/ActivationPolicy.h"
#include "ZelkVPN/base/AppIdentifiers.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/mainwindow/menubar/MenuBarHelper.h"
#include "ZelkVPN/mainwindow/menubar/MenuBarPopoverViewController.h"
#include "ZelkVPN/sidebar/SidebarController.h"
#include "ZelkVPN/tests/AnalyticsTestSupport.h"
#include "ZelkVPN/tests/AppearancePaneSupport.h"
#include "ZelkVPN/tests/ConnectionControlSupport.h"
#include "ZelkVPN/tests/DockMenuTestSupport.h"
#include "ZelkVPN/tests/SidebarTestSupport.h"
#include "ZelkVPN/tests/SignInTestSupport.h"
#include "ZelkVPN/uikit/Palette.h"
#include "platform/bundle/Bundle.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/DispatchQueue.h"
#include "tests/fixtures/dbus/PrivateBuses.h"
#include "tests/fixtures/dbus/TrayItemReading.h"
#include "tests/support/ScreenInk.h"
#include "tests/support/TestSupport.h"

namespace zelk::app {
namespace {

using State = core::AppStateManagerConstants::AppState;
using namespace std::chrono_literals;
using testsupport::MenuEntry;
using testsupport::readMenuEntry;

const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kItem = QStringLiteral("org.kde.StatusNotifierItem");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

/// A second connection to the session bus: the tray's own calls go through the
/// bus as a desktop's would. Calls are asynchronous, as the item answers on this thread.
QDBusMessage call(QDBusMessage message) {
    // Opened at the first call and then reused by name. Being local, it is not created during
    // static initialisation, before main has made the application object.
    static QDBusConnection probe = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "trayProbe");
    // Gives up after 5000 milliseconds, so an item that does not answer ends in a failed check and
    // not in a test that hangs.
    QDBusPendingCall pending = probe.asyncCall(message, 5000);
    testsupport::runEventsUntil([&] { return pending.isFinished(); });
    return pending.reply();
}

/// The registered items whose owner is still on the bus (a desktop drops the others).
QStringList liveItems() {
    // Properties are read through the standard Get method with the interface and property name as
    // arguments. The value comes back wrapped in a D-Bus variant, which is why it is unwrapped
    // once before the conversion to a list.
    QDBusMessage get = QDBusMessage::createMethodCall(kWatcher, "/StatusNotifierWatcher", kProperties, "Get");
    get << kWatcher << QStringLiteral("RegisteredStatusNotifierItems");
    const QStringList items = qvariant_cast<QDBusVariant>(call(get).arguments().value(0)).variant().toStringList();
    QStringList live;
    for (const QString& item : items) {
        QDBusMessage owner = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                            "org.freedesktop.DBus", "NameHasOwner");
        // An entry is a bus name, optionally followed by an object path. The part before the first
        // slash is the name: ":1.42/StatusNotifierItem" gives ":1.42".
        owner << item.section('/', 0, 0);
        if (call(owner).arguments().value(0).toBool()) live << item;
    }
    return live;
}

// Addresses a method of an item from its registered entry. Everything after the first slash
// becomes the path, so "name/a/b" gives "/a/b"; an entry without a slash uses the default path of
// the protocol.
QDBusMessage itemCall(const QString& item, const QString& interface, const QString& method) {
    const QString path = item.contains('/') ? '/' + item.section('/', 1) : QStringLiteral("/StatusNotifierItem");
    return QDBusMessage::createMethodCall(item.section('/', 0, 0), path, interface, method);
}

/// The item's IconPixmap: every image's width, height and ARGB bytes, one after another.
QByteArray iconPixmap(const QString& item) {
    QDBusMessage get = itemCall(item, kProperties, "Get");
    get << kItem << QStringLiteral("IconPixmap");
    const QDBusMessage reply = call(get);
    QByteArray all;
    for (const auto& image : testsupport::readIconPixmaps(reply)) {
        // The size is written in front of the bytes so that images of different shape but equal
        // content do not compare equal. With no images the result is empty, which a test can check
        // before comparing icons.
        all += QByteArray::number(image.width) + 'x' + QByteArray::number(image.height) + image.argb;
    }
    return all;
}

void useApplicationResources() {
    // Replaces the main bundle for the whole process, so it must run before anything that looks up
    // application resources, such as the panel or localised strings.
    platform::Bundle::setMain(platform::Bundle::make({.identifier = "com.zelkvpn.tests.tray",
                                                      .name = std::string("Tests"),
                                                      .resourceDirectory = ZELK_TEST_APP_RESOURCES}));
}

/// A panel over fixed answers: an address reply comes at once.
std::unique_ptr<MenuBarPopoverViewController> makePanel(const std::shared_ptr<ZelkAuthService>& auth) {
    // Both network questions are answered with false, so neither an auto-connect rule nor a
    // trusted network affects what the panel shows.
    MainActionsViewUpdater::Services services;
    services.isAutoConnectRuleActive = [] { return false; };
    services.isOnTrustedNetwork = [] { return false; };
    // Completes before returning, so the panel has its address without waiting for the event loop
    // or a network.
    services.requestISPDetails = [](std::function<void(std::optional<core::ISPDetails>)> completion) {
        core::ISPDetails details;
        details.ipAddress = "203.0.113.7";
        completion(details);
    };
    // Interactions with the panel's buttons go to an empty handler: these tests look at the panel
    // and do not act through it.
    return std::make_unique<MenuBarPopoverViewController>(
        testing::detachedSidebarDataProvider(), [](MainActionsView::Interaction, QRect) {}, auth,
        std::make_shared<testing::SettableReachability>(), services);
}

/// The application's resources and defaults of the test's, a panel and the recorded screen hits.
class TrayTest : public ::testing::Test {
protected:
    // The defaults live in a temporary directory and become the standard ones before the panel is
    // made, so code that reads the standard defaults sees the test's values and not the user's
    // settings.
    void SetUp() override {
        useApplicationResources();
        defaults = std::make_shared<platform::UserDefaults>("com.zelkvpn.osx", directory.path() / "config");
        platform::UserDefaults::setStandard(defaults);
        content = makePanel(auth);
    }
    // The helper holds a plain pointer to the panel, so it goes first. Pending work is then given
    // time to finish while the standard defaults are still set; they are cleared last.
    void TearDown() override {
        helper.reset();
        content.reset();
        settle();
        platform::UserDefaults::setStandard(nullptr);
    }

    // The setting is stored before the helper is made, as the helper acts on it from the start.
    // Reset an earlier helper before calling this again: the new one is built before the
    // assignment destroys the old one, so two would exist for a moment.
    void makeHelper(std::int64_t appIcon) {
        defaults->set(appIcon, DefaultsKeys::appIcon().keyPath);
        MenuBarHelper::Options options;
        // Copies the shared pointer into the callback, so the recorder stays alive as long as the
        // helper's options do.
        options.eventHandlers = [hits = hits] { return std::vector<AnalyticsTrackable::Ptr>{hits}; };
        options.showMainWindow = [] {};
        options.quit = [] {};
        helper = std::make_unique<MenuBarHelper>(content.get(), nullptr, auth, options);
    }
    /// Lets the bus and the main queue catch up.
    static void settle() {
        // The condition is never true, so this runs events for the full 300 milliseconds. Use it
        // before checking that something did not happen; for something expected, waiting on a
        // condition is quicker.
        testsupport::runEventsUntil([] { return false; }, 300ms);
    }
    // Returns at the first moment the count matches. It does not show that the count stays there,
    // so tests that look for extra items settle and count again.
    static bool liveItemCountBecomes(int count) {
        return testsupport::runEventsUntil([&] { return liveItems().size() == count; });
    }
    int menuBarHits() const {
        return static_cast<int>(std::count(hits->hits.begin(), hits->hits.end(), "screen Menu Bar"));
    }

    testsupport::TemporaryDirectory directory{"zelk-tray"};
    platform::UserDefaults::Ptr defaults;
    std::shared_ptr<ZelkAuthService> auth = ZelkAuthService::make({.api = std::make_shared<testing::HeldAPI>()});
    std::shared_ptr<testing::RecordingHits> hits = std::make_shared<testing::RecordingHits>();
    std::unique_ptr<MenuBarPopoverViewController> content;
    std::unique_ptr<MenuBarHelper> helper;
};

// Covers the three values of the setting: 0 gives no item, 1 gives an item and opens the panel at
// once, 2 gives an item with the panel closed.
TEST_F(TrayTest, AppIconSettingDecidesTheItemAndTheFirstOpening) {
    struct Case {
        std::int64_t appIcon;
        int items;
        bool opened;
    };
    for (const auto& c : {Case{0, 0, false}, Case{1, 1, true}, Case{2, 1, false}}) {
        SCOPED_TRACE(c.appIcon);
        // The recorder is shared by the three cases, so an opening counted for value 1 would
        // otherwise still be counted for value 2.
        hits->hits.clear();
        makeHelper(c.appIcon);
        EXPECT_TRUE(liveItemCountBecomes(c.items)) << liveItems().join(' ').toStdString();
        // A panel that opened late would be missed by an immediate check, so the cases that expect
        // it closed need this wait.
        settle();
        EXPECT_EQ(helper->isPopoverShown(), c.opened);
        EXPECT_EQ(menuBarHits(), c.opened ? 1 : 0);
        EXPECT_EQ(helper->isStatusItemRegistered(), c.items == 1);
        if (c.appIcon == 0) {
            // Show while the setting still says the taskbar only: nothing.
            platform::NotificationCenter::defaultCenter()->post(NotificationNames::showMenuBarIconNotification());
            settle();
            EXPECT_EQ(helper->statusBarItem(), nullptr);
            EXPECT_TRUE(liveItems().isEmpty());
        }
        helper.reset();
        // The old item must be gone from the bus before the next case, or it would be counted
        // together with the new one.
        EXPECT_TRUE(liveItemCountBecomes(0));
    }
}

TEST_F(TrayTest, HideThenShowLeavesOneItem) {
    makeHelper(2);
    ASSERT_TRUE(liveItemCountBecomes(1));
    platform::NotificationCenter::defaultCenter()->post(NotificationNames::hideMenuBarIconNotification());
    EXPECT_TRUE(liveItemCountBecomes(0));
    platform::NotificationCenter::defaultCenter()->post(NotificationNames::showMenuBarIconNotification());
    EXPECT_TRUE(liveItemCountBecomes(1));
    // The wait above ends as soon as one item is seen. Settling and counting again catches a
    // second registration that arrives a little later.
    settle();
    EXPECT_EQ(liveItems().size(), 1);
    EXPECT_FALSE(helper->isPopoverShown());
}

TEST_F(TrayTest, IconShowsWhetherConnected) {
    makeHelper(2);
    ASSERT_TRUE(liveItemCountBecomes(1));
    const QString item = liveItems().value(0);
    // Sets the state, waits for the change to pass through, and then reads the icon over the bus,
    // so the comparison uses what a desktop receives and not the helper's own copy.
    const auto pixelsFor = [&](const State& state) {
        helper->updateStatusIcon(state);
        settle();
        return iconPixmap(item);
    };
    const QByteArray connected = pixelsFor(State::Case::connected);
    const QByteArray disconnected = pixelsFor(State::Case::disconnected);
    // Two failed reads would both be empty. This check keeps the later equality comparisons from
    // passing on missing data.
    ASSERT_FALSE(connected.isEmpty());
    EXPECT_NE(connected, disconnected);
    // Each remaining state listed here must give the same bytes as the disconnected icon;
    // connected is the one that stands out.
    for (const State& state : {State(State::Case::connecting), State(State::Case::snoozed),
                               State(State::Case::requireSession), State::error(core::AppCoreError::timeout())}) {
        SCOPED_TRACE(state.description());
        EXPECT_EQ(pixelsFor(state), disconnected);
    }
    // Going back to connected must restore the first bytes exactly, which shows that the icon
    // follows the state and not the number of updates.
    EXPECT_EQ(pixelsFor(State::Case::connected), connected);

    // Both icons as the desktop draws them, on a light bar.
    if (const char* output = std::getenv("ZELK_SCREENSHOT_DIR")) {
        // Room for two icons of 40 pixels with margins of 4: they start at x = 4 and x = 48, the
        // second ends at 88, and 4 more make 92. The height is 4 + 40 + 4 = 48.
        QImage sheet(92, 48, QImage::Format_RGB32);
        sheet.fill(QColor(230, 230, 230));
        QPainter painter(&sheet);
        for (int index = 0; index < 2; ++index) {
            helper->updateStatusIcon(index == 0 ? State(State::Case::connected) : State(State::Case::disconnected));
            painter.drawPixmap(4 + index * 44, 4, helper->statusBarItem()->icon().pixmap(40, 40));
        }
        // Painting must end before the image is saved, as the painter is still active on it until
        // then.
        painter.end();
        QDir().mkpath(output);
        EXPECT_TRUE(sheet.save(QDir(output).filePath("status-item-icons.png")));
    }
}

// One message is sent twice: the first call opens the panel and the second closes it.
TEST_F(TrayTest, ActivateTogglesThePanel) {
    makeHelper(2);
    ASSERT_TRUE(liveItemCountBecomes(1));
    const QString item = liveItems().value(0);
    QDBusMessage activate = itemCall(item, kItem, "Activate");
    // Activate takes a screen position, but these numbers differ from the pointer position set
    // below, which is the one the panel is expected to follow.
    activate << 10 << 10;
    // At the pointer, inside the screen's available area even in its corner.
    QCursor::setPos(1279, 1023);
    call(activate);
    // The reply to the call may arrive before the panel is visible, so the test waits for the
    // panel itself.
    EXPECT_TRUE(testsupport::runEventsUntil([&] { return helper->isPopoverShown(); }));
    // The event monitor runs just while the panel is open; the check after the second call
    // confirms that it stops with it.
    EXPECT_TRUE(helper->eventMonitor().isRunning());
    const QRect available = helper->popover()->screen()->availableGeometry();
    EXPECT_TRUE(available.contains(helper->popover()->frameGeometry()));
    // The pointer is at x = 1279, so a panel starting there would run off the right edge. Its left
    // side must have been moved back to fit.
    EXPECT_LT(helper->popover()->frameGeometry().left(), 1279);
    call(activate);
    EXPECT_TRUE(testsupport::runEventsUntil([&] { return !helper->isPopoverShown(); }));
    EXPECT_FALSE(helper->eventMonitor().isRunning());
    // Opening counts as one screen visit and closing adds none.
    EXPECT_EQ(menuBarHits(), 1);
}

/// The appearance pane over the tray item and a main window: each choice moves both at once.
class AppearanceTrayTest : public TrayTest {
protected:
    using Button = PreferencesTypes::AppIconButton;

    // The base set-up comes first, because the registered defaults belong to the store it
    // installs. The window registry and route services are in place before any preferences window
    // is opened.
    void SetUp() override {
        TrayTest::SetUp();
        DefaultsKeys::registerDefaults();
        ChildWindowRegistry::setCurrent(registry);
        // The main window is a member of the fixture, so the route gets a plain pointer to it and
        // does not own it. TearDown replaces these services before the window is destroyed.
        setRouteServices({.eventHandlers = [hits = hits] { return std::vector<AnalyticsTrackable::Ptr>{hits}; },
                          .mainWindow = [this]() -> QWidget* { return &mainWindow; }});
        mainWindow.resize(400, 300);
        mainWindow.show();
    }
    // Preferences close while the registry and the routes still exist, and the shared state is
    // cleared after that. The activation policy is process-wide and some tests leave it at
    // accessory, so it is put back for the next one.
    void TearDown() override {
        if (preferences) preferences->close();
        preferences.reset();
        setRouteServices({});
        ChildWindowRegistry::setCurrent(nullptr);
        setActivationPolicy(ActivationPolicy::regular);
        TrayTest::TearDown();
    }
    // Clicks a row of the appearance pane, opening the preferences first if there are none or they
    // are hidden, as they are after the panel-only choice. The fatal check ends this method but
    // not the calling test.
    void choose(Button button) {
        PreferencesAppearanceController* pane = nullptr;
        if (!preferences || !preferences->isVisible()) preferences = testing::openAppearancePane(pane);
        // Looked up again in either case, so a window that was just opened and one that was
        // already there are handled alike.
        pane = testing::appearancePaneIn(preferences.get());
        ASSERT_NE(pane, nullptr);
        testing::clickAppIconRow(*pane, button);
        settle();
    }
    // Visibility is not enough: the registry must also list this very window. A window that is
    // shown but no longer registered counts as closed.
    bool preferencesOpen() const {
        return preferences && preferences->isVisible() && existingChildWindow<PreferencesWindow>() == preferences;
    }

    ChildWindowRegistry::Ptr registry = std::make_shared<ChildWindowRegistry>();
    QWidget mainWindow;
    std::shared_ptr<PreferencesWindow> preferences;
};

TEST_F(AppearanceTrayTest, EachChoiceMovesTheItemAndTheWindows) {
    makeHelper(2);
    ASSERT_TRUE(liveItemCountBecomes(1));

    // Taskbar only: the item goes, the main window comes forward, the preferences stay.
    mainWindow.hide();
    // The main window was hidden just before, so finding it visible afterwards shows that the
    // choice brought it forward.
    choose(Button::dock);
    EXPECT_TRUE(liveItemCountBecomes(0)) << liveItems().join(' ').toStdString();
    EXPECT_TRUE(mainWindow.isVisible());
    EXPECT_TRUE(preferencesOpen());
    EXPECT_EQ(activationPolicy(), ActivationPolicy::regular);

    // Panel only: the item comes back, both windows close.
    choose(Button::menuBar);
    EXPECT_TRUE(liveItemCountBecomes(1));
    EXPECT_FALSE(mainWindow.isVisible());
    EXPECT_FALSE(preferencesOpen());
    // The fixture still holds its own pointer to the window, so this looks in the registry to see
    // that closing also removed the entry there.
    EXPECT_EQ(existingChildWindow<PreferencesWindow>(), nullptr);
    EXPECT_EQ(activationPolicy(), ActivationPolicy::accessory);

    // Both, from an open main window and preferences: everything stays, one item.
    mainWindow.show();
    // The previous choice closed the preferences, so this call opens them again before clicking.
    choose(Button::both);
    settle();
    EXPECT_EQ(liveItems().size(), 1);
    EXPECT_TRUE(mainWindow.isVisible());
    EXPECT_TRUE(preferencesOpen());
    EXPECT_EQ(activationPolicy(), ActivationPolicy::regular);
    // The choice must also reach the stored setting, where 2 stands for both places, the same
    // value the helper was started with.
    EXPECT_EQ(DefaultsKeys::userDefaults()->integer(DefaultsKeys::appIcon().keyPath), 2);
}

TEST_F(AppearanceTrayTest, PanelOnlyFromFullScreenLeavesItThenCloses) {
    defaults->set(std::int64_t{0}, DefaultsKeys::appIcon().keyPath);
    makeHelper(0);
    // Full screen is entered before the choice, so the window has to leave that mode as well as
    // close; both are checked separately below.
    mainWindow.showFullScreen();
    settle();
    // Dropped here so that the event searched for at the end can only come from the choice.
    hits->hits.clear();
    choose(Button::menuBar);
    EXPECT_TRUE(liveItemCountBecomes(1));
    EXPECT_FALSE(mainWindow.isFullScreen());
    EXPECT_FALSE(mainWindow.isVisible());
    EXPECT_FALSE(preferencesOpen());
    EXPECT_EQ(activationPolicy(), ActivationPolicy::accessory);
    // Searches for one entry and does not compare the whole list, because opening windows may
    // record hits of its own.
    EXPECT_NE(std::find(hits->hits.begin(), hits->hits.end(),
                        "appUsage/changedAppIcon/Settings changed app icon "
                        "Optional(ZelkVPN.PreferencesTypes.AppIconButton.menuBar)"),
              hits->hits.end());
}

TEST_F(TrayTest, PanelScreenshots) {
    const char* output = std::getenv("ZELK_SCREENSHOT_DIR");
    // The directory is required here, unlike in the icon test, which simply leaves out its picture
    // when the variable is not set.
    ASSERT_NE(output, nullptr);
    QDir().mkpath(output);
    makeHelper(2);
    core::Server server;
    server.name = "Germany #12";
    enum class Face { primary, plain, destructive };
    // One row per state: the expected status colour, the style of the main button and whether a
    // second button is shown. The name also becomes part of the picture's file name.
    struct Shot {
        const char* name;
        State state;
        QColor status;  // the state word's and the bubble's colour
        Face main;
        bool secondary;  // shown, in the plain style
    };
    const std::vector<Shot> shots{
        {"disconnected", State::Case::disconnected, AppColor::disconnectRed(), Face::primary, false},
        {"connecting", State::Case::connecting, AppColor::connectingOrange(), Face::plain, false},
        {"connected", State::Case::connected, AppColor::connectedGreen(), Face::destructive, false},
        {"requireSession", State::Case::requireSession, AppColor::disconnectRed(), Face::primary, true},
    };
    // What a button's face shows: mostly the primary blue, or red title ink on grey.
    const auto blue = [](const QColor& c) { return c.blue() > 200 && c.red() < 130 && c.green() < 190; };
    // Wants a clear lead of red over the other channels: (200, 60, 60) counts, while a light grey
    // such as (200, 200, 200) fails on green and blue.
    const auto red = [](const QColor& c) { return c.red() > 150 && c.green() < 140 && c.blue() < 140; };
    for (const auto& shot : shots) {
        SCOPED_TRACE(shot.name);
        // The panel's content is brought up to date and queued work is run before it opens, so the
        // picture does not show the state of the previous row.
        content->refreshMainActions(shot.state, server);
        platform::RunLoop::drain();
        helper->togglePopover();
        ASSERT_TRUE(helper->isPopoverShown());
        settle();
        QWidget* panel = helper->popover();
        // On a scaled screen the picture has more pixels than the panel has layout units, so the
        // areas below are worked out against the image and not taken from the widgets alone.
        const QImage image = panel->grab().toImage();
        const QString path = QDir(output).filePath(QStringLiteral("popover-%1.png").arg(shot.name));
        EXPECT_TRUE(image.save(path)) << path.toStdString();
        const auto areaOf = [&](const char* name) -> std::optional<QRect> {
            auto* widget = panel->findChild<QWidget*>(name);
            // A missing widget and a hidden one both give no area. Visibility is asked relative to
            // the panel, so it depends on the widgets between the two and not on the panel's own
            // window.
            if (!widget || !widget->isVisibleTo(panel)) return std::nullopt;
            return testsupport::areaIn(panel, widget, image);
        };
        const auto word = areaOf("statusLabel");
        const auto bubble = areaOf("connectionStatusBubble");
        const auto main = areaOf("mainButton");
        const auto secondary = areaOf("secondaryButton");
        // The second button is left out here because its absence is a valid result for three of
        // the four states.
        ASSERT_TRUE(word && bubble && main);

        // The state word in its colour, the bubble filled with it just left of the word.
        EXPECT_GT(testsupport::inkIn(image, *word, shot.status).pixels, 20);
        const QColor dot = image.pixelColor(bubble->center());
        // Adds up the differences of the three channels. Being off by 4 in each gives 12 and
        // passes; 5, 4 and 4 give 13 and fail. This leaves room for small rendering differences
        // but not for another state's colour.
        EXPECT_LE(std::abs(dot.red() - shot.status.red()) + std::abs(dot.green() - shot.status.green()) +
                      std::abs(dot.blue() - shot.status.blue()),
                  12)
            << dot.name().toStdString();
        // The bubble may reach up to 3 pixels past the left edge of the word's area, so touching
        // or slightly overlapping boxes still count as left of it.
        EXPECT_LT(bubble->right(), word->left() + 4);
        EXPECT_LT(std::abs(bubble->center().y() - word->center().y()), word->height());

        // The main button inside the panel below the status line, in the state's style.
        EXPECT_TRUE(image.rect().contains(*main));
        EXPECT_GT(main->top(), word->bottom());
        const int face = main->width() * main->height();
        const int blueFace = testsupport::pixelsWhere(image, *main, blue);
        const int redInk = testsupport::pixelsWhere(image, *main, red);
        switch (shot.main) {
            // Blue must cover more than half of the button: at 200 by 30 pixels that is more than
            // 3000 of 6000. The title and rounded corners take up some of the rest.
            case Face::primary: EXPECT_GT(blueFace, face / 2); break;
            // Neither colour may occur at all, so the sum of both counts has to be zero.
            case Face::plain: EXPECT_EQ(blueFace + redInk, 0); break;
            case Face::destructive:
                EXPECT_EQ(blueFace, 0);
                // Only the title is red in this style, so a small number of pixels is enough; the
                // line before it rules out the blue face.
                EXPECT_GT(redInk, 10);
                break;
        }
        EXPECT_EQ(secondary.has_value(), shot.secondary);
        if (secondary) {
            EXPECT_TRUE(image.rect().contains(*secondary));
            EXPECT_FALSE(secondary->intersects(*main));
            EXPECT_EQ(testsupport::pixelsWhere(image, *secondary, blue), 0);
        }
        // Closes the panel again. Without it the toggle of the next row would close the panel
        // instead of opening it, and the check after it would fail.
        helper->togglePopover();
    }
}

/// The tray menu as the desktop reads it: the application's menu ("Menu" of the
/// item) on com.canonical.dbusmenu, opened (AboutToShow) then laid out (GetLayout).
class TrayMenuTest : public testing::DockMenuFixture {
protected:
    // The setting is stored as 2 before the helper is made, which gives an item without opening
    // the panel. The test then waits for that item, since its address is needed to ask for the
    // menu path. A failed assertion here keeps the test body from running.
    void SetUp() override {
        DockMenuFixture::SetUp();
        useApplicationResources();
        platform::UserDefaults::standard()->set(std::int64_t{2}, DefaultsKeys::appIcon().keyPath);
        content = makePanel(auth);
        MenuBarHelper::Options options;
        options.eventHandlers = [] { return std::vector<AnalyticsTrackable::Ptr>{}; };
        // Hands the menu over as a plain pointer, so ownership passes from the fixture's smart
        // pointer to the helper's side.
        options.makeDockMenu = [this] { return makeMenu().release(); };
        options.showMainWindow = [this] { calls.push_back("show main window"); };
        options.quit = [this] { calls.push_back("quit"); };
        helper = std::make_unique<MenuBarHelper>(content.get(), nullptr, auth, options);
        ASSERT_TRUE(testsupport::runEventsUntil([&] { return liveItems().size() == 1; }));
        item = liveItems().value(0);
        QDBusMessage get = itemCall(item, kProperties, "Get");
        get << kItem << QStringLiteral("Menu");
        // Two layers to unwrap: the reply to Get holds a variant, and the variant holds an object
        // path and not a plain string.
        menuPath = qvariant_cast<QDBusObjectPath>(qvariant_cast<QDBusVariant>(call(get).arguments().value(0)).variant())
                       .path();
        ASSERT_FALSE(menuPath.isEmpty());
    }
    // Same order as for the other tray tests: the helper points at the panel, so the panel must
    // outlive it.
    void TearDown() override {
        helper.reset();
        content.reset();
        DockMenuFixture::TearDown();
    }
    QDBusMessage menuCall(const QString& method) {
        return QDBusMessage::createMethodCall(item.section('/', 0, 0), menuPath, "com.canonical.dbusmenu", method);
    }
    /// Opens the menu as the desktop does and gives its entries.
    std::vector<MenuEntry> open() {
        QDBusMessage aboutToShow = menuCall("AboutToShow");
        // Id 0 is the root of the menu in this protocol.
        aboutToShow << 0;
        call(aboutToShow);
        // Gives the application time to rebuild its menu before the layout is read; otherwise the
        // entries of the previous opening could be returned.
        testsupport::runEventsUntil([] { return false; }, std::chrono::milliseconds(100));
        QDBusMessage layout = menuCall("GetLayout");
        // Asks for the root with a depth of -1, meaning every level, and an empty list of names,
        // meaning all properties. Submenus are therefore included in one reply.
        layout << 0 << -1 << QStringList{};
        const QDBusMessage reply = call(layout);
        // The first value of the reply is the layout's revision, so the tree is the second. Its
        // root has no entry of its own on screen, and the children are what the user sees.
        return readMenuEntry(qvariant_cast<QDBusArgument>(reply.arguments().value(1))).children;
    }
    static std::vector<std::string> labels(const std::vector<MenuEntry>& entries) {
        std::vector<std::string> result;
        // Separators carry no useful label, so they are shown as "-" and still take part in
        // comparisons of order.
        for (const auto& entry : entries) result.push_back(entry.type == "separator" ? "-" : entry.label.toStdString());
        return result;
    }
    void click(const MenuEntry& entry) {
        QDBusMessage event = menuCall("Event");
        // Sends the entry's id, the event name, a variant with data and a timestamp. The timestamp
        // is written 0u because the protocol expects an unsigned number there; a plain 0 would
        // change the message's signature.
        event << entry.id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
        call(event);
        testsupport::runEventsUntil([] { return false; }, std::chrono::milliseconds(100));
    }

    std::shared_ptr<ZelkAuthService> auth = ZelkAuthService::make({.api = std::make_shared<testing::HeldAPI>()});
    std::unique_ptr<MenuBarPopoverViewController> content;
    std::unique_ptr<MenuBarHelper> helper;
    QString item;
    QString menuPath;
};

TEST_F(TrayMenuTest, TheDesktopReadsTheMenuOfTheMomentAndItsItemsAct) {
    const std::string showMainWindow = localizedString("showMainWindow");
    const std::string quit = localizedString("quitZelkVPNLocalizedText") + " ZelkVPN";

    // Disconnected without history: quick connect, then the tray's own two items.
    auto entries = open();
    EXPECT_EQ(labels(entries),
              (std::vector<std::string>{localizedString("quickConnectButtonTitle"), "-", showMainWindow, quit}));
    // Entry ids come from the layout that was just read, so clicks use the entries of the latest
    // opening.
    click(entries.at(0));
    EXPECT_EQ(calls, std::vector<std::string>{"connect " + core::ConnectionTarget::quick().primaryKey() + " " +
                                              rawValue(ConnectSource::dockIconBest)});

    // Paused, with recent connections: each opening shows the state of that moment.
    calls.clear();
    // State and history are changed while the helper and its item stay the same. The next opening
    // must therefore build its entries anew.
    state = testing::AppStateCase::snoozed;
    connectedTo(3);
    entries = open();
    EXPECT_EQ(labels(entries),
              (std::vector<std::string>{localizedString("disconnect"), localizedString("resumeVPNConnection"),
                                        localizedString("sideBarRecentsServers"), "-", showMainWindow, quit}));
    // The submenu must have its single entry before it is indexed below.
    ASSERT_EQ(entries.at(2).children.size(), 1u);
    EXPECT_EQ(entries.at(2).children.at(0).label.toStdString(), "Germany (#3)");
    // Index 3 is the separator and is not clicked. The five clicks give six records, because
    // resuming also reports the end of the pause.
    click(entries.at(2).children.at(0));
    click(entries.at(1));
    click(entries.at(0));
    click(entries.at(4));
    click(entries.at(5));
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "connect " + serverKey(3) + " " + rawValue(ConnectSource::dockIconRecents), "resume",
                         "snooze cancel unknown dockIcon", "disconnect", "show main window", "quit"}));
}

}  // namespace
}  // namespace zelk::app

int main(int argc, char** argv) {
    // Created before the wait below, which needs a running event loop, and before the widgets that
    // the tests create.
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // The tray picks the desktop's StatusNotifierWatcher once, at its first icon: it must be there.
    const bool watcher = zelk::testsupport::runEventsUntil([] {
        // The reply may be an error, so its validity is checked before its value. The question is
        // repeated until the watcher has claimed its name or the wait ends.
        const auto reply = QDBusConnection::sessionBus().interface()->isServiceRegistered(
            QStringLiteral("org.kde.StatusNotifierWatcher"));
        return reply.isValid() && reply.value();
    });
    // Without a watcher no item could register, so the program stops with a clear message before
    // any test and does not let each one fail after its own wait.
    if (!watcher) {
        std::fprintf(stderr, "no StatusNotifierWatcher on the session bus\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
