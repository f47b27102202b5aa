// zelkvpn-demo-env: what the installed desktop application needs to make a real
// tunnel on this machine, set up for as long as it runs. Needs root.
//
//   zelkvpn-demo-env --home DIR --app-share DIR
//       Starts a local OpenVPN server in a network namespace, the local fake of
//       the service (serving that server, listed without a template version,
//       and a signed-in user's account), and the helper daemon in a client
//       namespace, supervised as the installed service is; puts the server's template in the installation's resources
//       as the default one ("1.0.0"), which the application copies; seeds the
//       application's store, keychain and settings under DIR (the user's home)
//       with that user and server. Then prints the application's environment
//       as NAME=value lines, the facts a caller checks as ZELK_DEMO_*=value
//       lines, and "ready". It takes everything down when its standard input
//       ends or at SIGINT, SIGTERM or SIGHUP, and exits 0 when all went away.
//       --app-share is the installation's share/zelkvpn folder.
//
//   zelkvpn-demo-env exec SERVICE-DIRECTORY PROGRAM [ARGUMENT...]
//       Runs PROGRAM in a mount namespace of its own in which the helper's
//       socket folder (ZELK_DEMO_SERVICE_DIRECTORY) lies where the application
//       looks for it, /run/zelkvpn. The real /run/zelkvpn is not changed.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ZelkAppCore/api/JSONCodable.h"
#include "ZelkAppCore/api/PembleApple.h"
#include "ZelkAppCore/api/UserAuthDataProvider.h"
#include "ZelkAppCore/connection/VPNConfigProvider.h"
#include "ZelkAppCore/servers/ServerDecodable.h"
#include "ZelkLogger/Logger.h"
#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/base/SharedServices.h"
#include "platform/bundle/Bundle.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/ipc/Service.h"
#include "platform/keychain/FileKeychainBackend.h"
#include "platform/servicemanagement/ServiceManagement.h"
#include "tests/fixtures/CoreConnectFixture.h"
#include "tests/fixtures/CoreTestParts.h"
#include "tests/fixtures/DirectHelperInstaller.h"
#include "tests/fixtures/EndSignals.h"
#include "tests/fixtures/NetnsOpenVpnServer.h"
#include "tests/service/AccountRoutes.h"
#include "tests/service/FakeService.h"
#include "tests/service/ServerRoutes.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zelk;
using nlohmann::json;
using Fixture = testing::CoreConnectFixture;

constexpr const char* kTool = "zelkvpn-demo-env";
constexpr std::int64_t kUserID = 4207;
constexpr const char* kUserName = "alice";
/// The help desk the contact form writes to: the fake service answers it.
constexpr const char* kHelpDeskHost = "help.zelk.test";

std::atomic<bool> ended{false};
/// The lines for the caller; what the framework prints goes to a log file.
FILE* output = stdout;

/// Sends standard output to `log` and keeps the original for `output`.
void keepOutputFor(const fs::path& log) {
    std::fflush(stdout);
    const int original = ::dup(STDOUT_FILENO);
    const int file = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (original >= 0 && file >= 0) {
        if (FILE* kept = ::fdopen(original, "w")) {
            output = kept;
            ::dup2(file, STDOUT_FILENO);
        }
    }
    if (file >= 0) ::close(file);
}

void fail(const std::string& message) { std::cerr << kTool << ": " << message << std::endl; }

/// The server as the service lists it: without a template version, so that the
/// application connects with the installation's default template "1.0.0",
/// which it copies from the core's resources at its first start.
json catalogueEntry(const testing::NetnsOpenVpnServer& server) {
    json entry = Fixture::catalogueEntry(server);
    entry["specifications"] = json::array();
    return entry;
}

