// The browser sign-in of the running application, as a user meets it: the toolbar's
// "Log in" opens the service's page in a test browser (the https handler of the test's
// own XDG tree), which fetches it with the test CA, follows the redirect and hands the
// return link to xdg-open; the application's second process passes it to the running
// instance, which signs in and subscribes the after-login topics on a real broker.
// Run by app-end-to-end.sh inside a private home, session bus and Xvfb.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ZelkAppCore/api/APIRequestConvertible.h"
#include "ZelkAppCore/database/DatabaseKeyProvider.h"
#include "ZelkKeychain/ZelkKeychain.h"
#include "ZelkVPN/tests/AppEndToEndSupport.h"
#include "platform/keychain/SecretServiceKeychainBackend.h"
#include "tests/fixtures/MosquittoBroker.h"
#include "tests/service/AccountRoutes.h"
#include "tests/service/FakeService.h"
#include "tests/service/NotificationRoutes.h"
#include "tests/support/TestSupport.h"

namespace zelk::app {
namespace {

namespace fs = std::filesystem;
namespace accounts = tests::account;
using namespace std::chrono_literals;
using platform::KeychainQuery;
using tests::FakeService;
using tests::MosquittoBroker;
using namespace endtoend;

constexpr const char* kUser = "e2e-mqtt-user";
constexpr const char* kPassword = "e2e-MQTT-secret";
constexpr const char* kTopic = "after-login-e2e";

class SignInEndToEnd : public endtoend::ApplicationEndToEnd {
protected:
    void SetUp() override {
        ApplicationEndToEnd::SetUp();
        if (IsSkipped()) return;
        keychainBackend.clear();
        auto& service = FakeService::shared();
        broker.emplace(MosquittoBroker::Options{
            .certificateChain = service.directory() / "pki" / "chain.pem",
            .privateKey = service.serverKey(),
            .users = {{kUser, kPassword}},
            .acl = "user " + std::string(kUser) + "\ntopic read #\ntopic write delivered\ntopic write ack\n"});
        auto routes = accounts::browserSignIn(FakeService::domainURL(), accounts::tokenPair("e2e-ACCESS", "e2e-RENEW"));
        routes.push_back(accounts::get("/v1/users/current", accounts::currentUser(42, "ann.example")));
        routes.push_back(accounts::get("/v1/users/services/credentials",
                                       accounts::serviceCredentials("svc-ann", "svc-PASSWORD", "svc-KEY")));
        routes.push_back(accounts::get(
            "/v1/users/services",
            nlohmann::json::array({{{"id", 9},
                                    {"expires_at", "2031-01-01 00:00:00"},
                                    {"service", {{"id", 90}, {"name", "VPN"}, {"identifier", "vpn"}}}}})));
        routes.push_back(accounts::get(accounts::alertsPath, accounts::accountAlerts({})));
        routes.push_back(
            tests::notifications::optIn(tests::notifications::brokerEndpoint(broker->port()), kUser, kPassword));
        service.setRoutes(routes);
        service.clearLog();
        makeResourceRoot();
        makeBrowser();
    }

    void TearDown() override {
        ApplicationEndToEnd::TearDown();
        broker.reset();
    }

    /// The application's resources with the service's root pinned for the core and the
    /// after-login topics in the remote configuration's defaults.
    void makeResourceRoot() {
        const fs::path staged = fs::path(variable("ZELK_RESOURCE_DIR")) / "com.zelkvpn.osx";
        const fs::path appResources = stageResources({"RemoteConfigDefaults.json"});
        auto defaults = nlohmann::json::parse(testsupport::readFile(staged / "RemoteConfigDefaults.json"));
        defaults["mqtt_topics"] =
            nlohmann::json{{"categories", {{{"actionType", "afterLogin"}, {"topics", {{{"title", kTopic}}}}}}}}.dump();
        testsupport::writeFile(appResources / "RemoteConfigDefaults.json", defaults.dump());
    }

    /// The test browser: logs the page, waits while `hold` exists, fetches the page with the
    /// test CA, logs the link it is sent to and hands it to xdg-open, then logs its status.
    void makeBrowser() {
        const auto& service = FakeService::shared();
        browserLog = work.path() / "browser.log";
        hold = work.path() / "hold";
        const fs::path browser = work.path() / "test-browser";
        testsupport::writeFile(browser,
                               "#!/bin/sh\n"
                               "echo \"page $1\" >> '" +
                                   browserLog.string() +
                                   "'\n"
                                   "while [ -e '" +
                                   hold.string() +
                                   "' ]; do sleep 0.1; done\n"
                                   "link=$(curl -sS --max-time 20 --cacert '" +
                                   service.rootCertificate().string() + "' --connect-to '" + service.connectTo() +
                                   "' -o /dev/null -D - \"$1\" | sed -n 's/^[Ll]ocation: *//p' | tr -d '\\r')\n"
                                   "echo \"link $link\" >> '" +
                                   browserLog.string() +
                                   "'\n"
                                   "xdg-open \"$link\"\n"
                                   "echo \"xdg-open $?\" >> '" +
                                   browserLog.string() + "'\n");
        fs::permissions(browser, fs::perms::owner_all);
        const fs::path applications = fs::path(variable("XDG_DATA_HOME")) / "applications";
        fs::create_directories(applications);
        testsupport::writeFile(applications / "zelk-test-browser.desktop",
                               "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + browser.string() +
                                   " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n");
        run({"/usr/bin/xdg-mime", "default", "zelk-test-browser.desktop", "x-scheme-handler/https"});
    }

