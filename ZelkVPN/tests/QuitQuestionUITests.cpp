// The quit question of the launched application on a display, with the main queue
// on Qt's event loop as in the product: while the question is open, a state change
// and the connect time-out still reach the toolbar and the tray; its text names the
// application once; answering "no" keeps the application running.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ZelkAppCore/connection/ConnectionTimeoutObserver.h"
#include "ZelkVPN/app/AppDelegate.h"
#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/base/SharedServices.h"
#include "ZelkVPN/mainwindow/menubar/MenuBarHelper.h"
#include "ZelkVPN/mainwindow/menubar/MenuBarPopoverViewController.h"
#include "ZelkVPN/mainwindow/toolbar/ToolbarStatusView.h"
#include "ZelkVPN/mainwindow/window/SplitViewStackConfigurator.h"
#include "platform/bundle/Bundle.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/qt/MainQueuePump.h"
#include "platform/keychain/tests/KeychainTestSupport.h"
#include "platform/workspace/LogindWorkspace.h"
#include "tests/fixtures/CoreConnectFixture.h"
#include "tests/service/AccountRoutes.h"
#include "tests/service/FakeService.h"
#include "tests/support/QtTestEnvironment.h"
#include "tests/support/TestSupport.h"

namespace zelk::app {
namespace {

using State = core::AppStateManagerConstants::AppState;
using namespace std::chrono_literals;

/// Steps run one after another from a timer, inside whichever event loop runs
/// (the quit question's own, once it shows). Each waits until its condition holds,
/// then acts; a step that waits too long is given up and `giveUp` runs, so that
/// the question is always answered. The steps never run the main queue themselves.
class Script final : public QObject {
public:
    struct Step {
        std::string name;
        std::function<bool()> ready;
        std::function<void()> then;
    };

    Script(std::vector<Step> steps, std::function<void()> giveUp)
        : steps_(std::move(steps)), giveUp_(std::move(giveUp)) {
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
    }
    void start() {
        stepStarted_ = std::chrono::steady_clock::now();
        timer_.start(20);
    }
    bool ended() const { return !timer_.isActive(); }

    std::vector<std::string> reached;
    std::optional<std::string> gaveUpAt;

private:
    void tick() {
        if (next_ >= steps_.size()) return timer_.stop();
        const auto& step = steps_[next_];
        if (!step.ready()) {
            // A bound on the wait, not a measure: a fault shows as the step it stopped at.
            if (std::chrono::steady_clock::now() - stepStarted_ < 30s) return;
            gaveUpAt = step.name;
            timer_.stop();
            giveUp_();
            return;
        }
        ++next_;
        stepStarted_ = std::chrono::steady_clock::now();
        reached.push_back(step.name);
        if (step.then) step.then();
    }

    std::vector<Step> steps_;
    std::function<void()> giveUp_;
    QTimer timer_;
    std::size_t next_ = 0;
    std::chrono::steady_clock::time_point stepStarted_;
};

/// The address the service sees while connected.
constexpr const char* kAddress = "203.0.113.7";

/// The quit question on screen, if any.
QMessageBox* shownQuitQuestion() {
    for (auto* window : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(window); box && box->isVisible()) return box;
    }
    return nullptr;
}

QString labelText(const QWidget& root, const char* name) {
    const auto* label = root.findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text() : QString();
}

/// The launched application: its bundle over the build's resources, settings of a
/// user past the first-run screens who keeps both the window and the tray icon,
/// the fake service, and a file keychain.
class QuitQuestionTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Bundle::setMain(platform::Bundle::make({.identifier = applicationBundleIdentifier,
                                                          .name = std::string(applicationName),
                                                          .shortVersion = std::string("2.2.2"),
                                                          .resourceDirectory = ZELK_TEST_APP_RESOURCES}));
        zelk::testing::CoreConnectFixture::pinFakeService(directory.path() / "resources");
        tests::FakeService::shared().setRoutes(
            {tests::account::get("/configs/dns/sentrel.json", {{"servers", {"192.0.2.53"}}}),
             // The server list falls due once connected: its requests are answered, so none is
             // left waiting for a retry on the test's clock when the test ends.
             tests::account::get("/v1/servers/count", {{"count", 0}}),
             tests::account::get("/v1/servers", nlohmann::json::array()),
             tests::Route{.method = "POST", .path = "/v1/talpa/events", .json = nlohmann::json::object()},
             tests::account::get("/v1/helpers/ips/insights", {{"ip", kAddress},
                                                              {"isp", "Example"},
                                                              {"protected", true},
                                                              {"country", "Austria"},
                                                              {"country_code", "AT"},
                                                              {"city", "Vienna"},
                                                              {"latitude", 48.2},
                                                              {"longitude", 16.37}})});
        defaults = std::make_shared<platform::UserDefaults>(applicationBundleIdentifier, directory.path() / "config");
        for (const auto& key : {DefaultsKeys::didShowPresetsIntro(), DefaultsKeys::didShowMFAOnboarding(),
                                DefaultsKeys::appDataCollectionAccepted()}) {
            defaults->set(true, key.keyPath);
        }
        defaults->set(static_cast<std::int64_t>(DefaultsKeys::AppIconButton::both), DefaultsKeys::appIcon().keyPath);
        platform::UserDefaults::setStandard(defaults);
    }

    testsupport::TemporaryDirectory directory{"zelkvpn-quit-question"};
    platform::UserDefaults::Ptr defaults;
    // Before any service: the connect time-out runs on it.
    platform::ScopedVirtualClock clock;
};

