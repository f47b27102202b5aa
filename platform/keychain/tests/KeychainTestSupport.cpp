/*
 * Gives keychain tests a keyring daemon, a session bus and a home directory of their own.
 * runWithPrivateKeyring works in two processes: the outer one makes the home, changes its own
 * environment and runs the same binary again under dbus-run-session; the inner one finds
 * kSessionHomeSetting, starts the daemon, runs the tests and stops the daemon. The environment
 * thus carries the state from one process to the other, while keyringDaemon holds the running
 * daemon inside the inner one. KeychainBackendTest asks secretServiceSkipReason, which reads the
 * same settings, before it makes a Secret Service backend.
 */
#include "platform/keychain/tests/KeychainTestSupport.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>

#include <libsecret/secret.h>

#include "platform/keychain/FileKeychainBackend.h"
#include "platform/keychain/SecretServiceKeychainBackend.h"
#include "platform/process/Process.h"

extern char** environ;

namespace zelk::platform {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// KeychainBackendKind, not in testing.
void PrintTo(KeychainBackendKind kind, std::ostream* out) { *out << keychainBackendKindName(kind); }
}  // namespace zelk::platform

namespace zelk::platform::testing {

namespace {

// Holds the private home's path; its presence tells the second run of the binary that it is
// already inside the session.
constexpr const char* kSessionHomeSetting = "ZELK_KEYRING_TEST_HOME";
// Holds the text of the reason, not a flag: secretServiceSkipReason returns it as it stands.
constexpr const char* kSkipSetting = "ZELK_KEYRING_TEST_SKIP";
// Has to stay the same across restarts, because a new daemon opens the login keyring that an
// earlier one made with it.
constexpr const char* kKeyringPassword = "zelk-test-keyring";
constexpr auto kDaemonStartLimit = std::chrono::seconds(15);
constexpr auto kDaemonStopLimit = std::chrono::seconds(5);

// Tries the PATH entries in order. With "/opt/bin::/bin" the empty middle entry gives a candidate
// without a parent path and is passed over, so the current directory is not searched. After the
// last entry `start` is one past the size, which ends the loop.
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

/// Points HOME and the XDG directories into `home`; the runtime directory is empty and private.
void usePrivateHome(const std::filesystem::path& home) {
    for (const char* sub : {"data", "config", "cache", "run"}) std::filesystem::create_directories(home / sub);
    ::chmod((home / "run").c_str(), 0700);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    // Settings inherited from the caller's shell would otherwise override the backend choice and
    // the file locations under the private home.
    for (const char* setting :
         {kKeychainBackendSetting, FileKeychainBackend::kStoreFileSetting, FileKeychainBackend::kKeyFileSetting}) {
        ::unsetenv(setting);
    }
    // A keyring that wants to be unlocked finds no display to ask on.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
}

// Follows the shell's convention for a process that did not exit by itself: signal 9 becomes 137.
int exitCodeOf(const ExitStatus& status) {
    return status.kind == ExitStatus::Kind::exited ? status.value : 128 + status.value;
}

/// This process's environment, as set up for the session, handed on explicitly.
std::vector<std::string> ownEnvironment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
    return entries;
}

/// Starts gnome-keyring-daemon in the foreground with the login keyring unlocked.
std::optional<Process> startKeyringDaemon(const std::filesystem::path& daemon, const std::filesystem::path& logFile) {
    // Truncated at each start, so after a restart the log holds the output of the latest daemon
    // alone.
    const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log < 0) return std::nullopt;
    // Declared outside the try block: if sending the password throws after the spawn, the caller
    // still receives the running process and can stop it.
    std::optional<Process> child;
    try {
        child = Process::spawn({.arguments = {daemon.string(), "--foreground", "--unlock", "--components=secrets"},
                                .environment = ownEnvironment(),
                                .input = Stream::pipe(),
                                .output = Stream::descriptor(log),
                                .error = Stream::descriptor(log)});
        // The daemon takes everything up to the end of its input as the password. So no newline is
        // sent, and the pipe has to be closed before the daemon can go on.
        const std::string password = kKeyringPassword;
        if (::write(child->input(), password.data(), password.size()) < 0) std::perror("write");
        child->closeInput();
    } catch (const std::exception& error) {
        std::cerr << "cannot start " << daemon << ": " << error.what() << "\n";
    }
    ::close(log);
    return child;
}

