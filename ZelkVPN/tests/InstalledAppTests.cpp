// The installed application as a user starts it: this build installed (cmake --install)
// into a prefix of the test's, with the service's settings (the fake service's root
// pinned, its domain); started from a fresh home without ZELK_RESOURCE_DIR by
// scripts/run-app's session maker (run-on-display: a private Xvfb, a session bus of its
// own with an unlocked keyring), and in a plain private session whose keyring starts
// but cannot keep anything. Each start is ended once what it had to do at start is seen.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/Process.h"
#include "tests/service/AccountRoutes.h"
#include "tests/service/FakeService.h"
#include "tests/support/TestSupport.h"

namespace zelk::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tests::FakeService;

/// The application's log files' text, and how often a line holds `what`.
std::string logText(const fs::path& home) {
    std::string text;
    const fs::path logs = home / "cache" / "com.zelkvpn.osx" / "Logs";
    if (!fs::exists(logs)) return text;
    for (const auto& entry : fs::recursive_directory_iterator(logs)) {
        if (entry.is_regular_file()) text += testsupport::readFile(entry.path());
    }
    return text;
}
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t found = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++found;
    return found;
}

class InstalledApp : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The service's settings, as an operator gives them at install time.
        auto& service = FakeService::shared();
        const fs::path settings = folder_->path() / "settings";
        fs::create_directories(settings);
        fs::copy_file(service.rootCertificateDER(), settings / "CH_Root_Zelk.crt");
        testsupport::writeFile(settings / "apiDomain.txt", std::string("URL:") + FakeService::testDomain + "\n");
        const auto result = platform::run(
            {.arguments = {ZELK_TEST_CMAKE, "--install", ZELK_TEST_BUILD_DIR, "--prefix", prefix().string()},
             .environment = {"HOME=" + folder_->path().string(), "ZELK_SERVICE_SETTINGS_DIR=" + settings.string()},
             .output = platform::Stream::pipe(),
             .error = platform::Stream::sameAsOutput()},
            300s);
        installed_ = result.exitCode() == 0;
        if (!installed_) installLog_ = result.output;
    }

    void SetUp() override {
        ASSERT_TRUE(installed_) << installLog_;
        FakeService::shared().setRoutes(
            {tests::account::get("/v1/helpers/ips/insights", tests::account::insights(48.21, 16.37, "AT"))});
        FakeService::shared().clearLog();
    }

    static fs::path prefix() { return folder_->path() / "prefix"; }
    fs::path data() const { return home_.path() / "data"; }

    /// The environment of a user's start: the home's folders, the fake service reached
    /// for every host, no resource folder and no keychain setting.
    std::vector<std::string> environment() const {
        const auto& service = FakeService::shared();
        std::vector<std::string> entries{
            "HOME=" + home_.path().string(),
            "XDG_CONFIG_HOME=" + (home_ / "config").string(),
            "XDG_DATA_HOME=" + data().string(),
            "XDG_CACHE_HOME=" + (home_ / "cache").string(),
            "ZELK_HTTP_CONNECT_TO=" + service.connectTo(),
            "ZELK_HTTP_CA_FILE=" + service.rootCertificate().string(),
            "ZELK_APPLICATIONS_DIR=" + (prefix() / "bin").string(),
            // Memory errors end the application; what it holds at its end is not checked here.
            "ASAN_OPTIONS=detect_leaks=0",
        };
        if (const char* ubsan = std::getenv("UBSAN_OPTIONS")) entries.push_back(std::string("UBSAN_OPTIONS=") + ubsan);
        return entries;
    }

    /// Starts the installed program through run-on-display (inside `around`, when given,
    /// such as dbus-run-session), waits (bounded) until `ready` holds, then lets
    /// run-on-display take its screenshot and end it. Answers whether all of that went well.
    bool start(const std::string& name, const std::function<bool()>& ready, std::vector<std::string> around = {}) {
        const fs::path flag = home_ / ("ready-" + name);
        const fs::path output = home_ / (name + ".out");
        std::vector<std::string> arguments = std::move(around);
        arguments.insert(
            arguments.end(),
            {ZELK_TEST_RUN_ON_DISPLAY, "--screenshot",
             (fs::path(ZELK_TEST_BUILD_DIR) / "ui-screenshots" / "installed-app" / (name + ".png")).string(),
             (prefix() / "bin" / "ZelkVPN").string()});
        auto env = environment();
        // After the window's first paint, run-on-display waits for the test's word.
        env.push_back("ZELK_BEFORE_SCREENSHOT=for i in $(seq 1200); do [ -e '" + flag.string() +
                      "' ] && exit 0; sleep 0.1; done; exit 1");
        const int log = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        auto process = platform::Process::spawn({.arguments = arguments,
                                                 .environment = env,
                                                 .output = platform::Stream::descriptor(log),
                                                 .error = platform::Stream::descriptor(log)});
        ::close(log);
        std::optional<platform::ExitStatus> ended;
        bool seen = false;
        testsupport::eventually([&] { return (seen = ready()) || (ended = process.waitFor(0ms)).has_value(); }, 120s);
        if (seen) testsupport::writeFile(flag, "");
        if (!ended) ended = process.waitFor(60s);
        if (!ended) process.terminate(5s);
        const bool ok = seen && ended && *ended == platform::ExitStatus{};
        if (!ok) {
            ADD_FAILURE() << name << ": " << (seen ? "run-on-display failed" : "not ready") << "\n"
                          << testsupport::readFile(output) << "\napplication log:\n"
                          << logText(home_.path());
        }
        return ok;
    }

    /// Whether the fake service answered a request of the application's API client,
    /// which reaches the service only through the pinned certificates.
    static bool pinnedRequestServed() { return !FakeService::shared().requests("/v1/helpers/ips/insights").empty(); }

    std::string log() const { return logText(home_.path()); }

    static inline std::optional<testsupport::TemporaryDirectory> folder_{std::in_place, "zelk-installed-app"};
    static inline bool installed_ = false;
    static inline std::string installLog_;
    testsupport::TemporaryDirectory home_{"zelk-installed-home"};
};

