/*
 * Tests the parts that the preferences window is built from: the tab value and its sign-in check,
 * the sidebar, the warning banner, the text field and the setting for where the application's icon
 * appears. Many tests loop over a table of cases, with a trace or message naming the one that
 * failed. The widget tests build real views, send them Qt events or new models, and read back
 * labels, palettes, pixmaps and what recording interactors were told. The sign-in tests also put a
 * real store and a window registry behind the process-wide session and router, which their fixture
 * must reset before the next test.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QTest>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkVPN/account/AccountServices.h"
#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkVPN/app/Router.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/preferences/PreferencesController.h"
#include "ZelkVPN/preferences/PreferencesSidebarController.h"
#include "ZelkVPN/tests/ShellTestSupport.h"
#include "ZelkVPN/uikit/Cells.h"
#include "ZelkVPN/uikit/Palette.h"
#include "ZelkVPN/uikit/SmallViews.h"

namespace zelk::app::testing {
namespace {

// Registered while statics are initialised, so it is in place before the tests start. GoogleTest
// owns the environment and deletes it; the pointer exists only to make the registration run.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

using Tab = PreferencesToolbarItem::Tab;

// The parse results are dereferenced unchecked, so both literals must stay well-formed UUIDs. They
// must also differ, as the equality cases below depend on it.
const core::UUID firstPreset = *core::UUID::fromString("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
const core::UUID secondPreset = *core::UUID::fromString("11111111-2222-3333-4444-555555555555");

PreferencesToolbarItem item(Tab tab) { return {tab}; }
// Without an id this is still the editor, not the list: the cases below expect it to differ both
// from the list and from the editor of a given preset.
PreferencesToolbarItem presetsEditing(std::optional<core::UUID> id) {
    return PreferencesToolbarItem::presets(PresetsScreen::edit(id));
}
const PreferencesToolbarItem presetsList = PreferencesToolbarItem::presets(PresetsScreen::list());

/// Whether most of the image's ink is the highlight blue rather than the normal grey.
bool drawnInBlue(const QImage& image) {
    int blue = 0;
    int other = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Faint edge pixels are skipped, as their colour says little. A counted pixel is blue
            // when its blue exceeds its red by more than 50: the highlighted label colour 20587F
            // gives 127 - 32 = 95 and counts, the normal 333B40 gives 64 - 51 = 13 and does not.
            if (c.alpha() < 160) continue;
            (c.blue() > c.red() + 50 ? blue : other) += 1;
        }
    }
    // An image without ink is not blue, and neither is a tie. A false result therefore does not
    // prove that anything was drawn, so callers who care must check the image itself.
    return blue > 0 && blue > other;
}

// Reads the palette rather than pixels, so the label need not have been painted.
QColor labelColor(const QLabel* label) { return label->palette().color(QPalette::WindowText); }

// ---- the tab value

TEST(PreferencesTabs, EqualityComparesScreensSamenessOnlyTheCase) {
    // `equal` is the expected result of comparing whole values, `same` that of comparing tabs
    // alone. Two editors of different presets are thus unequal but the same tab.
    struct Case {
        PreferencesToolbarItem a;
        PreferencesToolbarItem b;
        bool equal;
        bool same;
    };
    const std::vector<Case> cases{
        {presetsList, presetsEditing(std::nullopt), false, true},
        {presetsEditing(firstPreset), presetsEditing(firstPreset), true, true},
        {presetsEditing(firstPreset), presetsEditing(secondPreset), false, true},
        {presetsEditing(std::nullopt), presetsEditing(firstPreset), false, true},
        {item(Tab::killSwitch), item(Tab::superKillSwitch), false, false},
        // Other tabs have no screen: one set by mistake changes nothing.
        {item(Tab::general), {Tab::general, PresetsScreen::edit(firstPreset)}, true, true},
        {item(Tab::general), presetsList, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a.title() + " / " + c.b.title());
        EXPECT_EQ(c.a == c.b, c.equal);
        // Compared in both directions, so that an operator treating its two sides differently
        // would show up.
        EXPECT_EQ(c.b == c.a, c.equal);
        EXPECT_EQ(c.a.sameTab(c.b), c.same);
    }
}

// A suite of its own, because GoogleTest does not let plain TEST and TEST_F cases share a suite
// name.
class PreferencesTabsLook : public ShellFixture {};

TEST_F(PreferencesTabsLook, EachTabHasItsTitleAndTwoIcons) {
    struct Case {
        Tab tab;
        std::string title;
        std::string icon;
    };
    // The two kill switch tabs differ in title but share one icon, so an icon name does not
    // identify a tab.
    const std::vector<Case> cases{
        {Tab::presets, strings::settingsTabPresetsTitle(), "SettingsTabPresets"},
        {Tab::general, strings::settingsTabGeneral(), "SettingsTabGeneral"},
        {Tab::autoConnect, strings::autoConnect(), "SettingsTabAutoConnect"},
        {Tab::killSwitch, strings::settingsTabKillSwitch(), "SettingsTabKillSwitch"},
        {Tab::superKillSwitch, strings::settingsSuperKillSwitch(), "SettingsTabKillSwitch"},
        {Tab::dns, strings::settingsTabDns(), "SettingsTabDNS"},
        {Tab::darkWebMonitor, strings::settingsTabDarkWebMonitor(), "SettingsTabDarkWebMonitor"},
        {Tab::appearance, strings::settingsTabAppearance(), "SettingsTabAppearance"},
        {Tab::otherApps, strings::settingsTabOtherApps(), "SettingsTabOtherApps"},
        {Tab::account, strings::settingsTabAccount(), "SettingsTabAccount"},
        {Tab::referrals, strings::settingsTabReferrals(), "SettingsTabReferrals"},
    };
    for (const auto& c : cases) {
        const PreferencesToolbarItem tab{c.tab};
        SCOPED_TRACE(c.icon);
        EXPECT_FALSE(c.title.empty());
        EXPECT_EQ(tab.title(), c.title);
        EXPECT_EQ(tab.imageName(), c.icon);
        // The highlighted icon is named after the normal one: "SettingsTabDNS" gives
        // "SettingsTabDNSActive". A new tab needs both images.
        EXPECT_EQ(tab.activeImageName(), c.icon + "Active");
        const QImage normal = tab.image();
        const QImage active = tab.activeImage();
        // These stop the test early because `drawnInBlue` returns false for a null image, so a
        // missing normal icon would otherwise pass as a grey one.
        ASSERT_FALSE(normal.isNull());
        ASSERT_FALSE(active.isNull());
        EXPECT_FALSE(drawnInBlue(normal));
        EXPECT_TRUE(drawnInBlue(active));
    }
}

TEST_F(PreferencesTabsLook, AValueThatNamesNoTabHasNoTitleNorIcon) {
    // 99 matches no enumerator, so this exercises what the lookups return when no case applies:
    // empty strings and null images.
    const PreferencesToolbarItem unknown{static_cast<Tab>(99)};
    EXPECT_EQ(unknown.title(), "");
    EXPECT_EQ(unknown.imageName(), "");
    EXPECT_EQ(unknown.activeImageName(), "");
    EXPECT_TRUE(unknown.image().isNull());
    EXPECT_TRUE(unknown.activeImage().isNull());
}

TEST(PreferencesTabs, TheSidebarListsTenTabsWithoutTheSystemWideKillSwitch) {
    // Vectors compare element by element, so this fixes the order as well as the contents. The
    // presets entry must also carry the list screen, since equality looks at the screen of that
    // tab.
    const std::vector<PreferencesToolbarItem> expected{
        item(Tab::general),   item(Tab::autoConnect),    presetsList,           item(Tab::killSwitch),
        item(Tab::dns),       item(Tab::darkWebMonitor), item(Tab::appearance), item(Tab::referrals),
        item(Tab::otherApps), item(Tab::account),
    };
    EXPECT_EQ(PreferencesToolbarItem::sidebarItems(), expected);
}

// ---- the sign-in check, with a real store and the router's windows

/// The application's resources and a real store behind the current session; the
/// router's windows recorded.
class PreferencesTabsAccess : public ShellFixture {
protected:
    // The order matters: the base fixture comes first, then the data directory is pointed into the
    // test's folder, and only then is the store created and opened, so that it lands there and not
    // in the user's own data.
    void SetUp() override {
        ShellFixture::SetUp();
        ::setenv("XDG_DATA_HOME", (directory.path() / "data").c_str(), 1);
        db = std::make_shared<core::DBHelper>(std::vector<std::string>{"openvpn_udp"},
                                              "5c1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f5");
        // A failure here leaves SetUp at once and skips the test body, but TearDown still runs, so
        // it has to cope with a half-finished setup.
        ASSERT_TRUE(db->initiliazeRealm());
        core::UserSession::make(nullptr, nullptr, db, nullptr);
        ChildWindowRegistry::setCurrent(registry);
        // The lambda captures its own copy of the shared pointer, so the router keeps the store
        // alive until its services are replaced, whatever happens to the fixture's `db`.
        Router::setServices({.appStateManager = [] { return core::AppStateManager::Ptr(); },
                             .dbHelper = [db = db] { return core::DBHelper::Ptr(db); },
                             .eventHandlers = [] { return std::vector<AnalyticsTrackable::Ptr>{}; }});
    }
    // Undoes SetUp from the outside in: windows first, while the registry, router and store they
    // may use are still there, then the globals, then the store, and the base fixture last.
    void TearDown() override {
        // A copy of the list, since closing a window may change the registry's own while the loop
        // is running.
        const auto windows = registry->currentChildWindows();
        for (const auto& window : windows) window->close();
        ChildWindowRegistry::setCurrent(nullptr);
        Router::setServices({});
        // The next session stands alone; this store goes with the test's folder.
        core::UserSession::make(nullptr, nullptr, nullptr, nullptr);
        // The router's services and the session were replaced above, so this gives up the
        // fixture's own share last.
        db.reset();
        // Objects given to `deleteLater` are normally destroyed by a running event loop, which the
        // test does not have at this point. Flushing them here keeps them from outliving the
        // fixture.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ::unsetenv("XDG_DATA_HOME");
        ShellFixture::TearDown();
    }
    // Signing in here is no more than saving a user, one without services, to the store that the
    // session reads. `removeUser` is the way back.
    void signIn() {
        core::ZelkUser user{std::vector<core::UserService>{}};
        user.id = 1;
        user.username = "alice";
        db->saveUser(user);
    }
    // Counts by dynamic type, so windows of classes derived from `W` are included and all others
    // add nothing.
    template <class W>
    std::size_t windowsOf() const {
        std::size_t count = 0;
        for (const auto& window : registry->currentChildWindows()) count += dynamic_cast<W*>(window.get()) ? 1 : 0;
        return count;
    }
    // Null both when no preferences window is open and when its content is some other controller,
    // so tests assert on the result before using it.
    static PreferencesController* openPreferences() {
        const auto window = existingChildWindow<PreferencesWindow>();
        return window ? dynamic_cast<PreferencesController*>(window->contentViewController()) : nullptr;
    }

    std::shared_ptr<core::DBHelper> db;
    // Created with the fixture, ahead of SetUp, which makes it the current registry.
    ChildWindowRegistry::Ptr registry = std::make_shared<ChildWindowRegistry>();
};

TEST_F(PreferencesTabsAccess, OnlyTheMonitorAndReferralsNeedAUserAndOnlyTheFlagOpensTheSignIn) {
    struct Case {
        bool signedIn;
        Tab tab;
        bool showingLogin;
        bool accessible;
        std::size_t signInWindows;
    };
    // A tab is refused only when it is the monitor or referrals and nobody is signed in. A sign-in
    // window is expected only when such a refusal meets `showingLogin`: signed-out referrals give
    // no window without the flag and one with it.
    const std::vector<Case> cases{
        {false, Tab::general, true, true, 0},          {false, Tab::account, true, true, 0},
        {false, Tab::darkWebMonitor, false, false, 0}, {false, Tab::referrals, false, false, 0},
        {false, Tab::referrals, true, false, 1},       {false, Tab::darkWebMonitor, true, false, 1},
        {true, Tab::referrals, true, true, 0},         {true, Tab::darkWebMonitor, false, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(PreferencesToolbarItem{c.tab}.title() + (c.signedIn ? ", signed in" : ", signed out") +
                     (c.showingLogin ? ", showing log-in" : ""));
        // Has to come before the check, which goes by the user in the store at that moment.
        if (c.signedIn) signIn();
        EXPECT_EQ(PreferencesToolbarItem{c.tab}.isAccessible(c.showingLogin), c.accessible);
        EXPECT_EQ(UserSessionHelper::checkLoggedIn(false), c.signedIn);
        EXPECT_EQ(windowsOf<ZelkAuthWindow>(), c.signInWindows);
        // Each case must start signed out and without windows. A sign-in window left open here
        // would be counted again in the next case. The list is copied because closing may alter
        // it.
        for (const auto& window : std::vector(registry->currentChildWindows())) window->close();
        db->removeUser();
    }
}

TEST_F(PreferencesTabsAccess, ALinkToAValueThatNamesNoTabOpensTheFirstTab) {
    Router::open(Router::Route::preferences(PreferencesToolbarItem{static_cast<Tab>(99)}));
    auto* controller = openPreferences();
    ASSERT_NE(controller, nullptr);
    // The unknown value is replaced by the first listed tab, both in the controller and in the
    // sidebar's highlight, and no sign-in window appears, as the general tab needs no user.
    EXPECT_EQ(controller->toolbarItem, item(Tab::general));
    EXPECT_EQ(controller->sidebarController->dataSource->selectedRow, 0);
    EXPECT_EQ(windowsOf<ZelkAuthWindow>(), 0u);
}

TEST_F(PreferencesTabsAccess, ARefusedClickOpensTheSignInAndLeavesTabAndHighlight) {
    Router::open(Router::Route::preferences(item(Tab::dns)));
    auto* controller = openPreferences();
    ASSERT_NE(controller, nullptr);
    // Remembered so that the refused click can be shown to have moved nothing.
    const auto before = controller->sidebarController->dataSource->selectedRow;
    auto* table = controller->sidebarController->tableView;
    const auto& listed = controller->sidebarController->sidebarItems;
    // Finds the row by comparing whole items, so it suits tabs without a screen. An unlisted tab
    // would give the list's size, one past the last row.
    const auto rowOf = [&](Tab tab) {
        return static_cast<int>(std::find(listed.begin(), listed.end(), item(tab)) - listed.begin());
    };
    // Nobody is signed in yet, so the monitor tab is refused with a sign-in window, while the DNS
    // tab stays both shown and highlighted.
    QTest::mouseClick(table->viewAtRow(rowOf(Tab::darkWebMonitor)), Qt::LeftButton);
    EXPECT_EQ(controller->toolbarItem, item(Tab::dns));
    EXPECT_EQ(controller->sidebarController->dataSource->selectedRow, before);
    EXPECT_EQ(windowsOf<ZelkAuthWindow>(), 1u);

    // An accepted click reloads the rows, the clicked one included.
    signIn();
    // The row's view is fetched from the table again instead of being kept from the first click,
    // since a reload may replace the views.
    QTest::mouseClick(table->viewAtRow(rowOf(Tab::darkWebMonitor)), Qt::LeftButton);
    EXPECT_EQ(controller->toolbarItem, item(Tab::darkWebMonitor));
    EXPECT_EQ(controller->sidebarController->dataSource->selectedRow, rowOf(Tab::darkWebMonitor));
    // The monitor's page takes the full height of the frame, and the frame's own header gives way
    // to it.
    EXPECT_EQ(controller->contentContainer->layout, PreferencesContentContainerView::Layout::fullHeight);
    EXPECT_TRUE(controller->contentContainer->headerTitle->isHidden());
}

// ---- the warning banner

class WarningViewTest : public ShellFixture {};

/// Records the models whose button was clicked.
struct RecordingInteractor final : WarningViewInteracting {
    // Keeps the pointers in click order, so a test can check both how many clicks arrived and that
    // the very same model came with them.
    void warningButtonClicked(const WarningViewModel::Ptr& viewModel) override { clicked.push_back(viewModel); }
    std::vector<WarningViewModel::Ptr> clicked;
};

TEST_F(WarningViewTest, RendersEachDTO) {
    struct Case {
        const char* name;
        bool showIcon;
        std::optional<std::string> button;
        int bottom;
    };
    // The bottom inset depends on the button alone: 10 with one, 16 without, icon or not. The
    // order of the cases makes the button appear, vanish, return and vanish again, so leftovers
    // from an earlier render would be noticed.
    const std::vector<Case> cases{
        {"icon and button", true, "Turn on", 10},    {"button, no icon", false, "Turn on", 10},
        {"icon, no button", true, std::nullopt, 16}, {"button again", true, "Retry", 10},
        {"neither", false, std::nullopt, 16},
    };
    // One model through all the cases: each new DTO re-renders the view at once.
    auto model = WarningViewModel::make("Title", "Body", true, std::nullopt);
    auto* view = fromNib<WarningView>();
    std::unique_ptr<WarningView> owner(view);
    view->setViewModel(model);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A throwaway view model builds the DTO, so its body gets the same styling as any other.
        // The DTO is copied out before that model goes away.
        auto dto =
            WarningViewModel("Kill switch " + std::string(c.name), "Body", c.showIcon, c.button).dto.wrappedValue();
        model->dto.setWrappedValue(dto);
        EXPECT_EQ(view->titleLabel->text().toStdString(), dto.title);
        // Asks `isHidden`, not `isVisible`: this view is never shown, and until it is, `isVisible`
        // is false for all its children.
        EXPECT_EQ(view->iconContainer->isHidden(), !c.showIcon);
        EXPECT_EQ(view->button->isHidden(), !c.button);
        if (c.button) {
            EXPECT_EQ(view->button->text().toStdString(), *c.button);
        }
        EXPECT_EQ(view->bottomConstraint(), c.bottom);
    }
}

TEST_F(WarningViewTest, TheBodyIsStyledAndDTOsCompareByContent) {
    const WarningViewModel model("Title", "Some body text", true, "Fix");
    const auto& body = model.dto.wrappedValue().text;
    // Stops an empty body here, where the last index below would come out as -1.
    ASSERT_GT(body.length(), 0);
    // Looks at the first and last characters, 0 and 13 for "Some body text", to see that the
    // styling reaches both ends.
    for (int i : {0, body.length() - 1}) {
        const auto& attributes = body.attributes(i);
        EXPECT_EQ(attributes.foreground, QColor(0x98, 0x9C, 0x9F));
        EXPECT_EQ(attributes.background, QColor(Qt::transparent));
        EXPECT_EQ(attributes.alignment, Qt::Alignment(Qt::AlignLeft));
        ASSERT_TRUE(attributes.font.has_value());
        EXPECT_EQ(attributes.font->pixelSize(), 14);
        EXPECT_EQ(attributes.font->weight(), QFont::Normal);
    }
    // Both sides are built separately, so they can be equal only by content. The next two
    // comparisons change one thing each, first the body and then the button.
    EXPECT_EQ(model.dto.wrappedValue(), WarningViewModel("Title", "Some body text", true, "Fix").dto.wrappedValue());
    EXPECT_NE(model.dto.wrappedValue(), WarningViewModel("Title", "Other text", true, "Fix").dto.wrappedValue());
    EXPECT_NE(model.dto.wrappedValue(),
              WarningViewModel("Title", "Some body text", true, std::nullopt).dto.wrappedValue());
}

// A model feeds one view at a time: giving it to a second view takes it away from the first, which
// keeps the text it last showed. Showing one model in two places therefore needs two models.
TEST_F(WarningViewTest, OneModelDrivesOnlyTheViewGivenItLast) {
    auto model = WarningViewModel::make("First", "Body", true, std::nullopt);
    std::unique_ptr<WarningView> first(fromNib<WarningView>());
    std::unique_ptr<WarningView> second(fromNib<WarningView>());
    first->setViewModel(model);
    second->setViewModel(model);
    model->dto.setWrappedValue(WarningViewModel("Changed", "Body", true, std::nullopt).dto.wrappedValue());
    EXPECT_EQ(second->titleLabel->text(), "Changed");
    EXPECT_EQ(first->titleLabel->text(), "First");

    // A view given another model no longer follows the one it showed.
    auto other = WarningViewModel::make("Other", "Body", true, std::nullopt);
    second->setViewModel(other);
    model->dto.setWrappedValue(WarningViewModel("Later", "Body", true, std::nullopt).dto.wrappedValue());
    EXPECT_EQ(second->titleLabel->text(), "Other");

    // The model does not keep a view alive, nor reach one that is gone.
    second.reset();
    // There is nothing left to compare. The point is that changing the model returns normally
    // after its view has been destroyed.
    other->dto.setWrappedValue(WarningViewModel("After", "Body", true, std::nullopt).dto.wrappedValue());
}

TEST_F(WarningViewTest, TheButtonReachesALiveInteractorWithTheModel) {
    auto model = WarningViewModel::make("Title", "Body", true, "Fix");
    std::unique_ptr<WarningView> view(fromNib<WarningView>());
    RecordingInteractor interactor;

    view->interactor = &interactor;
    // A click needs both a model and an interactor to go anywhere. This one has only the
    // interactor, the next only the model, and the last has both.
    view->button->click();  // no model yet
    EXPECT_TRUE(interactor.clicked.empty());

    view->setViewModel(model);
    view->interactor = nullptr;
    view->button->click();
    EXPECT_TRUE(interactor.clicked.empty());

    view->interactor = &interactor;
    view->button->click();
    ASSERT_EQ(interactor.clicked.size(), 1u);
    // Compares pointers: the interactor gets the view's own model, not an equal copy.
    EXPECT_EQ(interactor.clicked.front(), model);
}

// ---- the text field

class PreferencesTextFieldTest : public ShellFixture {};

/// A window around the field that records the keys reaching it.
class KeyRecordingParent final : public QWidget {
public:
    std::vector<int> keys;

protected:
    // Qt hands a key that the focused child ignores on to its parent, so what lands here is what
    // the field did not take. The base class is not called, so the keys have no further effect.
    void keyPressEvent(QKeyEvent* event) override { keys.push_back(event->key()); }
};

TEST_F(PreferencesTextFieldTest, ReportsItsEditing) {
    struct Case {
        const char* name;
        bool withCallbacks;
        std::function<void(PreferencesTextField*)> act;
        std::vector<std::string> calls;
        bool escapeReachesParent;
    };
    // Every keystroke reports a change, so "ab" gives two. Escape is consumed even when no
    // callback listens, as long as the field has its delegate; with the delegate removed nothing
    // is reported and Escape goes on to the parent.
    const std::vector<Case> cases{
        {"typing", true, [](auto* field) { QTest::keyClicks(field, "ab"); }, {"change", "change"}, false},
        {"escape", true, [](auto* field) { QTest::keyClick(field, Qt::Key_Escape); }, {"cancel"}, false},
        {"escape unheard", false, [](auto* field) { QTest::keyClick(field, Qt::Key_Escape); }, {}, false},
        {"return",
         true,
         [](auto* field) {
             // Text set from code reports no change, so only the finish call is expected, carrying
             // the field's current text.
             field->setText("tab");
             QTest::keyClick(field, Qt::Key_Return);
         },
         {"finish tab"},
         false},
        {"text set by the owner", true, [](auto* field) { field->setText("quiet"); }, {}, false},
        {"no delegate",
         true,
         [](auto* field) {
             field->setDelegate(nullptr);
             QTest::keyClicks(field, "a");
             QTest::keyClick(field, Qt::Key_Escape);
             QTest::keyClick(field, Qt::Key_Return);
         },
         {},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeyRecordingParent parent;
        auto* field = new PreferencesTextField(&parent);
        // A new field is its own delegate. The callbacks depend on this, as the case that clears
        // the delegate shows.
        EXPECT_EQ(field->delegate(), field);
        std::vector<std::string> calls;
        if (c.withCallbacks) {
            field->changeCallback = [&] { calls.push_back("change"); };
            field->cancelEditingCallback = [&] { calls.push_back("cancel"); };
            field->finishEditingCallback = [&](const std::string& text) { calls.push_back("finish " + text); };
        }
        parent.show();
        field->setFocus();
        c.act(field);
        EXPECT_EQ(calls, c.calls);
        // Searches for Escape instead of comparing the whole list, because other keys the field
        // ignores may arrive here too.
        const bool escapeReached =
            std::find(parent.keys.begin(), parent.keys.end(), Qt::Key_Escape) != parent.keys.end();
        EXPECT_EQ(escapeReached, c.escapeReachesParent);
    }
}

TEST_F(PreferencesTextFieldTest, RefusesAnyOtherDelegate) {
    PreferencesTextField field;
    field.setDelegate(&field);
    EXPECT_EQ(field.delegate(), &field);
    QObject other;
    // The statement runs in a child process, so the abort does not end this one. The message is
    // matched as a pattern against the child's error output.
    EXPECT_DEATH(field.setDelegate(&other), "Custom delegate is not supported on PreferencesTextField.");
}

// ---- where the application shows its icon

TEST(AppIconButton, OnlyRawValuesZeroToTwoMakeAValue) {
    // Checked when compiling: both names must denote one type, or the values below could not be
    // compared with what `DefaultsKeys` returns.
    static_assert(std::is_same_v<PreferencesTypes::AppIconButton, DefaultsKeys::AppIconButton>);
    using Button = PreferencesTypes::AppIconButton;
    // The extremes catch a raw value narrowed before its range check. Cut to 32 bits, the smallest
    // 64-bit value becomes 0 and would pass for `dock`.
    const std::vector<std::pair<std::int64_t, std::optional<Button>>> cases{
        {0, Button::dock},
        {1, Button::menuBar},
        {2, Button::both},
        {3, std::nullopt},
        {-1, std::nullopt},
        {std::numeric_limits<std::int64_t>::min(), std::nullopt},
        {std::numeric_limits<std::int64_t>::max(), std::nullopt},
    };
    for (const auto& [raw, expected] : cases) {
        EXPECT_EQ(DefaultsKeys::appIconButton(raw), expected) << raw;
        if (expected) {
            EXPECT_EQ(static_cast<std::int64_t>(*expected), raw);
        }
    }
}

// ---- the sidebar of tabs

/// Told the tabs the sidebar hands over.
struct RecordingSidebarInteractor final : PreferencesSidebarInteracting {
    // Stores copies in the order they arrive, so they can be compared after the sidebar has gone.
    void select(const PreferencesToolbarItem& picked) override { selected.push_back(picked); }
    std::vector<PreferencesToolbarItem> selected;
};

class PreferencesSidebar : public ShellFixture {
protected:
    /// A sidebar of every listed tab on `initial`, shown, with the recording interactor.
    void makeSidebar(PreferencesToolbarItem initial) {
        sidebar = std::make_unique<PreferencesSidebarController>(PreferencesToolbarItem::sidebarItems(), initial);
        sidebar->interactor = &interactor;
        // Ten rows of 44 pixels need 440, so at a height of 600 the whole list fits and any row
        // can be clicked without scrolling.
        sidebar->resize(200, 600);
        sidebar->show();
        QApplication::processEvents();
    }
    PreferencesSidebarItemView* row(int index) const {
        return dynamic_cast<PreferencesSidebarItemView*>(sidebar->tableView->viewAtRow(index));
    }
    // Searches the same list that `makeSidebar` passes to the controller, so the index is valid
    // for the table. An unlisted tab gives -1.
    int rowOf(Tab tab) const {
        const auto& items = PreferencesToolbarItem::sidebarItems();
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (items[i].tab == tab) return static_cast<int>(i);
        }
        return -1;
    }
    // Sends the enter or leave event directly to the view, which keeps the result independent of
    // where the real pointer is.
    static void hover(QWidget* view, bool enter) {
        if (enter) {
            QEnterEvent event(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
            QApplication::sendEvent(view, &event);
        } else {
            QEvent event(QEvent::Leave);
            QApplication::sendEvent(view, &event);
        }
    }
    // Text and icon must both have changed. A row with only one of them highlighted satisfies
    // neither this nor `looksNormal`, so a half-updated row fails whichever is expected.
    static bool looksHighlighted(PreferencesSidebarItemView* view) {
        return labelColor(view->label) == QColor(0x20, 0x58, 0x7F) && drawnInBlue(view->imageView->pixmap().toImage());
    }
    static bool looksNormal(PreferencesSidebarItemView* view) {
        return labelColor(view->label) == QColor(0x33, 0x3B, 0x40) && !drawnInBlue(view->imageView->pixmap().toImage());
    }

    RecordingSidebarInteractor interactor;
    // Declared after `interactor`, so it is destroyed first and never holds the address of a dead
    // interactor.
    std::unique_ptr<PreferencesSidebarController> sidebar;
};

TEST_F(PreferencesSidebar, RowsAre44PixelsAndNoneLiesPastTheEnd) {
    makeSidebar(item(Tab::general));
    auto& source = *sidebar->dataSource;
    auto& table = *sidebar->tableView;
    EXPECT_EQ(source.numberOfRows(table), 10);
    EXPECT_EQ(table.contentHeight(), 440);
    // Covers the index equal to the row count, one beyond it and a negative one. All three give
    // height 0 and no view instead of reading outside the list.
    for (int past : {10, 11, -1}) {
        EXPECT_EQ(source.heightOfRow(table, past), 0) << past;
        EXPECT_EQ(source.viewForRow(table, past), nullptr) << past;
    }
    // The presets row carries the sidebar's own label, the others their titles.
    EXPECT_EQ(row(rowOf(Tab::presets))->label->text().toStdString(), strings::settingsTabPresets());
    EXPECT_EQ(row(rowOf(Tab::dns))->label->text().toStdString(), item(Tab::dns).title());
}

TEST_F(PreferencesSidebar, AnInitialTabNotListedHighlightsNoRow) {
    makeSidebar(item(Tab::superKillSwitch));
    // The system-wide kill switch is not among the listed tabs, and the selection stays empty
    // rather than falling back to row 0.
    EXPECT_EQ(sidebar->dataSource->selectedRow, std::nullopt);
    for (int i = 0; i < sidebar->tableView->numberOfRows(); ++i) {
        ASSERT_NE(row(i), nullptr) << i;
        EXPECT_TRUE(looksNormal(row(i))) << i;
    }
}

TEST_F(PreferencesSidebar, ThePresetsRowStandsForEveryPresetsScreen) {
    makeSidebar(presetsEditing(firstPreset));
    const int presets = rowOf(Tab::presets);
    // The initial item is an editor screen and so not equal to the listed one. The row is still
    // found, because the match goes by tab alone.
    EXPECT_EQ(sidebar->dataSource->selectedRow, presets);
    EXPECT_TRUE(looksHighlighted(row(presets)));

    // Clicked while the editor shows: the listed item goes out, the list.
    QTest::mouseClick(row(presets), Qt::LeftButton);
    ASSERT_EQ(interactor.selected.size(), 1u);
    EXPECT_EQ(interactor.selected.front(), presetsList);
    EXPECT_EQ(sidebar->tableView->selectedRow(), -1) << "the table never selects a row itself";

    // Selecting through the data source moves the highlight. The old row must lose it in the same
    // step, so both rows are checked.
    sidebar->dataSource->select(item(Tab::dns));
    EXPECT_EQ(sidebar->dataSource->selectedRow, rowOf(Tab::dns));
    EXPECT_TRUE(looksNormal(row(presets)));
    EXPECT_TRUE(looksHighlighted(row(rowOf(Tab::dns))));
}

TEST_F(PreferencesSidebar, HoverHighlightsForAWhileTheSelectedRowForGood) {
    makeSidebar(item(Tab::dns));
    auto* selected = row(rowOf(Tab::dns));
    auto* other = row(rowOf(Tab::account));
    ASSERT_TRUE(looksHighlighted(selected));
    ASSERT_TRUE(looksNormal(other));

    hover(selected, true);
    EXPECT_TRUE(looksHighlighted(selected));
    // Leaving a row ends only a highlight that hovering gave it; the selected row must keep its
    // own.
    hover(selected, false);
    EXPECT_TRUE(looksHighlighted(selected));

    hover(other, true);
    EXPECT_TRUE(looksHighlighted(other));
    EXPECT_EQ(other->cursor().shape(), Qt::PointingHandCursor);
    hover(other, false);
    EXPECT_TRUE(looksNormal(other));
    EXPECT_EQ(other->cursor().shape(), Qt::ArrowCursor);

    // A reload ends a hover highlight.
    hover(other, true);
    // No leave event is sent before this, so only the reload can have cleared the highlight. The
    // row is then fetched anew, as `other` may no longer be the view in the table.
    sidebar->tableView->reloadData();
    EXPECT_TRUE(looksNormal(row(rowOf(Tab::account))));
}

TEST_F(PreferencesSidebar, AClickReachesNobodyOnceTheSidebarIsGone) {
    makeSidebar(item(Tab::general));
    // The data source outlives the controller here; its rows reach nobody then.
    auto source = sidebar->dataSource;
    // Shows that a click does arrive while the sidebar is alive; without this the final count
    // would prove nothing.
    QTest::mouseClick(row(rowOf(Tab::dns)), Qt::LeftButton);
    ASSERT_EQ(interactor.selected, std::vector{item(Tab::dns)});
    auto* view = row(rowOf(Tab::account));
    // Copied out because the row's view may go with the sidebar. Calling the copy afterwards
    // stands for a click that arrives too late.
    auto action = view->clickAction;
    sidebar.reset();
    action();
    // Still the one click from before: the late action ran without reaching the interactor,
    // although the interactor itself is alive.
    EXPECT_EQ(interactor.selected.size(), 1u);
}

}  // namespace
}  // namespace zelk::app::testing
