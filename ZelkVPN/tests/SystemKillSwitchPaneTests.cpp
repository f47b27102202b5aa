// The system-wide kill switch pane in the preferences window (offscreen Qt), over the
// test's defaults and the real state manager on a recording back end: the answer of
// this platform's back end, then, with support forced, what the switch and the
// warning do in each state.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkVPN/app/Router.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/preferences/PreferencesController.h"
#include "ZelkVPN/preferences/PreferencesSuperKillSwitch.h"
#include "ZelkVPN/tests/AnalyticsTestSupport.h"
#include "ZelkVPN/tests/ConnectionControlSupport.h"
#include "ZelkVPN/uikit/ChildWindow.h"
#include "platform/bundle/Bundle.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::app::testing {
namespace {

using StateCase = core::AppStateManagerConstants::AppState::Case;
using Tab = PreferencesToolbarItem::Tab;

// Work drained from the main queue can post new Qt events, so Qt's events are processed once
// before and once after it.
void settle() {
    QApplication::processEvents();
    platform::RunLoop::drain();
    QApplication::processEvents();
}

// Runs the pane over a real connection handler and state manager, which use the store and
// recording back end of the base fixture. The pane reaches them through process-wide settings
// (bundle, window registry, router services), so whatever SetUp installs there TearDown has to
// take out again.
class SystemKillSwitchPane : public ConnectionControlFixture {
protected:
    void SetUp() override {
        ConnectionControlFixture::SetUp();
        platform::Bundle::setMain(platform::Bundle::make(
            {.identifier = "com.zelkvpn.osx", .resourceDirectory = std::filesystem::path(ZELK_TEST_APP_RESOURCES)}));
        DefaultsKeys::registerDefaults();
        handler = std::make_shared<core::ConnectionHandler>(
            nullptr, vpn, std::make_shared<core::VPNConfigProvider>(nullptr, nullptr, nullptr, nullptr),
            core::UserSession::make(nullptr, nullptr, db, nullptr), db);
        manager = core::AppStateManager::make(handler);
        ChildWindowRegistry::setCurrent(registry);
        // The services are functions capturing this fixture and read its fields when called. They
        // must be replaced before the fixture is gone, which TearDown does.
        Router::setServices({.appStateManager = [this] { return manager; },
                             .dbHelper = [this] { return db; },
                             .eventHandlers = [this] { return std::vector<AnalyticsTrackable::Ptr>{hits}; },
                             .mainWindow = []() -> QWidget* { return nullptr; }});
    }
    void TearDown() override {
        // Alerts go first, while the window is still set, because alerts() also searches the
        // window's children. It returns its own list, so deleting does not disturb the loop.
        for (auto* alert : alerts()) delete alert;
        if (window) window->close();
        window.reset();
        settle();
        // Drops the services that forceSupport installed; the first test expects the platform's
        // own answer.
        PreferencesSuperKillSwitchServices::setStandard(std::nullopt);
        ChildWindowRegistry::setCurrent(nullptr);
        Router::setServices({});
        // The manager was made from the handler, so it is released first.
        manager.reset();
        handler.reset();
        platform::Bundle::setMain(nullptr);
        ConnectionControlFixture::TearDown();
    }