/// The application's resources as installed, with the service's root
/// certificate pinned for the core: the installed folders are linked, the
/// core's is a copy with the certificate added, the demo's help desk, and with
/// the service's default template for its servers (the server's: it holds the
/// test PKI's CA).
void makeResourceRoot(const fs::path& installedShare, const fs::path& root, const fs::path& certificate,
                      const std::string& defaultTemplate) {
    fs::create_directories(root);
    for (const auto& entry : fs::directory_iterator(installedShare)) {
        if (entry.path().filename() == "com.zelkvpn.ZelkAppCore") continue;
        fs::create_directory_symlink(entry.path(), root / entry.path().filename());
    }
    const fs::path core = root / "com.zelkvpn.ZelkAppCore";
    fs::create_directories(core);
    if (fs::exists(installedShare / "com.zelkvpn.ZelkAppCore")) {
        fs::copy(installedShare / "com.zelkvpn.ZelkAppCore", core, fs::copy_options::recursive);
    }
    fs::copy_file(certificate, core / "CH_Root_Zelk.crt", fs::copy_options::overwrite_existing);
    testsupport::writeFile(core / "helpDeskHost.txt", std::string(kHelpDeskHost) + "\n");
    const fs::path templates = core / "Templates" / "1.0.0";
    if (!fs::is_regular_file(templates / "config_template.xslt")) {
        throw std::runtime_error("the installation ships no default OpenVPN template");
    }
    testsupport::writeFile(templates / "config_template.xslt", defaultTemplate);
}

/// Settings of a user who went through the first-run screens and the first
/// connection's keychain notice, with both the tray icon and the window.
void writeSettings(const fs::path& configHome) {
    const fs::path folder = configHome / "com.zelkvpn.osx";
    fs::create_directories(folder);
    const json settings{{"didShowPresetsIntro", true},
                        {"didShowMFAOnboarding", true},
                        {"appDataCollectionAccepted", true},
                        {"shouldInformAboutKeychain", false},
                        {"appIcon", 2}};
    std::ofstream(folder / "defaults.json") << settings.dump() << "\n";
}

/// The application's store (its own key) with the server and a signed-in user,
/// the user's tokens, and the VPN password in the application's keychain.
void seedStore(const testing::NetnsOpenVpnServer& server, const fs::path& keychainFile, const fs::path& keyFile) {
    platform::Bundle::setMain(app::makeApplicationBundle());
    app::SharedServices services(
        {.keychainBackend = platform::FileKeychainBackend::make({.storeFile = keychainFile, .keyFile = keyFile})});
    const auto& db = services.dbHelper();
    if (!db->initiliazeRealm()) throw std::runtime_error("cannot open the application's store");
    const auto entries = core::JSONCodable::decodeObject<std::vector<core::ServerDecodable>>(
        json::array({catalogueEntry(server)}), false);
    db->replaceServers(entries);
    db->replaceLocations(entries);
    testing::storeSignedInUser(*db, *services.keychain(), kUserID, kUserName, server.username(), server.password());
    services.userAuthDataProvider()->setUserAuthData(
        {.token = "demo-token",
         .renewToken = "demo-renew-token",
         .expiresAt = std::chrono::system_clock::now() + std::chrono::hours(24 * 365)});
    platform::RunLoop::drain();
}

/// The fake service's answers: the catalogue, the account (with its VPN
/// service, so that the application's refresh of the user goes through), the
/// help desk. It serves no template: the server's is the installation's
/// default one.
void scriptService(const testing::NetnsOpenVpnServer& server) {
    const json entry = catalogueEntry(server);
    tests::FakeService::shared().setRoutes({
        tests::servers::recommendations(json::array({entry})),
        tests::servers::count(1),
        tests::servers::list(json::array({entry})),
        tests::servers::loads(tests::servers::loadsOf(json::array({entry}))),
        tests::account::get("/v1/users/current", tests::account::currentUser(kUserID, kUserName)),
        tests::account::answer("POST", "/v1/users/tokens/renew",
                               tests::account::tokenPair("demo-token", "demo-renew-token")),
        tests::account::get("/v1/users/services/credentials",
                            tests::account::serviceCredentials(server.username(), server.password(), "")),
        tests::account::get("/v1/users/services",
                            json::array({{{"id", 1},
                                          {"expires_at", "2036-01-01 00:00:00"},
                                          {"service", {{"id", 1}, {"name", "VPN"}, {"identifier", "vpn"}}}}})),
        tests::account::get(tests::account::alertsPath, tests::account::accountAlerts({})),
        tests::account::get("/v1/helpers/ips/insights", tests::account::insights(48.21, 16.37, "AT")),
        tests::Route{.method = "POST",
                     .path = "/api/v2/requests.json",
                     .host = kHelpDeskHost,
                     .status = 201,
                     .json = json{{"request", {{"id", 1}}}}},
    });
}

