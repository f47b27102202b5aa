// zelkvpn-demo-env: what the installed desktop application needs to make a real
// tunnel on this machine, set up for as long as it runs. Needs root.
//
//   zelkvpn-demo-env --home DIR --app-share DIR [--logs DIR]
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
//       The fake service serves a catalogue of several hundred servers in more
//       than 50 countries, all of them the namespace's server; a real mosquitto
//       broker with TLS carries pushed messages (ZELK_DEMO_PUSH_DIRECTORY); the
//       service answers the dark-web monitor, the account alerts, the referral
//       link, the multi-factor status and a remote configuration that turns the
//       last two on. With --logs DIR, the application's and the helper's logs are
//       copied into DIR when it ends.
//
//   zelkvpn-demo-env push PUSH-DIRECTORY TITLE BODY
//   zelkvpn-demo-env push PUSH-DIRECTORY --breach
//       Publishes a message as the service does, to the topic the application
//       listens to; --breach first adds a breach to the dark-web monitor's list.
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
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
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
#include "platform/files/AtomicFile.h"
#include "platform/files/PrivateFiles.h"
#include "platform/ipc/Service.h"
#include "platform/keychain/FileKeychainBackend.h"
#include "platform/process/Process.h"
#include "platform/servicemanagement/ServiceManagement.h"
#include "tests/demo/DemoMessages.h"
#include "tests/fixtures/CoreConnectFixture.h"
#include "tests/fixtures/CoreTestParts.h"
#include "tests/fixtures/DirectHelperInstaller.h"
#include "tests/fixtures/EndSignals.h"
#include "tests/fixtures/MosquittoBroker.h"
#include "tests/fixtures/NetnsOpenVpnServer.h"
#include "tests/fixtures/ServerListGenerator.h"
#include "tests/service/AccountRoutes.h"
#include "tests/service/FakeService.h"
#include "tests/service/NotificationRoutes.h"
#include "tests/service/ServerRoutes.h"
#include "tests/service/TunnelConfigRoutes.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zelk;
using nlohmann::json;

constexpr const char* kTool = "zelkvpn-demo-env";
constexpr std::int64_t kUserID = 4207;
constexpr const char* kUserName = "alice";
/// The help desk the contact form writes to: the fake service answers it.
constexpr const char* kHelpDeskHost = "help.zelk.test";
/// Where the application fetches its remote configuration: the fake service answers it.
constexpr const char* kRemoteConfigURL = "https://config.zelk.test/v1/remote-config";
/// The topic of the "afterLogin" category that the demo's remote configuration names.
constexpr const char* kPushTopic = "demo";
constexpr const char* kPushUser = "demo-listener";
constexpr const char* kPublisher = "demo-publisher";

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

/// The addresses of the catalogue's servers: the namespace's server answers on each.
constexpr const char* kServerAddresses = "10.240.0.0/21";

/// The catalogue as the service lists it: every server at an address of its own
/// in kServerAddresses, without a template version, so that the application
/// connects with the installation's default template "1.0.0", which it copies
/// from the core's resources at its first start.
json catalogue() {
    return testing::realisticCatalogue([](std::size_t id) {
        const std::size_t host = id - 1000;
        return "10.240." + std::to_string(host / 256) + "." + std::to_string(host % 256);
    });
}

/// A password for the broker's users, made anew for each run.
std::string randomPassword() {
    std::random_device device;
    std::string text = "demo-";
    for (int i = 0; i < 4; ++i) text += fmt::format("{:08x}", device());
    return text;
}

