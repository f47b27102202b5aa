#include "platform/keychain/tests/KeychainTestSupport.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include <libsecret/secret.h>

#include "platform/keychain/FileKeychainBackend.h"
#include "platform/keychain/SecretServiceKeychainBackend.h"

namespace zelk::platform {
void PrintTo(KeychainBackendKind kind, std::ostream* out) { *out << keychainBackendKindName(kind); }
}  // namespace zelk::platform

namespace zelk::platform::testing {

namespace {

constexpr const char* kSessionHomeSetting = "ZELK_KEYRING_TEST_HOME";
constexpr const char* kSkipSetting = "ZELK_KEYRING_TEST_SKIP";
constexpr const char* kKeyringPassword = "zelk-test-keyring";
constexpr auto kDaemonStartLimit = std::chrono::seconds(15);
constexpr auto kDaemonStopLimit = std::chrono::seconds(5);

std::optional<std::filesystem::path> findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string directories = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= directories.size()) {
        auto end = directories.find(':', start);
        if (end == std::string::npos) end = directories.size();
        auto candidate = std::filesystem::path(directories.substr(start, end - start)) / name;
        if (!candidate.parent_path().empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

std::filesystem::path makeTemporaryDirectory(const std::string& prefix) {
    auto pattern = (std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()) + "-XXXXXX"))
                       .string();
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    return pattern;
}

/// Points HOME and the XDG directories into `home`; the runtime directory is empty and private.
void usePrivateHome(const std::filesystem::path& home) {
    for (const char* sub : {"data", "config", "cache", "run"}) std::filesystem::create_directories(home / sub);
    ::chmod((home / "run").c_str(), 0700);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    for (const char* setting : {kKeychainBackendSetting, FileKeychainBackend::kStoreFileSetting,
                                FileKeychainBackend::kKeyFileSetting}) {
        ::unsetenv(setting);
    }
}

int exitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

/// Waits for the child for at most `limit`; false when it is still running.
bool waitFor(pid_t child, std::chrono::milliseconds limit, int& status) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child || (done < 0 && errno != EINTR)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void stopProcess(pid_t child) {
    int status = 0;
    ::kill(child, SIGTERM);
    if (!waitFor(child, kDaemonStopLimit, status)) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
}

/// Starts gnome-keyring-daemon in the foreground with the login keyring unlocked.
pid_t startKeyringDaemon(const std::filesystem::path& daemon, const std::filesystem::path& logFile) {
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return -1;
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(input[0], STDIN_FILENO);
        int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (log >= 0) {
            ::dup2(log, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
        }
        ::execl(daemon.c_str(), daemon.c_str(), "--foreground", "--unlock", "--components=secrets",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(input[0]);
    if (child > 0) {
        std::string password = kKeyringPassword;
        if (::write(input[1], password.data(), password.size()) < 0) std::perror("write");
    }
    ::close(input[1]);
    return child;
}

/// Whether org.freedesktop.secrets has an owner on the session bus.
bool secretServiceOwned() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address) return false;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!connection) return false;
    bool owned = false;
    if (GVariant* reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
            nullptr, nullptr)) {
        gboolean value = FALSE;
        g_variant_get(reply, "(b)", &value);
        owned = value;
        g_variant_unref(reply);
    }
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    return owned;
}

/// Whether org.freedesktop.secrets has no owner on the session bus any more.
bool secretServiceGone() { return !secretServiceOwned(); }

pid_t keyringDaemon = -1;