TEST_F(QuitQuestionTest, StateAndTimeOutReachTheToolbarAndTheTrayWhileItIsOpen) {
    // Like the application's own, the services and the delegate are never released.
    auto* services = new SharedServices(
        SharedServices::Options{.keychainBackend = platform::testing::makeTestBackend(
                                    platform::KeychainBackendKind::file, directory.path() / "keychain")});
    int quits = 0;
    AppDelegate::Options options;
    options.services = services;
    options.quit = [&] { ++quits; };
    options.checkAppLocation = [] {};
    options.eventsMFAService = [](std::function<void(bool)>) {};
    options.container.workspace = platform::LogindWorkspace::make(QDBusConnection(QStringLiteral("zelkvpn-no-bus")));
    auto* delegate = new AppDelegate(std::move(options));
    delegate->applicationDidFinishLaunching();

    const auto& stateManager = services->appStateManager();
    QWidget& window = delegate->appCoordinator().window();
    const auto tray = delegate->appCoordinator().splitViewConfigurator()->menuBarHelper();
    QWidget* panel = delegate->appCoordinator().splitViewConfigurator()->menuBarViewController();
    ASSERT_NE(panel, nullptr);
    const auto toolbarWord = [&] { return labelText(window, "connectionStatusLabel").toStdString(); };
    const auto toolbarLine = [&] { return labelText(window, "connectionInfoServerLabel").toStdString(); };
    const auto trayWord = [&] { return labelText(*panel, "statusLabel").toStdString(); };
    const auto trayShowsConnected = [&] { return tray->statusImageName() == MenuBarHelper::connectedImageName; };

    // Connected, before the question: the windows show it, with the address the service answered
    // (so that no request is under way when the test ends).
    stateManager->setState(State::Case::connected, std::nullopt);
    ASSERT_TRUE(testsupport::runQtEventsUntil(
        [&] {
            return window.isVisible() && toolbarWord() == strings::protected_() && trayShowsConnected() &&
                   labelText(window, "connectionInfoIpLabel") == kAddress &&
                   labelText(*panel, "titleLabel").contains(kAddress);
        },
        30s))
        << toolbarWord() << " / " << tray->statusImageName().toStdString() << " / "
        << labelText(window, "connectionInfoIpLabel").toStdString();

    std::string questionText;
    const std::string errorWord = QString::fromStdString(strings::error()).toUpper().toStdString();
    const auto answerNo = [] {
        if (auto* question = shownQuitQuestion()) {
            for (auto* button : question->buttons()) {
                if (button->text().toStdString() == strings::no()) button->click();
            }
        }
    };
    Script script(
        {{"the question shows", [] { return shownQuitQuestion() != nullptr; },
          [&] {
              questionText = shownQuitQuestion()->informativeText().toStdString();
              // The tunnel reconnects, reported from another thread as the back end does.
              std::thread([&] { stateManager->setState(State::Case::connecting, std::nullopt); }).join();
          }},
         {"connecting reaches the toolbar and the tray",
          [&] {
              return toolbarLine() == strings::findingBestServer() && !trayShowsConnected() &&
                     trayWord() == localizedString("connecting");
          },
          [&] {
              clock->advance(std::chrono::seconds(static_cast<int>(core::ConnectionTimeoutObserver::timeoutInterval)));
          }},
         {"the time-out reaches the toolbar and the tray",
          [&] {
              return toolbarWord() == errorWord && toolbarLine() == strings::cantEstablishConnection() &&
                     trayWord() == errorWord;
          },
          {}},
         // For the picture: the toolbar's texts have faded in, and a round of events has painted them.
         {"the toolbar has faded in",
          [&] {
              const auto shown = [&](const char* name) {
                  const auto* label = window.findChild<QLabel*>(QString::fromLatin1(name));
                  return label && ToolbarStatusView::alpha(label) >= 1.0;
              };
              return shown("connectionStatusLabel") && shown("connectionInfoServerLabel");
          },
          {}},
         {"the screen is taken", [] { return true; },
          [&] {
              if (const char* output = std::getenv("ZELK_SCREENSHOT_DIR")) {
                  QDir().mkpath(output);
                  const QString path = QDir(output).filePath("quit-question.png");
                  EXPECT_TRUE(QGuiApplication::primaryScreen()->grabWindow(0).save(path)) << path.toStdString();
              }
              answerNo();
          }}},
        answerNo);
    script.start();

    delegate->terminate();
    ASSERT_TRUE(testsupport::runQtEventsUntil(
        [&] { return script.ended() && !delegate->isTerminatePending() && !shownQuitQuestion(); }, 120s));

    EXPECT_FALSE(script.gaveUpAt) << "stopped at: " << script.gaveUpAt.value_or("");
    EXPECT_EQ(script.reached.size(), 5u);
    EXPECT_EQ(questionText, "Are you sure you want to quit ZelkVPN?");
    // "No": the application keeps running, in the state the time-out left.
    EXPECT_EQ(quits, 0);
    EXPECT_FALSE(delegate->willTerminate());
    EXPECT_EQ(stateManager->appState().description(), State::error(core::AppCoreError::timeout()).description());
    EXPECT_EQ(toolbarWord(), errorWord);
}

}  // namespace
}  // namespace zelk::app

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    zelk::platform::MainQueuePump pump;
    ::testing::InitGoogleTest(&argc, argv);
    // The tray picks the desktop's StatusNotifierWatcher once, at its first icon: it must be there.
    const bool watcher = zelk::testsupport::runQtEventsUntil([] {
        const auto reply = QDBusConnection::sessionBus().interface()->isServiceRegistered(
            QStringLiteral("org.kde.StatusNotifierWatcher"));
        return reply.isValid() && reply.value();
    });
    if (!watcher) {
        std::fprintf(stderr, "no StatusNotifierWatcher on the session bus\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