/// The application's resources as installed, with the service's root
/// certificate pinned for the core: the installed folders are linked, the
/// core's is a copy with the certificate added, the demo's help desk, and with
/// the service's default template for its servers (the server's: it holds the
/// test PKI's CA).
void makeResourceRoot(const fs::path& installedShare, const fs::path& root, const fs::path& certificate,
                      const std::string& defaultTemplate, const json& remoteConfiguration) {
    fs::create_directories(root);
    for (const auto& entry : fs::directory_iterator(installedShare)) {
        const auto name = entry.path().filename();
        if (name == "com.zelkvpn.ZelkAppCore" || name == "com.zelkvpn.osx") continue;
        fs::create_directory_symlink(entry.path(), root / name);
    }
    // The application's own: where it fetches its remote configuration, and the
    // demo's configuration as its defaults too, for the start before the fetch.
    const fs::path app = root / "com.zelkvpn.osx";
    fs::create_directories(app);
    for (const auto& entry : fs::directory_iterator(installedShare / "com.zelkvpn.osx")) {
        const auto name = entry.path().filename();
        if (name == "RemoteConfigOptions.json" || name == "RemoteConfigDefaults.json") continue;
        fs::create_symlink(entry.path(), app / name);
    }
    testsupport::writeFile(app / "RemoteConfigOptions.json", json{{"fetchURL", kRemoteConfigURL}}.dump() + "\n");
    testsupport::writeFile(app / "RemoteConfigDefaults.json", remoteConfiguration.dump(2) + "\n");

    const fs::path core = root / "com.zelkvpn.ZelkAppCore";
    fs::create_directories(core);
    if (fs::exists(installedShare / "com.zelkvpn.ZelkAppCore")) {
        fs::copy(installedShare / "com.zelkvpn.ZelkAppCore", core, fs::copy_options::recursive);
    }
    // The service's root pinned for the API and for the notification broker.
    for (const char* name : {"CH_Root_Zelk.crt", "ZelkVPNAPI.crt"}) {
        fs::copy_file(certificate, core / name, fs::copy_options::overwrite_existing);
    }
    testsupport::writeFile(core / "helpDeskHost.txt", std::string(kHelpDeskHost) + "\n");
    const fs::path templates = core / "Templates" / "1.0.0";
    if (!fs::is_regular_file(templates / "config_template.xslt")) {
        throw std::runtime_error("the installation ships no default OpenVPN template");
    }
    // The obfuscated servers are the same server: their template is the plain one.
    for (const char* name : {"config_template.xslt", "config_template_xor.xslt"}) {
        testsupport::writeFile(templates / name, defaultTemplate);
    }
}