    /// The preferences window as the router builds it, moved to the tab no sidebar row offers.
    PreferencesSuperKillSwitchViewController& open() {
        // Tests call open() once per case in a loop, so the window of the previous case is closed
        // before the next is built.
        if (window) window->close();
        // The controller is a plain pointer that is replaced together with the window; a reference
        // to a pane from an earlier open() must not be used afterwards.
        controller = Router::makePreferencesController(std::nullopt);
        window = ChildWindow::make<PreferencesWindow>(controller);
        window->present();
        controller->select(PreferencesToolbarItem{Tab::superKillSwitch});
        settle();
        auto* pane = dynamic_cast<PreferencesSuperKillSwitchViewController*>(controller->contentViewController);
        // The function returns a reference and has no way to report a missing pane, so it throws
        // and the test fails here.
        if (!pane) throw std::runtime_error("the tab shows another pane");
        // Building and switching tabs may report events of its own; clearing them lets a test
        // compare the list with exactly what its click caused.
        hits->hits.clear();
        return *pane;
    }
    void forceSupport() {
        // Works on a copy of the current services and changes only the support flag, so the
        // remaining entries keep their values. Call it before open(), so the pane is built with
        // support on.
        auto services = PreferencesSuperKillSwitchServices::standard();
        services.isIncludeAllNetworksSupported = true;
        PreferencesSuperKillSwitchServices::setStandard(services);
    }
    std::vector<QMessageBox*> alerts() const {
        std::vector<QMessageBox*> shown;
        for (auto* widget : QApplication::topLevelWidgets()) {
            if (auto* box = dynamic_cast<QMessageBox*>(widget); box && box->isVisible()) shown.push_back(box);
        }
        if (window) {
            // A message box with a parent is both a top-level widget and a child of its window, so
            // it can turn up in both searches; the find keeps it from being counted twice.
            for (auto* box : window->findChildren<QMessageBox*>()) {
                if (box->isVisible() && std::find(shown.begin(), shown.end(), box) == shown.end()) shown.push_back(box);
            }
        }
        return shown;
    }
    // An empty result means no stored value, which is different from a stored false.
    std::optional<bool> storedSwitch() const {
        return defaults->value<bool>(DefaultsKeys::superKillSwitchEnabled().keyPath);
    }