    /// Presses the toolbar's "Log in": the item left of the blue "Sign up" at the window's
    /// right edge, in the toolbar row below the menu bar (the layout at scale 1 without theme).
    void pressLogIn() {
        const auto window = mainWindow();
        ASSERT_FALSE(window.empty());
        int width = 0;
        for (const auto& line : lines(run({"/usr/bin/xdotool", "getwindowgeometry", "--shell", window}))) {
            if (line.rfind("WIDTH=", 0) == 0) width = std::stoi(line.substr(6));
        }
        ASSERT_GT(width, 200);
        run({"/usr/bin/xdotool", "mousemove", "--window", window, std::to_string(width - 120), "45", "click", "1"});
    }

    std::string browser() const { return fs::exists(browserLog) ? testsupport::readFile(browserLog) : ""; }
    std::size_t tokenRequests() const { return FakeService::shared().requests("/v1/users/oauth/token").size(); }

    fs::path browserLog;
    fs::path hold;
    std::optional<MosquittoBroker> broker;
};

TEST_F(SignInEndToEnd, TheBrowsersReturnSignsTheInstanceInAndSurvivesARestart) {
    startApp();
    screenshot("sign-in-before.png");

    // The page opens; the browser is held there while the application quits and starts again.
    testsupport::writeFile(hold, "");
    pressLogIn();
    ASSERT_TRUE(waitFor([&] { return browser().find("page https://") != std::string::npos; })) << browser();
    stopApp();
    startApp();
    fs::remove(hold);

    ASSERT_TRUE(waitFor([&] { return browser().find("xdg-open ") != std::string::npos; })) << browser();
    EXPECT_NE(browser().find("link zelkvpn-sl://login?status=done&exchange_token="), std::string::npos) << browser();
    EXPECT_NE(browser().find("xdg-open 0"), std::string::npos) << "the second process exits 0: " << browser();
    ASSERT_TRUE(waitFor([&] { return count(appLog(), "ZelkAuth logged in.") == 1; })) << appLog();
    EXPECT_EQ(tokenRequests(), 1u);
    ASSERT_TRUE(waitFor([&] {
        return appLog().find("[MQTT] didSubscribeTopic to: [\"" + std::string(kTopic)) != std::string::npos;
    })) << grep(appLog(), "MQTT")
        << "\n"
        << requestPaths();
    std::this_thread::sleep_for(1s);
    screenshot("sign-in-after.png");

    // A second link, forged, changes nothing.
    run({"/usr/bin/xdg-open", "zelkvpn-sl://login?status=done&exchange_token=forged"});
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(tokenRequests(), 1u);
    EXPECT_EQ(count(appLog(), "ZelkAuth failed"), 0u);
    EXPECT_EQ(count(appLog(), "forged"), 0u) << "no return link is logged";
    EXPECT_EQ(count(appLog(), "exchange_token"), 0u);

    // The broker writes its log out when it ends: the after-login topic was subscribed.
    broker->stop();
    EXPECT_NE(broker->log().find("\t" + std::string(kTopic) + " (QoS"), std::string::npos) << broker->log();

    // Started again, it is still signed in: the store opens with the key kept in the
    // session's keyring, and the user's refresh carries the stored token.
    auto& service = FakeService::shared();
    service.clearLog();
    stopApp();
    startApp();
    const std::string authorization = core::authorizationHeaderField("e2e-ACCESS").value;
    EXPECT_TRUE(waitFor([&] {
        const auto sent = service.requests();
        return std::any_of(sent.begin(), sent.end(),
                           [&](const auto& request) { return request.header("authorization") == authorization; });
    })) << requestPaths();
    EXPECT_EQ(count(appLog(), "Database key: "), 1u)
        << "a key made once, then read back: " << grep(appLog(), "Database key");
    EXPECT_EQ(count(appLog(), "Keychain: secret-service"), 3u) << grep(appLog(), "Keychain");
    KeychainQuery storeKey{.itemClass = platform::ItemClass::genericPassword};
    storeKey.attributes.account = keychain::ZelkKeychain::account(
        keychain::KeychainType::password, core::DatabaseKeyProvider::service, core::DatabaseKeyProvider::userName);
    EXPECT_EQ(platform::SecretServiceKeychainBackend().copyMatching(storeKey, nullptr), platform::errSecSuccess);
    EXPECT_FALSE(fs::exists(fs::path(variable("XDG_DATA_HOME")) / "zelkvpn" / "keychain")) << "no file keychain";
}

}  // namespace
}  // namespace zelk::app