/// Waits until standard input ends or an end signal came.
void waitForTheEnd() {
    while (!ended.load()) {
        pollfd input{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
        const int ready = ::poll(&input, 1, 200);
        if (ready < 0 && errno != EINTR) return;
        if (ready > 0) {
            char buffer[256];
            const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (count <= 0) return;
        }
    }
}

struct Environment {
    std::unique_ptr<testsupport::TemporaryDirectory> work;
    std::unique_ptr<testing::NetnsOpenVpnServer> server;
    std::shared_ptr<testing::DirectHelperInstaller> helper;
    bool madeRunFolder = false;
};

int setUp(Environment& environment, const fs::path& home, const fs::path& appShare) {
    const fs::path dataHome = home / "data", configHome = home / "config", cacheHome = home / "cache";
    for (const auto& folder : {dataHome, configHome, cacheHome}) fs::create_directories(folder);
    environment.work = std::make_unique<testsupport::TemporaryDirectory>("zelkvpn-demo-env");
    const fs::path work = environment.work->path();
    keepOutputFor(work / "framework-output.log");
    logger::Logger::setDefaultConsoleZelkLogLevel(platform::LogLevel::off);

    environment.server = testing::NetnsOpenVpnServer::start();
    if (ended.load()) return 130;
    const auto& server = *environment.server;

    // The helper daemon in the client namespace, kept running as the installed
    // service is: killed, it takes OpenVPN with it and comes back a second later.
    environment.helper = std::make_shared<testing::DirectHelperInstaller>(testing::DirectHelperInstaller::Options{
        .clientNamespace = server.clientNamespace(),
        .root = work / "helper",
        .helperPath = ZELK_DEMO_HELPER,
        .dnsToolPath = ZELK_DEMO_DNSTOOL,
        .signedOpenVpnPath = ZELK_DEMO_SIGNED_OVPN,
        .supervised = true,
    });
    environment.helper->blessHelper(platform::ServiceManagement::helperLabel);
    if (ended.load()) return 130;
    // The mount point of the helper's folder in the application's mount namespace.
    const fs::path run = platform::kDefaultServiceDirectory;
    if (!fs::exists(run)) {
        fs::create_directories(run);
        fs::permissions(run, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
        environment.madeRunFolder = true;
    }

    auto& service = tests::FakeService::shared();
    scriptService(server);
    const fs::path resources = work / "resources";
    makeResourceRoot(appShare, resources, service.rootCertificateDER(), server.clientTemplate("udp"));

    const fs::path keychainFile = dataHome / "zelkvpn" / "keychain" / "items.zkc";
    const fs::path keyFile = configHome / "zelkvpn" / "keychain.key";
    const std::vector<std::pair<std::string, std::string>> variables{
        {"HOME", home.string()},
        {"XDG_DATA_HOME", dataHome.string()},
        {"XDG_CONFIG_HOME", configHome.string()},
        {"XDG_CACHE_HOME", cacheHome.string()},
        {"ZELK_RESOURCE_DIR", resources.string()},
        {"ZELK_HTTP_CONNECT_TO", service.connectTo()},
        {"ZELK_HTTP_CA_FILE", service.rootCertificate().string()},
        {core::PembleApple::environmentVariable, std::string("URL:") + tests::FakeService::testDomain},
        {platform::kKeychainBackendSetting, "file"},
        {platform::FileKeychainBackend::kStoreFileSetting, keychainFile.string()},
        {platform::FileKeychainBackend::kKeyFileSetting, keyFile.string()},
    };
    // The seeding runs in this process as the application would: same variables.
    for (const auto& [name, value] : variables) ::setenv(name.c_str(), value.c_str(), 1);
    writeSettings(configHome);
    seedStore(server, keychainFile, keyFile);

    std::ostringstream lines;
    for (const auto& [name, value] : variables) lines << name << "=" << value << "\n";
    lines << "ZELK_DEMO_SERVICE_DIRECTORY=" << environment.helper->socketDirectory().string() << "\n"
          << "ZELK_DEMO_CLIENT_NAMESPACE=" << server.clientNamespace() << "\n"
          << "ZELK_DEMO_SERVER_NAMESPACE=" << server.serverNamespace() << "\n"
          << "ZELK_DEMO_TUNNEL_PEER=" << server.serverTunnelIp("udp") << "\n"
          << "ZELK_DEMO_RESOLV_CONF=" << environment.helper->resolvConfPath().string() << "\n"
          << "ZELK_DEMO_HELPER_LOG=" << (work / "helper" / "daemon.log").string() << "\n"
          << "ZELK_DEMO_HELPER_PROGRAM=" << ZELK_DEMO_HELPER << "\n"
          << "ZELK_DEMO_SERVER=" << Fixture::countryName << " #1 (" << server.serverIp() << ")\n"
          << "ready\n";
    std::fputs(lines.str().c_str(), output);
    std::fflush(output);
    return 0;
}

/// Whether some process sees a mount at `mountPoint` (in any mount namespace).
bool mountedInAnyProcess(const std::string& mountPoint) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream mountInfo(entry.path() / "mountinfo");
        for (std::string line; std::getline(mountInfo, line);) {
            // The fifth field is the mount point.
            std::istringstream fields(line);
            std::string field;
            for (int i = 0; i < 5 && fields >> field; ++i) {
            }
            if (field == mountPoint) return true;
        }
    }
    return false;
}