    std::shared_ptr<RecordingHits> hits = std::make_shared<RecordingHits>();
    std::shared_ptr<core::ConnectionHandler> handler;
    core::AppStateManager::Ptr manager;
    ChildWindowRegistry::Ptr registry = std::make_shared<ChildWindowRegistry>();
    PreferencesController* controller = nullptr;
    std::shared_ptr<PreferencesWindow> window;
};

TEST_F(SystemKillSwitchPane, HereTheSwitchIsShownDisabledWithItsNoteAndWritesNothing) {
    EXPECT_FALSE(PreferencesSuperKillSwitchServices::standard().isIncludeAllNetworksSupported);
    defaults->set(true, DefaultsKeys::superKillSwitchEnabled().keyPath);
    // Connected is one of the states in which a change brings up an alert, so the empty alert list
    // at the end is a meaningful result.
    manager->setState(StateCase::connected, std::nullopt);
    auto& pane = open();
    EXPECT_FALSE(pane.switchCell->switchOrCheckbox->isEnabled());
    EXPECT_EQ(pane.switchCell->switchOrCheckbox->state(), ControlState::on);
    EXPECT_TRUE(pane.oldOSNote->isVisible());
    EXPECT_EQ(pane.oldOSNote->text().toStdString(), strings::settingsSuperKillSwitchNoteUnavailable());
    EXPECT_TRUE(pane.bottomNote->isVisible());

    // The click tries the disabled switch, and the next line passes the change to the view model
    // directly, bypassing the widget. The stored true has to survive both.
    pane.switchCell->switchOrCheckbox->click();
    pane.viewModel->switchChanged(false);
    settle();
    EXPECT_EQ(storedSwitch(), true);
    EXPECT_TRUE(hits->hits.empty());
    EXPECT_TRUE(alerts().empty());
}

TEST_F(SystemKillSwitchPane, TheWarningFollowsTheStoredProtocol) {
    forceSupport();
    struct Case {
        const char* name;
        std::optional<std::string> protocol;
        std::string text;
        bool button;
    };
    // Nothing stored is treated like OpenVPN over TCP: a text without a button. IKEv2 has another
    // text and a button, and the button flag also decides whether the overlay is expected.
    const std::vector<Case> cases{
        {"nothing stored", std::nullopt, strings::settingsSuperKillSwitchWarningMessageForTessel(), false},
        {"OpenVPN over TCP", "openvpn_tcp", strings::settingsSuperKillSwitchWarningMessageForTessel(), false},
        {"IKEv2", "ikev2", strings::settingsSuperKillSwitchWarningMessage(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The protocol is set before open(), so each case gets a pane built from its own value; an
        // empty value stands for nothing stored.
        defaults->set(c.protocol ? std::optional<platform::DefaultsValue>(*c.protocol) : std::nullopt,
                      DefaultsKeys::vpnProtocol().keyPath);
        auto& pane = open();
        ASSERT_NE(pane.warningView, nullptr);
        EXPECT_TRUE(pane.warningViewContainer->isVisible());
        EXPECT_EQ(pane.warningView->textLabel->attributedText().string().toStdString(), c.text);
        EXPECT_EQ(pane.warningView->button->isVisible(), c.button);
        EXPECT_EQ(pane.blockingOverlay->isVisible(), c.button);
        // With the button, what lies under the warning takes no clicks; the button does.
        const auto hit = [&](QWidget* target) { return pane.childAt(target->mapTo(&pane, target->rect().center())); };
        // childAt gives the topmost child at the centre of the target, after mapTo has converted
        // the point to pane coordinates. For IKEv2 that must be the overlay; in the other cases it
        // must not be, so one comparison covers both.
        EXPECT_EQ(hit(pane.switchCell->switchOrCheckbox) == pane.blockingOverlay, c.button);
        EXPECT_EQ(hit(pane.mainDescription) == pane.blockingOverlay, c.button);
        if (!c.button) continue;
        EXPECT_EQ(hit(pane.warningView->button), pane.warningView->button);
        // The button leads to the general tab. The window registered afterwards must still be the
        // one opened here, so no second preferences window may appear.
        pane.warningView->button->click();
        settle();
        EXPECT_EQ(controller->toolbarItem.tab, Tab::general);
        EXPECT_EQ(existingChildWindow<PreferencesWindow>(), window);
    }
}

TEST_F(SystemKillSwitchPane, AChangeIsStoredAndReportedAndWhileATunnelRunsExplained) {
    forceSupport();
    struct Case {
        StateCase state;
        bool on;
        std::optional<std::string> alert;
    };
    // The flag is the value after the click. Connected, snoozed and connecting bring an alert; the
    // other three states do not. Mind the names: the text ending in Disabled belongs to switching
    // on, the one ending in Enabled to switching off.
    const std::vector<Case> cases{
        {StateCase::connected, true, strings::settingsSuperKillSwitchAlertDescriptionDisabled()},
        {StateCase::snoozed, false, strings::settingsSuperKillSwitchAlertDescriptionEnabled()},
        {StateCase::connecting, true, strings::settingsSuperKillSwitchAlertDescriptionDisabled()},
        {StateCase::disconnected, true, std::nullopt},
        {StateCase::disconnecting, false, std::nullopt},
        {StateCase::requireSession, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        // Storing the opposite first makes a single click end at the wanted value: for connected,
        // false is stored, the click stores true, and the reported event ends in "on".
        defaults->set(!c.on, DefaultsKeys::superKillSwitchEnabled().keyPath);
        manager->setState(c.state, std::nullopt);
        settle();
        auto& pane = open();
        ASSERT_TRUE(pane.switchCell->switchOrCheckbox->isEnabled());
        EXPECT_FALSE(pane.oldOSNote->isVisible());
        pane.switchCell->switchOrCheckbox->click();
        settle();
        EXPECT_EQ(storedSwitch(), c.on);
        EXPECT_EQ(hits->hits, std::vector<std::string>{std::string("settings/internet_kill/") + (c.on ? "on" : "off")});
        const auto shown = alerts();
        // An assertion that ends the test is needed here, since front() on an empty list below
        // would be undefined.
        ASSERT_EQ(shown.size(), c.alert ? 1U : 0U);
        if (!c.alert) continue;
        // On the pane's own window, whatever window came last.
        EXPECT_EQ(shown.front()->parentWidget()->window(), window.get());
        EXPECT_EQ(shown.front()->windowModality(), Qt::WindowModal);
        EXPECT_EQ(shown.front()->text().toStdString(), strings::settingsSuperKillSwitchAlertTitle());
        EXPECT_EQ(shown.front()->informativeText().toStdString(), *c.alert);
        EXPECT_EQ(shown.front()->icon(), QMessageBox::Critical);
        // The alert is removed so that the next case counts its own alerts from zero.
        delete shown.front();
    }
}

}  // namespace
}  // namespace zelk::app::testing
