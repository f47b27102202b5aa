// Shows the preferences window on its account tab over a real store and session and saves,
// as PNGs: signed out (the prompt), signed in with multi-factor authentication on, the
// status being fetched, and a sign-out running:
//   zelkvpn-account-pane-gallery OUTPUT-DIRECTORY
// Exits 1 when the window did not show or a state's rows are not drawn as expected.
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QWindow>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ZelkAppCore/api/UserAuthDataProvider.h"
#include "ZelkVPN/account/RequireSessionCell.h"
#include "ZelkVPN/app/Router.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/preferences/PreferencesAccountController.h"
#include "ZelkVPN/preferences/PreferencesController.h"
#include "ZelkVPN/tests/GallerySupport.h"
#include "ZelkVPN/tests/SignInTestSupport.h"
#include "ZelkVPN/tests/StoreGallerySupport.h"
#include "ZelkVPN/uikit/Cells.h"
#include "tests/support/ScreenInk.h"
#include "tests/support/TestSupport.h"

using namespace zelk;
using namespace zelk::app;

namespace {

/// Refreshes answer "enabled", or wait while `hold` is set.
class GalleryMFAService final : public MFAServiceProviding {
public:
    bool isMFAAvailable() const override { return true; }
    void refreshStatus(std::function<void()> completion) override {
        if (hold) {
            held.push_back(std::move(completion));
            return;
        }
        MFAStatusService().update(core::MFAStatus::StatusType::enabled, this, completion);
    }
    // Answers at once with no URL, so nothing here leads out to a browser.
    void makeMFAURL(const std::string&, bool, URLCompletion completion) override { completion(std::nullopt); }
    void release() {
        // Cleared before the completions run, so a refresh started by one of them is answered at
        // once instead of being held again.
        hold = false;
        // The list is moved out first: a completion that changed `held` would otherwise disturb
        // the loop over it.
        auto pending = std::exchange(held, {});
        for (auto& completion : pending)
            MFAStatusService().update(core::MFAStatus::StatusType::enabled, this, completion);
    }
    bool hold = false;
    std::vector<std::function<void()>> held;
};

/// A disconnect that ends when the gallery says.
class HeldDisconnect final : public ConnectionControlling {
public:
    void quickConnect() override {}
    // Storing the completion instead of calling it leaves the sign-out in progress, long enough to
    // be drawn and saved. A second call would replace the first completion.
    void disconnect(bool, Prompt, Completion completion) override { pending = std::move(completion); }
    void resumeVPN(xpc::AppTunnelMessage::ResumeType) override {}
    void connectToResolvedTargetOnMainQueue(std::weak_ptr<const void>) override {}
    void disconnectAfterRuleEvaluation() override {}
    Completion pending;
};

/// Saves the window; true when it is on screen with `rows` rows and ink in the pane.
bool save(QWidget& window, PreferencesAccountController& pane, const QDir& directory, const QString& name, int rows,
          const std::function<bool()>& check) {
    // Gives the layout and the drawing time to catch up with the change made just before the call.
    gallery::settle(300);
    // The handle is null until the native window has been created.
    const bool exposed = window.windowHandle() && window.windowHandle()->isExposed();
    const QImage image = window.grab().toImage();
    // Written before the verdict, so a state that fails leaves its picture too.
    image.save(directory.filePath(name + ".png"));
    const int ink = testsupport::darkPixelsIn(image, testsupport::areaIn(&window, &pane, image));
    // The order matters: check() runs last, and only when the row count is right, because the
    // callers' checks look up rows by position. The ink has to exceed 300 dark pixels: 300 fails,
    // 301 passes.
    const bool ok = exposed && pane.tableView->numberOfRows() == rows && ink > 300 && check();
    std::printf("%s %s: %d rows, ink %d\n", ok ? "ok" : "FAILED", qPrintable(name), pane.tableView->numberOfRows(),
                ink);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const auto output = gallery::outputDirectory(argc, argv);
    // A code of its own, apart from the 1 that stands for a state drawn wrongly.
    if (!output) return 2;
    const QDir& directory = *output;
    gallery::StoreGallery setUp(argc, argv, "zelk-account-gallery");
    DefaultsKeys::registerDefaults();
    auto db = setUp.db;
    // Built on the same store that open() writes to, so saving or removing a user there decides
    // what the session has to work with.
    auto session = core::UserSession::make(nullptr, nullptr, db, std::make_shared<core::UserAuthDataProvider>(db));
    auto control = std::make_shared<HeldDisconnect>();
    auto mfa = std::make_shared<GalleryMFAService>();
    auto auth = ZelkAuthService::make({.api = std::make_shared<app::testing::HeldAPI>()});
    Router::setServices({.eventHandlers = [] { return std::vector<AnalyticsTrackable::Ptr>{}; },
                         .userSession = [session] { return session; }});
    // The factory captures by copy. Each call builds a new set of services around the same
    // session, disconnect control and MFA service, which is how the steps below can steer an open
    // window through `control` and `mfa`.
    PreferencesAccountServices::setStandard([=] {
        PreferencesAccountServices services;
        services.userSessionHelper = std::make_shared<UserSessionHelper>(session, nullptr, control);
        services.zelkAuthService = auth;
        services.mfaService = mfa;
        services.mfaStatusService = std::make_shared<MFAStatusService>();
        return services;
    });

    bool ok = true;
    auto open = [&](bool signedIn) {
        // Starts each scene from an empty store, whatever the scene before left behind. The user
        // is saved before the window is made, so the pane is built with the account already there.
        db->removeUser();
        if (signedIn) {
            core::ZelkUser user{std::vector<core::UserService>{}};
            user.id = 1;
            user.username = "ann.example";
            db->saveUser(user);
        }
        auto window = ChildWindow::make<PreferencesWindow>(
            Router::makePreferencesController(PreferencesToolbarItem{PreferencesToolbarItem::Tab::account}));
        window->present();
        window->activateWindow();
        // Waits up to 5 s and does not look at the outcome; save() tests the exposure again and
        // fails the state if the window never appeared.
        gallery::settleUntil([&] { return window->windowHandle() && window->windowHandle()->isExposed(); }, 5000);
        return window;
    };
    auto paneOf = [](QWidget& window) -> PreferencesAccountController* {
        const auto panes = testsupport::widgetsOfType<PreferencesAccountController>(&window);
        return panes.empty() ? nullptr : panes.front();
    };

    // Signed out: the prompt with its two buttons.
    {
        auto window = open(false);
        auto* pane = paneOf(*window);
        if (!pane) return 1;
        // `&=` on the left of the call means save() runs even after an earlier failure, so one bad
        // state does not keep the others from being saved.
        ok &= save(*window, *pane, directory, "account-signed-out", 3, [&] {
            auto* prompt = dynamic_cast<RequireSessionCell*>(pane->tableView->viewAtRow(0));
            return prompt && prompt->loginButton->isEnabled() && prompt->signupButton->isVisible();
        });
        window->close();
        gallery::settle(100);
    }
    // Signed in, MFA on; then the status being fetched; then a sign-out running.
    {
        auto window = open(true);
        auto* pane = paneOf(*window);
        if (!pane) return 1;
        // Looked up afresh at each use instead of kept, since the table may have replaced its
        // views between two states. Gives null when row 2 is missing or of another kind.
        auto mfaRow = [&] { return dynamic_cast<InfoCell*>(pane->tableView->viewAtRow(2)); };
        ok &= save(*window, *pane, directory, "account-signed-in-mfa-on", 5, [&] {
            auto* row = mfaRow();
            return row && row->subtitleLabel->attributedText().string().toStdString() == localizedString("on") &&
                   row->button->isVisible();
        });
        // Has to be set before the refresh; otherwise the service would answer at once and there
        // would be no waiting state to save.
        mfa->hold = true;
        pane->viewModel->refreshMFAStatus();
        ok &= save(*window, *pane, directory, "account-refreshing", 5, [&] {
            auto* row = mfaRow();
            // While the status is being fetched, the progress indicator stands in for the button.
            return row && row->progressIndicator->isVisible() && !row->button->isVisible();
        });
        // Ends the fetch first, so the next picture shows a sign-out alone and not one on top of a
        // running refresh.
        mfa->release();
        // Starts the sign-out, which HeldDisconnect then keeps open. If the row is not found
        // nothing is clicked, and the check that follows fails.
        if (auto* account = dynamic_cast<InfoCell*>(pane->tableView->viewAtRow(0))) account->button->clickAction();
        ok &= save(*window, *pane, directory, "account-signing-out", 5, [&] {
            auto* account = dynamic_cast<InfoCell*>(pane->tableView->viewAtRow(0));
            auto* row = mfaRow();
            return account && row && !account->button->isEnabled() && !row->button->isEnabled();
        });
        // Lets the held disconnect finish so that the sign-out can complete. Calling an empty
        // function would throw, hence the test; in that case the row count below shows the
        // failure.
        if (control->pending) control->pending();
        // Needs no check of its own: the drop from 5 rows to the 3 of the signed-out prompt is the
        // evidence.
        ok &= save(*window, *pane, directory, "account-signed-out-after-sign-out", 3, [] { return true; });
        window->close();
        gallery::settle(100);
    }
    // The factory and the router's services hold shared references to the session and the helpers;
    // both are dropped here, before the locals of main() are destroyed.
    PreferencesAccountServices::setStandard(nullptr);
    Router::setServices({});
    return ok ? 0 : 1;
}
