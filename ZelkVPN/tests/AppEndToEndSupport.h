#pragma once

// The running application against the fake service, for the end-to-end tests that a
// script starts inside a private home, session bus and Xvfb: its resources staged with
// the service's root pinned, its start and end, its windows, screen and log files.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ZelkAppCore/api/PembleApple.h"
#include "platform/process/Process.h"
#include "tests/service/FakeService.h"
#include "tests/support/TestSupport.h"

extern char** environ;

namespace zelk::app::endtoend {

inline std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

/// Runs a program to its end; its standard output.
inline std::string run(const std::vector<std::string>& arguments, std::vector<std::string> environment = {}) {
    if (environment.empty()) {
        for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
    }
    auto process = platform::Process::spawn({.arguments = arguments,
                                             .environment = std::move(environment),
                                             .output = platform::Stream::pipe(),
                                             .error = platform::Stream::pipe()});
    return process.communicate(std::chrono::seconds(30)).output;
}

inline bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> found;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        if (!line.empty()) found.push_back(line);
    }
    return found;
}

inline std::size_t count(const std::string& text, const std::string& what) {
    std::size_t found = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++found;
    return found;
}

/// The lines that hold `what`.
inline std::string grep(const std::string& text, const std::string& what) {
    std::string found;
    for (const auto& line : lines(text)) {
        if (line.find(what) != std::string::npos) found += line + "\n";
    }
    return found;
}

/// What the fake service was asked, one "METHOD path status" line each.
inline std::string requestPaths() {
    std::string paths;
    for (const auto& request : tests::FakeService::shared().requests()) {
        paths += request.method + " " + request.path + " " + std::to_string(request.status.value_or(0)) + "\n";
    }
    return paths;
}

/// The program of ZELK_E2E_PROGRAM started in this process's environment, with resources
/// under the work folder, the fake service's address and root, and the file keychain.
class ApplicationEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        program = variable("ZELK_E2E_PROGRAM");
        shots = variable("ZELK_E2E_SHOTS");
        if (program.empty() || variable("DISPLAY").empty()) GTEST_SKIP() << "run by its script";
    }
    void TearDown() override { stopApp(); }

    /// The staged resources of ZELK_RESOURCE_DIR, linked but for the files named in
    /// `except`, with the fake service's root pinned for the core; the application's folder.
    std::filesystem::path stageResources(const std::set<std::string>& except = {}) {
        namespace fs = std::filesystem;
        const fs::path staged = fs::path(variable("ZELK_RESOURCE_DIR")) / "com.zelkvpn.osx";
        const fs::path appResources = work.path() / "resources" / "com.zelkvpn.osx";
        fs::create_directories(appResources);
        for (const auto& entry : fs::directory_iterator(staged)) {
            if (except.count(entry.path().filename().string())) continue;
            fs::create_symlink(entry.path(), appResources / entry.path().filename());
        }
        const fs::path core = work.path() / "resources" / "com.zelkvpn.ZelkAppCore";
        fs::create_directories(core);
        for (const char* name : {"CH_Root_Zelk.crt", "ZelkVPNAPI.crt"}) {
            fs::copy_file(tests::FakeService::shared().rootCertificateDER(), core / name);
        }
        return appResources;
    }

    std::vector<std::string> environment() const {
        std::vector<std::string> entries;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            if (text.rfind("ZELK_RESOURCE_DIR=", 0) == 0 || text.rfind("ZELK_KEYCHAIN", 0) == 0) continue;
            entries.push_back(text);
        }
        const auto& service = tests::FakeService::shared();
        entries.push_back("ZELK_RESOURCE_DIR=" + (work.path() / "resources").string());
        entries.push_back("ZELK_HTTP_CONNECT_TO=" + service.connectTo());
        entries.push_back("ZELK_HTTP_CA_FILE=" + service.rootCertificate().string());
        entries.push_back(std::string(core::PembleApple::environmentVariable) +
                          "=URL:" + tests::FakeService::testDomain);
        // Without a backend named, the keychain is the session's choice, as for any start of the application.
        if (!keychainBackend.empty()) entries.push_back("ZELK_KEYCHAIN_BACKEND=" + keychainBackend);
        return entries;
    }

    void startApp() {
        // What the application writes goes to a file of the test's, shown when it fails.
        appOutput = work.path() / ("app-" + std::to_string(++starts) + ".out");
        const int output = ::open(appOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        app.emplace(platform::Process::spawn({.arguments = {program},
                                              .environment = environment(),
                                              .output = platform::Stream::descriptor(output),
                                              .error = platform::Stream::sameAsOutput()}));
        ::close(output);
        // A loaded machine starts the sanitizer build slowly; a process that ended is reported at once.
        ASSERT_TRUE(
            waitFor([&] { return !mainWindow().empty() || app->waitFor(std::chrono::milliseconds(0)).has_value(); },
                    std::chrono::seconds(180)));
        ASSERT_FALSE(mainWindow().empty()) << "no main window:\n" << testsupport::readFile(appOutput);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    void stopApp() {
        if (!app) return;
        app->terminate(std::chrono::seconds(10));
        app.reset();
    }

    std::string mainWindow() const {
        const auto found = lines(run({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^ZelkVPN$"}));
        return found.empty() ? "" : found.front();
    }
    std::vector<std::string> windows() const {
        return lines(run({"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(app->pid()), ""}));
    }
    void screenshot(const std::string& name) const {
        std::filesystem::create_directories(shots);
        run({"/usr/bin/import", "-silent", "-window", "root", "png:" + (std::filesystem::path(shots) / name).string()});
    }

    /// The application's log files, all of them.
    std::string appLog() const {
        namespace fs = std::filesystem;
        std::string text;
        const fs::path cache = variable("XDG_CACHE_HOME");
        if (!fs::exists(cache)) return text;
        for (const auto& entry : fs::recursive_directory_iterator(cache)) {
            if (entry.is_regular_file() && entry.path().string().find("Logs") != std::string::npos)
                text += testsupport::readFile(entry.path());
        }
        return text;
    }

    std::string program;
    std::string shots;
    testsupport::TemporaryDirectory work{"zelk-app-e2e"};
    std::optional<platform::Process> app;
    std::filesystem::path appOutput;
    int starts = 0;
    std::string keychainBackend = "file";
};

}  // namespace zelk::app::endtoend