/// Starts the daemon and waits until it serves the Secret Service.
bool startDaemonAndWait(const std::filesystem::path& home) {
    auto daemon = findProgram("gnome-keyring-daemon");
    if (!daemon) {
        std::cerr << "gnome-keyring-daemon disappeared\n";
        return false;
    }
    auto logFile = home / "gnome-keyring.log";
    keyringDaemon = startKeyringDaemon(*daemon, logFile);
    if (keyringDaemon <= 0) {
        std::perror("fork");
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + kDaemonStartLimit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(keyringDaemon, &status, WNOHANG) == keyringDaemon) {
            keyringDaemon = -1;
            break;
        }
        if (secretServiceOwned()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::cerr << "gnome-keyring-daemon did not take org.freedesktop.secrets; its output:\n"
              << std::ifstream(logFile).rdbuf() << "\n";
    if (keyringDaemon > 0) stopProcess(keyringDaemon);
    keyringDaemon = -1;
    return false;
}

void stopDaemon() {
    if (keyringDaemon > 0) stopProcess(keyringDaemon);
    keyringDaemon = -1;
    // Wait (bounded) until the bus has dropped the name, so that a new daemon can take it.
    auto deadline = std::chrono::steady_clock::now() + kDaemonStopLimit;
    while (!secretServiceGone() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int runInsideSession(const std::filesystem::path& home, const std::function<void()>& prepare,
                     const std::function<void()>& finish) {
    if (!startDaemonAndWait(home)) return 1;
    if (prepare) prepare();
    int result = RUN_ALL_TESTS();
    if (finish) finish();
    stopDaemon();
    return result;
}

}  // namespace

int runWithPrivateKeyring(int argc, char** argv, const std::function<void()>& prepare,
                          const std::function<void()>& finish) {
    std::vector<std::string> originalArguments(argv, argv + argc);
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

    if (const char* home = std::getenv(kSessionHomeSetting)) return runInsideSession(home, prepare, finish);

    auto daemon = findProgram("gnome-keyring-daemon");
    if (!daemon) {
        ::setenv(kSkipSetting, "gnome-keyring-daemon is not installed (package gnome-keyring)", 1);
        if (prepare) prepare();
        int result = RUN_ALL_TESTS();
        if (finish) finish();
        return result;
    }
    auto runSession = findProgram("dbus-run-session");
    if (!runSession) {
        std::cerr << "dbus-run-session is not installed (package dbus-bin)\n";
        return 1;
    }

    auto home = makeTemporaryDirectory("zelk-keyring");
    pid_t child = ::fork();
    if (child == 0) {
        usePrivateHome(home);
        ::setenv(kSessionHomeSetting, home.c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        std::error_code error;
        auto self = std::filesystem::read_symlink("/proc/self/exe", error);
        std::vector<std::string> arguments = {runSession->string(), "--",
                                              error ? originalArguments[0] : self.string()};
        arguments.insert(arguments.end(), originalArguments.begin() + 1, originalArguments.end());
        std::vector<char*> pointers;
        for (auto& argument : arguments) pointers.push_back(argument.data());
        pointers.push_back(nullptr);
        ::execv(runSession->c_str(), pointers.data());
        std::perror("execv dbus-run-session");
        ::_exit(127);
    }
    int status = 0;
    while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return child > 0 ? exitCodeOf(status) : 1;
}

int runWithoutSessionBus(int argc, char** argv, const std::function<void()>& prepare,
                         const std::function<void()>& finish) {
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    auto home = makeTemporaryDirectory("zelk-keychain-home");
    usePrivateHome(home);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (prepare) prepare();
    int result = RUN_ALL_TESTS();
    if (finish) finish();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return result;
}

bool lockDefaultCollection() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!service) {
        g_clear_error(&error);
        return false;
    }
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    bool locked = false;
    if (collection) {
        GList objects{collection, nullptr, nullptr};
        locked = secret_service_lock_sync(service, &objects, nullptr, nullptr, &error) == 1;
        g_object_unref(collection);
    }
    g_clear_error(&error);
    g_object_unref(service);
    return locked;
}

bool restartKeyringDaemon() {
    const char* home = std::getenv(kSessionHomeSetting);
    if (!home || keyringDaemon <= 0) return false;
    stopDaemon();
    secret_service_disconnect();  // the old daemon's session is gone with it
    return startDaemonAndWait(home);
}

std::optional<std::string> secretServiceSkipReason() {
    if (const char* reason = std::getenv(kSkipSetting)) return std::string(reason);
    if (!std::getenv(kSessionHomeSetting)) return std::string("not running inside a private keyring session");
    return std::nullopt;
}

TemporaryDirectory::TemporaryDirectory(const std::string& prefix) : path_(makeTemporaryDirectory(prefix)) {}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

KeychainBackend::Ptr makeTestBackend(KeychainBackendKind kind, const std::filesystem::path& directory) {
    if (kind == KeychainBackendKind::secretService) return SecretServiceKeychainBackend::make();
    return FileKeychainBackend::make(
        {.storeFile = directory / "data" / "keychain" / "items.zkc", .keyFile = directory / "config" / "keychain.key"});
}

void removeAllItems(KeychainBackend& backend) {
    backend.deleteItems({.itemClass = ItemClass::genericPassword});
    backend.deleteItems({.itemClass = ItemClass::internetPassword});
}

void KeychainBackendTest::SetUp() {
    if (GetParam() == KeychainBackendKind::secretService) {
        if (auto reason = secretServiceSkipReason()) GTEST_SKIP() << "Secret Service not available: " << *reason;
    }
    directory.emplace();
    backend = makeTestBackend(GetParam(), directory->path());
}

void KeychainBackendTest::TearDown() {
    if (backend) removeAllItems(*backend);
    backend.reset();
    directory.reset();
}

std::string backendParamName(const ::testing::TestParamInfo<KeychainBackendKind>& info) {
    return info.param == KeychainBackendKind::secretService ? "secretService" : "file";
}

}  // namespace zelk::platform::testing