/// The installation's remote configuration with the demo's values: the
/// refer-a-friend tab, the multi-factor row and the topic of pushed messages.
json demoRemoteConfiguration(const fs::path& installedShare) {
    json configuration = json::object();
    const fs::path defaults = installedShare / "com.zelkvpn.osx" / "RemoteConfigDefaults.json";
    if (fs::is_regular_file(defaults)) configuration = json::parse(testsupport::readFile(defaults));
    configuration["referrals_enabled"] = true;
    configuration["mfa_feature_enabled"] = true;
    configuration["mqtt_topics"] =
        json{{"categories",
              json::array({{{"actionType", "afterLogin"}, {"topics", json::array({{{"title", kPushTopic}}})}}})}}
            .dump();
    return configuration;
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
void seedStore(const testing::NetnsOpenVpnServer& server, const json& servers, const fs::path& keychainFile,
               const fs::path& keyFile) {
    platform::Bundle::setMain(app::makeApplicationBundle());
    app::SharedServices services(
        {.keychainBackend = platform::FileKeychainBackend::make({.storeFile = keychainFile, .keyFile = keyFile})});
    const auto& db = services.dbHelper();
    if (!db->initiliazeRealm()) throw std::runtime_error("cannot open the application's store");
    const auto entries = core::JSONCodable::decodeObject<std::vector<core::ServerDecodable>>(servers, false);
    db->replaceServers(entries);
    db->replaceLocations(entries);
    testing::storeSignedInUser(*db, *services.keychain(), kUserID, kUserName, server.username(), server.password());
    services.userAuthDataProvider()->setUserAuthData(
        {.token = "demo-token",
         .renewToken = "demo-renew-token",
         .expiresAt = std::chrono::system_clock::now() + std::chrono::hours(24 * 365)});
    platform::RunLoop::drain();
}

/// What the push command needs: the broker, its publisher's login (in a
/// configuration file of mosquitto_pub's, never on a command line) and the file
/// of the breaches the service answers.
struct PushSettings {
    static constexpr const char* file = "push.json";
    static constexpr const char* breaches = "breaches.json";
};

/// The fake service's answers: the catalogue (list, loads, counts, the
/// recommendations chosen by the query's filters), the account (with its VPN
/// service, so that the application's refresh of the user goes through), the
/// notification channel's opt-in, the dark-web monitor (an enabled subscription
/// and the breaches of the push folder's file), the account alerts, the referral
/// link, the multi-factor status, the remote configuration and the help desk. It
/// serves no template: the servers' is the installation's default one.
void scriptService(const testing::NetnsOpenVpnServer& server, const json& servers, const fs::path& work,
                   const tests::MosquittoBroker& broker, const std::string& listenerPassword,
                   const fs::path& breachesFile, const json& remoteConfiguration) {
    const fs::path catalogueFile = work / "catalogue.json";
    testsupport::writeFile(catalogueFile, servers.dump());
    namespace account = tests::account;
    tests::FakeService::shared().setRoutes({
        tests::servers::recommendationsFrom(catalogueFile),
        tests::servers::count(servers.size()),
        tests::servers::listFile(catalogueFile),
        tests::servers::loads(tests::servers::loadsOf(servers)),
        // What is left of the list's path: a single server by its id.
        tests::Route{.method = "GET", .path = "/v1/servers", .bodyFile = catalogueFile, .extra = {{"recommend", true}}},
        account::get("/v1/users/current", account::currentUser(kUserID, kUserName)),
        account::answer("POST", "/v1/users/tokens/renew", account::tokenPair("demo-token", "demo-renew-token")),
        account::get("/v1/users/services/credentials",
                     account::serviceCredentials(server.username(), server.password(), "")),
        account::get("/v1/users/services",
                     json::array({{{"id", 1},
                                   {"expires_at", "2036-01-01 00:00:00"},
                                   {"service", {{"id", 1}, {"name", "VPN"}, {"identifier", "vpn"}}}}})),
        account::get(account::alertsPath, account::accountAlerts({})),
        account::get("/v1/helpers/ips/insights", account::insights(48.21, 16.37, "AT")),
        tests::notifications::optIn(tests::notifications::brokerEndpoint(broker.port()), kPushUser, listenerPassword),
        account::get(account::subscriptionsPath, json::array({account::subscription(1, true, kUserID)})),
        tests::Route{.method = "POST",
                     .path = account::subscriptionsPath,
                     .json = account::subscription(1, true, kUserID),
                     .extra = {{"mergeRequestJSON", true}}},
        tests::Route{.method = "PATCH",
                     .path = std::string(account::subscriptionsPath) + "/1",
                     .json = account::subscription(1, true, kUserID),
                     .extra = {{"mergeRequestJSON", true}}},
        tests::Route{.method = "GET", .path = account::breachesPath, .bodyFile = breachesFile},
        tests::Route{.method = "POST", .pathPrefix = "/v1/breach-scanner/sources/", .status = 204, .body = ""},
        account::get("/v1/users/referrals", {{"url", "https://www.zelk.test/referral/" + std::string(kUserName)}}),
        account::get("/v1/users/oauth/mfa/status", {{"status", "disabled"}}),
        account::answer("POST", "/v1/users/oauth/tokens/trusted",
                        {{"owner_id", std::to_string(kUserID)}, {"token", "demo-trusted-pass"}}),
        account::answer("POST", "/v1/talpa/events", json::object()),
        // The DNS servers of the threat-protection option: the one the tunnel pushes.
        tests::tunnelconfig::sentrel(json{{"servers", {server.pushedDns()}}}.dump()),
        tests::Route{.method = "GET", .path = "/v1/remote-config", .json = remoteConfiguration},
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
    std::unique_ptr<tests::MosquittoBroker> broker;
    bool madeRunFolder = false;
    /// Where the logs go at the end, and the home whose application logs they are.
    std::optional<fs::path> logs;
    fs::path home;
};

int setUp(Environment& environment, const fs::path& home, const fs::path& appShare) {
    environment.home = home;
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
    environment.server->serveAddresses(kServerAddresses);
    const json servers = catalogue();
    const json remoteConfiguration = demoRemoteConfiguration(appShare);

    // The notification broker: the application listens with the login the
    // service hands out; the push command publishes as the service does.
    const std::string listenerPassword = randomPassword(), publisherPassword = randomPassword();
    environment.broker = std::make_unique<tests::MosquittoBroker>(
        tests::MosquittoBroker::Options{.certificateChain = service.directory() / "pki" / "chain.pem",
                                        .privateKey = service.serverKey(),
                                        .users = {{kPushUser, listenerPassword}, {kPublisher, publisherPassword}},
                                        .acl = std::string("user ") + kPublisher + "\ntopic readwrite #\n\nuser " +
                                               kPushUser + "\ntopic read #\ntopic write delivered\ntopic write ack\n"});
    const fs::path push = work / "push";
    fs::create_directories(push);
    fs::permissions(push, fs::perms::owner_all);
    const fs::path breachesFile = push / PushSettings::breaches;
    platform::writeFileAtomically(breachesFile, "[]\n");
    platform::writeFileAtomically(push / PushSettings::file, json{{"port", environment.broker->port()},
                                                                  {"caFile", service.rootCertificate().string()},
                                                                  {"topic", kPushTopic}}
                                                                 .dump());
    // mosquitto_pub reads its options from $XDG_CONFIG_HOME/mosquitto_pub.
    platform::writeFileAtomically(push / "mosquitto_pub",
                                  std::string("-u ") + kPublisher + "\n-P " + publisherPassword + "\n");

    scriptService(server, servers, work, *environment.broker, listenerPassword, breachesFile, remoteConfiguration);
    const fs::path resources = work / "resources";
    makeResourceRoot(appShare, resources, service.rootCertificateDER(), server.clientTemplate("udp"),
                     remoteConfiguration);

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
    seedStore(server, servers, keychainFile, keyFile);

    std::ostringstream lines;
    for (const auto& [name, value] : variables) lines << name << "=" << value << "\n";
    lines << "ZELK_DEMO_SERVICE_DIRECTORY=" << environment.helper->socketDirectory().string() << "\n"
          << "ZELK_DEMO_CLIENT_NAMESPACE=" << server.clientNamespace() << "\n"
          << "ZELK_DEMO_SERVER_NAMESPACE=" << server.serverNamespace() << "\n"
          << "ZELK_DEMO_TUNNEL_PEER=" << server.serverTunnelIp("udp") << "\n"
          << "ZELK_DEMO_RESOLV_CONF=" << environment.helper->resolvConfPath().string() << "\n"
          << "ZELK_DEMO_HELPER_LOG=" << (work / "helper" / "daemon.log").string() << "\n"
          << "ZELK_DEMO_HELPER_PROGRAM=" << ZELK_DEMO_HELPER << "\n"
          << "ZELK_DEMO_SERVER=" << servers.size() << " servers in the catalogue, at " << kServerAddresses
          << ", all of them the OpenVPN server at " << server.serverIp() << "\n"
          << "ZELK_DEMO_USER=" << kUserName << " (signed in)\n"
          << "ZELK_DEMO_PUSH_DIRECTORY=" << push.string() << "\n"
          << "ZELK_DEMO_SERVICE_REQUESTS=" << (service.directory() / "requests.jsonl").string() << "\n"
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

/// Copies the application's log files (under the home's cache) and the helper
/// daemon's and its OpenVPN's into `logs`, in a folder only its owner reads.
void keepLogs(const Environment& environment, const fs::path& logs) {
    std::error_code error;
    fs::create_directories(logs, error);
    fs::permissions(logs, fs::perms::owner_all, error);
    const auto copyTree = [&](const fs::path& from, const fs::path& to, bool onlyLogs) {
        std::error_code walking;
        if (!fs::is_directory(from, walking)) return;
        // A file that cannot be copied (or a link to nowhere) is left out; the walk goes on.
        for (auto entry =
                 fs::recursive_directory_iterator(from, fs::directory_options::skip_permission_denied, walking);
             !walking && entry != fs::end(entry); entry.increment(walking)) {
            std::error_code ignored;
            if (!entry->is_regular_file(ignored)) continue;
            const fs::path relative = entry->path().lexically_relative(from);
            if (onlyLogs && entry->path().extension() != ".log" &&
                relative.string().find("Logs") == std::string::npos) {
                continue;
            }
            fs::create_directories((to / relative).parent_path(), ignored);
            fs::copy_file(entry->path(), to / relative, fs::copy_options::overwrite_existing, ignored);
        }
    };
    copyTree(environment.home / "cache", logs / "application", true);
    if (environment.work) copyTree(environment.work->path() / "helper", logs / "helper", true);
}

/// Takes down what setUp made; answers whether everything went away.
bool tearDown(Environment& environment) {
    std::vector<std::string> namespaces;
    if (environment.server) {
        namespaces = {environment.server->serverNamespace(), environment.server->clientNamespace()};
    }
    if (environment.helper) environment.helper->stop();
    if (environment.logs) keepLogs(environment, *environment.logs);
    environment.helper.reset();
    environment.broker.reset();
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

int runEnvironment(const fs::path& home, const fs::path& appShare, const std::optional<fs::path>& logs) {
    testing::catchEndSignals(ended);
    if (const auto reason = testing::NetnsOpenVpnServer::skipReason(); !reason.empty()) {
        fail("cannot run here: " + reason);
        return 77;
    }
    Environment environment;
    environment.logs = logs;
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

/// A new message id for each push.
std::string messageID() {
    std::random_device device;
    return fmt::format("demo-{:08x}{:08x}", device(), device());
}

/// Publishes as the service does: `push` is the environment's push folder.
int pushMessage(const fs::path& push, const std::vector<std::string>& arguments) {
    const bool breach = arguments.size() == 1 && arguments[0] == "--breach";
    if (!breach && arguments.size() != 2) return 2;
    // Run as root, this reads the publisher's configuration from the folder and writes into
    // it: only a folder as the demo made it, the caller's own and closed to everybody else,
    // in another such folder (a folder left by an ended demo may be anyone's by now).
    fs::path folder = fs::absolute(push).lexically_normal();
    if (!folder.has_filename()) folder = folder.parent_path();
    if (!platform::isPrivateDirectory(folder) || !platform::isPrivateDirectory(folder.parent_path())) {
        fail(push.string() + " is no running demo's push folder of this user's own");
        return 1;
    }
    json settings;
    try {
        settings = json::parse(testsupport::readFile(push / PushSettings::file));
    } catch (const std::exception&) {
        fail("no running demo's push settings in " + push.string());
        return 1;
    }
    const std::string id = messageID();
    json message;
    if (breach) {
        // The service finds a breach, lists it and tells the application.
        const fs::path file = push / PushSettings::breaches;
        json breaches = json::parse(testsupport::readFile(file), nullptr, false);
        if (!breaches.is_array()) breaches = json::array();
        const auto number = static_cast<std::int64_t>(breaches.size()) + 1;
        static const char* const sites[] = {"ShopMart", "PhotoShare", "GameHub", "TravelNest", "NewsDaily"};
        json entry = tests::account::breach(number, 1);
        entry["name"] = sites[(number - 1) % 5];
        entry["description"] = std::string("Your e-mail address and password were found in a leak of ") +
                               sites[(number - 1) % 5] + "'s accounts.";
        breaches.push_back(entry);
        if (!platform::writeFileAtomically(file, breaches.dump(2) + "\n")) {
            fail("cannot write " + file.string());
            return 1;
        }
        message = demo::breachMessage(id, kUserName);
    } else {
        message = demo::contentMessage(id, kUserName, arguments[0], arguments[1]);
    }
    // The publisher's login comes from mosquitto_pub's own configuration file in the push folder.
    const auto result = platform::run(
        {.arguments = {"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(settings.value("port", 0)),
                       "--cafile", settings.value("caFile", ""), "--insecure", "-q", "1", "-t",
                       settings.value("topic", ""), "-m", message.dump()},
         .environment = {"XDG_CONFIG_HOME=" + push.string()},
         .output = platform::Stream::pipe(),
         .error = platform::Stream::sameAsOutput()},
        std::chrono::seconds(20));
    if (!result.status.success()) {
        fail("mosquitto_pub failed: " + result.output);
        return 1;
    }
    std::cout << (breach ? "published a breach message (" : "published \"" + arguments[0] + "\" (") << id << ")"
              << std::endl;
    return 0;
}

int usage() {
    std::cerr << "usage: " << kTool << " --home DIR --app-share DIR [--logs DIR]\n"
              << "       " << kTool << " push PUSH-DIRECTORY (TITLE BODY | --breach)\n"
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
    if (arguments.size() >= 2 && arguments[0] == "push") {
        const int status = pushMessage(arguments[1], {arguments.begin() + 2, arguments.end()});
        return status == 2 ? usage() : status;
    }
    std::optional<fs::path> home, appShare, logs;
    for (std::size_t i = 0; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == "--home") home = fs::absolute(arguments[i + 1]);
        else if (arguments[i] == "--app-share") appShare = fs::absolute(arguments[i + 1]);
        else if (arguments[i] == "--logs") logs = fs::absolute(arguments[i + 1]);
        else return usage();
    }
    if (!home || !appShare || arguments.size() % 2 != 0) return usage();
    if (!fs::is_directory(*appShare / "com.zelkvpn.osx")) {
        fail(appShare->string() + " holds no installed application resources");
        return 2;
    }
    return runEnvironment(*home, *appShare, logs);
}