TEST_F(InstalledApp, FindsItsResourcesAndKeepsItsSecretsInTheKeyringOfRunAppsSession) {
    const fs::path templates = data() / "com.zelkvpn.osx" / "Templates" / "1.0.0";
    ASSERT_TRUE(start("first", [&] {
        return fs::exists(templates / "config_template.xslt") && pinnedRequestServed() &&
               count(log(), "Database key: ") > 0;
    }));
    const std::string first = log();
    EXPECT_EQ(count(first, "Failed to get bundled"), 0u) << first;
    EXPECT_EQ(count(first, "Parsing sentrel servers error"), 0u) << first;
    EXPECT_EQ(count(first, "Failed to verify host"), 0u) << first;
    // The keychain of the session made for the application: the store's key is kept there.
    EXPECT_EQ(count(first, "Keychain: secret-service (the Secret Service keeps items)"), 1u) << first;
    EXPECT_EQ(count(first, "Database key: made a new key and stored it in the keychain"), 1u) << first;
    EXPECT_TRUE(fs::exists(data() / "keyrings" / "login.keyring"));
    EXPECT_FALSE(fs::exists(data() / "zelkvpn" / "keychain")) << "no file keychain";

    // Started again in a new session of its own: the keyring opens with the home's
    // password and gives the store's key back; the templates are there already.
    FakeService::shared().clearLog();
    ASSERT_TRUE(start("again", [&] { return pinnedRequestServed() && count(log(), "Keychain: ") == 2; }));
    const std::string both = log();
    EXPECT_EQ(count(both, "Keychain: secret-service (the Secret Service holds the user's items)"), 1u) << both;
    EXPECT_EQ(count(both, "Database key: "), 1u) << "the key is read back, not made again:\n" << both;
    EXPECT_EQ(count(both, "Failed to get bundled"), 0u);
    EXPECT_LE(count(both, "Error parsing templates folder"), 1u) << "only a first start finds no templates folder";
}

// The session's keyring starts on demand but has no collection to keep items in, as a
// plain private session has: the application keeps its secrets in its file keychain.
TEST_F(InstalledApp, KeepsItsSecretsInTheFileKeychainWhereTheSecretServiceCannotKeepThem) {
    const std::vector<std::string> plainSession{"/usr/bin/dbus-run-session", "--"};
    ASSERT_TRUE(start(
        "file-keychain", [&] { return count(log(), "Database key: ") > 0; }, plainSession));
    const std::string first = log();
    EXPECT_EQ(count(first, "Keychain: file (the Secret Service cannot keep items: "), 1u) << first;
    EXPECT_EQ(count(first, "Database key: made a new key and stored it in the keychain"), 1u) << first;
    EXPECT_EQ(count(first, "cannot be stored in the keychain"), 0u) << first;
    EXPECT_TRUE(fs::exists(data() / "zelkvpn" / "keychain" / "items.zkc"));

    ASSERT_TRUE(start(
        "file-keychain-again", [&] { return count(log(), "Keychain: ") == 2; }, plainSession));
    const std::string both = log();
    EXPECT_EQ(count(both, "Keychain: file (the file keychain holds the user's items)"), 1u) << both;
    EXPECT_EQ(count(both, "Database key: "), 1u) << "the key is read back, not made again:\n" << both;
}

}  // namespace
}  // namespace zelk::app