/// Takes down what setUp made; answers whether everything went away.
bool tearDown(Environment& environment) {
    std::vector<std::string> namespaces;
    if (environment.server) {
        namespaces = {environment.server->serverNamespace(), environment.server->clientNamespace()};
    }
    if (environment.helper) environment.helper->stop();
    environment.helper.reset();
    environment.server.reset();
    if (tests::FakeService::shared().isRunning()) tests::FakeService::shared().stop();
    bool clean = true;
    for (const auto& ns : namespaces) {
        if (fs::exists("/run/netns/" + ns)) {
            fail("network namespace " + ns + " is still there");
            clean = false;
        }
    }
    // Another run's application may still have its helper's folder mounted there:
    // removing the folder would take that mount away.
    if (environment.madeRunFolder && !mountedInAnyProcess(platform::kDefaultServiceDirectory)) {
        std::error_code ignored;
        fs::remove(platform::kDefaultServiceDirectory, ignored);
    }
    if (environment.work) {
        const fs::path work = environment.work->path();
        environment.work.reset();
        if (fs::exists(work)) {
            fail(work.string() + " is still there");
            clean = false;
        }
    }
    return clean;
}

int runEnvironment(const fs::path& home, const fs::path& appShare) {
    testing::catchEndSignals(ended);
    if (const auto reason = testing::NetnsOpenVpnServer::skipReason(); !reason.empty()) {
        fail("cannot run here: " + reason);
        return 77;
    }
    Environment environment;
    int status = 0;
    try {
        status = setUp(environment, home, appShare);
        if (status == 0) waitForTheEnd();
    } catch (const std::exception& error) {
        fail(std::string("set-up failed: ") + error.what());
        if (environment.helper && !environment.helper->daemonLog().empty()) {
            std::cerr << environment.helper->daemonLog();
        }
        status = 1;
    }
    try {
        if (!tearDown(environment) && status == 0) status = 1;
    } catch (const std::exception& error) {
        fail(std::string("cleanup failed: ") + error.what());
        if (status == 0) status = 1;
    }
    return ended.load() && status == 0 ? 0 : status;
}

int execWithServiceDirectory(const fs::path& serviceDirectory, char** program) {
    if (::unshare(CLONE_NEWNS) != 0) {
        fail(std::string("unshare: ") + std::strerror(errno));
        return 1;
    }
    // Nothing mounted here reaches the other namespaces.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(serviceDirectory.c_str(), platform::kDefaultServiceDirectory, nullptr, MS_BIND, nullptr) != 0) {
        fail(std::string("mount: ") + std::strerror(errno));
        return 1;
    }
    ::execvp(program[0], program);
    fail(std::string("cannot run ") + program[0] + ": " + std::strerror(errno));
    return 127;
}

int usage() {
    std::cerr << "usage: " << kTool << " --home DIR --app-share DIR\n"
              << "       " << kTool << " exec SERVICE-DIRECTORY PROGRAM [ARGUMENT...]" << std::endl;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        fail("needs root (network namespaces, a tunnel device and the privileged helper daemon)");
        return 2;
    }
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() >= 3 && arguments[0] == "exec") return execWithServiceDirectory(arguments[1], argv + 3);
    std::optional<fs::path> home, appShare;
    for (std::size_t i = 0; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == "--home") home = fs::absolute(arguments[i + 1]);
        else if (arguments[i] == "--app-share") appShare = fs::absolute(arguments[i + 1]);
        else return usage();
    }
    if (!home || !appShare || arguments.size() != 4) return usage();
    if (!fs::is_directory(*appShare / "com.zelkvpn.osx")) {
        fail(appShare->string() + " holds no installed application resources");
        return 2;
    }
    return runEnvironment(*home, *appShare);
}