/// Whether org.freedesktop.secrets has an owner on the session bus.
bool secretServiceOwned() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address) return false;
    // A connection of its own, not GLib's shared one, so it can be closed here without affecting
    // other users of the bus. The second flag makes GLib say Hello to the bus, which has to come
    // before any other call.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!connection) return false;
    bool owned = false;
    // The question goes to the bus itself and does not start the service. No reply within 2000 ms
    // counts as not owned.
    if (GVariant* reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
            nullptr, nullptr)) {
        // "(b)" stores a gboolean, which is as wide as an int; the address of a bool would be too
        // small for it.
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

// Empty until startDaemonAndWait fills it and again after stopDaemon, so it is also how
// restartKeyringDaemon knows that there is a daemon to replace.
std::optional<Process> keyringDaemon;

void stopDaemon() {
    if (keyringDaemon) keyringDaemon->terminate(kDaemonStopLimit);
    keyringDaemon.reset();
    // Wait (bounded) until the bus has dropped the name, so that a new daemon can take it.
    testsupport::eventually(secretServiceGone, kDaemonStopLimit);
}

/// Starts the daemon and waits until it serves the Secret Service.
bool startDaemonAndWait(const std::filesystem::path& home) {
    auto daemon = findProgram("gnome-keyring-daemon");
    if (!daemon) {
        std::cerr << "gnome-keyring-daemon disappeared\n";
        return false;
    }
    auto logFile = home / "gnome-keyring.log";
    keyringDaemon = startKeyringDaemon(*daemon, logFile);
    if (!keyringDaemon) return false;
    // Latched by the lambda below: once the daemon's end has been seen, waitFor is not called
    // again.
    bool exited = false;
    // The wait ends early when the daemon dies, so a true result has two meanings. If the daemon
    // exits after 200 ms, `owned` and `exited` are both true, and the test below still treats the
    // start as failed.
    const bool owned = testsupport::eventually(
        [&] {
            exited = exited || keyringDaemon->waitFor(std::chrono::milliseconds(0)).has_value();
            return exited || secretServiceOwned();
        },
        kDaemonStartLimit);
    if (owned && !exited) return true;
    std::cerr << "gnome-keyring-daemon did not take org.freedesktop.secrets; its output:\n"
              << testsupport::readFile(logFile) << "\n";
    // Comes after the log has been printed and leaves keyringDaemon empty, also when the daemon is
    // alive but never took the name.
    stopDaemon();
    return false;
}

// `finish` runs before the daemon stops, so it can still reach the Secret Service. If the daemon
// does not start, neither callback runs and the result is 1.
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
    // Copied before InitGoogleTest, which removes the flags it knows from argv; the second run
    // needs them too, for instance --gtest_filter.
    std::vector<std::string> originalArguments(argv, argv + argc);
    ::testing::InitGoogleTest(&argc, argv);
    // Listing needs no keyring, so it is answered here without a daemon or a second process.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

    // Ends the recursion: the run under dbus-run-session inherits the setting and turns off here.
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
    // Unlike a missing daemon, which leads to skipped tests, a missing dbus-run-session fails the
    // whole run.
    if (!runSession) {
        std::cerr << "dbus-run-session is not installed (package dbus-bin)\n";
        return 1;
    }

    auto home = testsupport::makeUniqueDirectory(std::filesystem::temp_directory_path(), "zelk-keyring");
    // The session's environment is this process's, changed here and handed on whole.
    usePrivateHome(home);
    ::setenv(kSessionHomeSetting, home.c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::error_code error;
    // The link names the running binary even when it was started through PATH or by a relative
    // name; argv[0] is the fallback when it cannot be read.
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    std::vector<std::string> arguments = {runSession->string(), "--", error ? originalArguments[0] : self.string()};
    arguments.insert(arguments.end(), originalArguments.begin() + 1, originalArguments.end());
    // Stays 1 when the spawn throws, so a session that never ran is not reported as passed.
    int result = 1;
    try {
        result = exitCodeOf(Process::spawn({.arguments = arguments,
                                            .environment = ownEnvironment(),
                                            .output = Stream::descriptor(STDOUT_FILENO),
                                            .error = Stream::descriptor(STDERR_FILENO)})
                                .wait());
    } catch (const std::exception& spawnError) {
        std::cerr << "cannot run dbus-run-session: " << spawnError.what() << "\n";
    }
    std::error_code ignored;
    // The inner process has ended by now, and its daemon with it. A failed removal does not change
    // the test result.
    std::filesystem::remove_all(home, ignored);
    return result;
}

int runWithoutSessionBus(int argc, char** argv, const std::function<void()>& prepare,
                         const std::function<void()>& finish) {
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    auto home = testsupport::makeUniqueDirectory(std::filesystem::temp_directory_path(), "zelk-keychain-home");
    // Has to come before `prepare` and the tests, which may look up paths from HOME and the XDG
    // variables.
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
        // A one-element list on the stack is enough, since the list is only read during the call.
        // The call returns the number of objects locked, hence the comparison with 1.
        GList objects{collection, nullptr, nullptr};
        locked = secret_service_lock_sync(service, &objects, nullptr, nullptr, &error) == 1;
        g_object_unref(collection);
    }
    // Does nothing when no error was set, so it serves success, a failed lookup and a failed lock
    // alike.
    g_clear_error(&error);
    g_object_unref(service);
    return locked;
}

// The items survive because the keyring files lie under the private home, which stays in place. If
// the new daemon fails to start, keyringDaemon is left empty and further calls return false.
bool restartKeyringDaemon() {
    const char* home = std::getenv(kSessionHomeSetting);
    if (!home || !keyringDaemon) return false;
    stopDaemon();
    secret_service_disconnect();  // the old daemon's session is gone with it
    return startDaemonAndWait(home);
}

std::optional<std::string> secretServiceSkipReason() {
    // Asked first, because it names the missing package; the second reason is the general one for
    // binaries started in another way.
    if (const char* reason = std::getenv(kSkipSetting)) return std::string(reason);
    if (!std::getenv(kSessionHomeSetting)) return std::string("not running inside a private keyring session");
    return std::nullopt;
}

KeychainBackend::Ptr makeTestBackend(KeychainBackendKind kind, const std::filesystem::path& directory) {
    // `directory` plays no part for this kind: its tests share the session's one keyring, so they
    // depend on removeAllItems to start empty.
    if (kind == KeychainBackendKind::secretService) return SecretServiceKeychainBackend::make();
    return FileKeychainBackend::make(
        {.storeFile = directory / "data" / "keychain" / "items.zkc", .keyFile = directory / "config" / "keychain.key"});
}

void removeAllItems(KeychainBackend& backend) {
    // A query with nothing but a class matches all items of that class. The results are ignored,
    // as an empty store is no failure here.
    backend.deleteItems({.itemClass = ItemClass::genericPassword});
    backend.deleteItems({.itemClass = ItemClass::internetPassword});
}

void KeychainBackendTest::SetUp() {
    if (GetParam() == KeychainBackendKind::secretService) {
        // GTEST_SKIP returns from SetUp, so `backend` stays null; TearDown runs all the same and
        // therefore checks it.
        if (auto reason = secretServiceSkipReason()) GTEST_SKIP() << "Secret Service not available: " << *reason;
    }
    directory.emplace();
    backend = makeTestBackend(GetParam(), directory->path());
}

void KeychainBackendTest::TearDown() {
    if (backend) removeAllItems(*backend);
    // The backend goes before the directory that holds the file store's files.
    backend.reset();
    directory.reset();
}

std::string backendParamName(const ::testing::TestParamInfo<KeychainBackendKind>& info) {
    // GoogleTest accepts only letters, digits and underscores in these names.
    return info.param == KeychainBackendKind::secretService ? "secretService" : "file";
}

}  // namespace zelk::platform::testing
