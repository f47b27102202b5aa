#include "platform/keychain/Keychain.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/keychain/FileKeychainBackend.h"
#include "platform/keychain/SecretServiceKeychainBackend.h"
#include "platform/keychain/detail/SecretLibrary.h"

namespace zelk::platform {

OSStatus secTrustedApplicationCreateFromPath(const std::string& path, TrustedApplication& application) {
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0) return errSecParam;
    application = TrustedApplication{path};
    return errSecSuccess;
}

OSStatus secAccessCreate(const std::string& descriptor, const std::vector<TrustedApplication>& applications,
                         AccessList& access) {
    if (descriptor.empty()) return errSecParam;
    access = AccessList{.descriptor = descriptor, .trustedApplications = applications};
    return errSecSuccess;
}

std::string_view keychainBackendKindName(KeychainBackendKind kind) {
    return kind == KeychainBackendKind::secretService ? "secret-service" : "file";
}

std::optional<KeychainBackendKind> keychainBackendKind(std::string_view name) {
    if (name == "secret-service") return KeychainBackendKind::secretService;
    if (name == "file") return KeychainBackendKind::file;
    return std::nullopt;
}

namespace {

constexpr const char* kSecretServiceName = "org.freedesktop.secrets";
constexpr int kBusCallTimeoutMilliseconds = 3000;

/// The session bus's address when one is configured; never starts a bus.
std::optional<std::string> sessionBusAddress() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return address;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        auto socket = std::filesystem::path(runtime) / "bus";
        struct stat info {};
        if (::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) return "unix:path=" + socket.string();
    }
    return std::nullopt;
}

GVariant* callBus(GDBusConnection* connection, const char* method, GVariant* parameters, const char* replyType) {
    return keychain_detail::secret().g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, parameters,
        G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMilliseconds, nullptr, nullptr);
}

std::mutex defaultMutex;
KeychainBackend::Ptr defaultBackend;

}  // namespace

bool secretServiceReachable() {
    auto address = sessionBusAddress();
    if (!address) return false;
    GDBusConnection* connection = keychain_detail::secret().g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!connection) return false;

    bool reachable = false;
    if (GVariant* reply = callBus(connection, "NameHasOwner", g_variant_new("(s)", kSecretServiceName), "(b)")) {
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        reachable = owned;
        g_variant_unref(reply);
    }
    if (!reachable) {
        if (GVariant* reply = callBus(connection, "ListActivatableNames", nullptr, "(as)")) {
            GVariantIter* names = nullptr;
            g_variant_get(reply, "(as)", &names);
            const gchar* name = nullptr;
            while (g_variant_iter_next(names, "&s", &name)) {
                if (std::string_view(name) == kSecretServiceName) reachable = true;
            }
            g_variant_iter_free(names);
            g_variant_unref(reply);
        }
    }
    keychain_detail::secret().g_dbus_connection_close_sync(connection, nullptr, nullptr);
    keychain_detail::secret().g_object_unref(connection);
    return reachable;
}

KeychainBackendKind detectKeychainBackendKind() {
    if (const char* setting = std::getenv(kKeychainBackendSetting); setting && *setting) {
        if (auto kind = keychainBackendKind(setting)) return *kind;
    }
    return secretServiceReachable() ? KeychainBackendKind::secretService : KeychainBackendKind::file;
}

KeychainBackend::Ptr makeKeychainBackend(KeychainBackendKind kind) {
    if (kind == KeychainBackendKind::secretService) return SecretServiceKeychainBackend::make();
    return FileKeychainBackend::make();
}

KeychainBackend::Ptr defaultKeychainBackend() {
    std::lock_guard lock(defaultMutex);
    if (!defaultBackend) defaultBackend = makeKeychainBackend(detectKeychainBackendKind());
    return defaultBackend;
}

void setDefaultKeychainBackend(KeychainBackend::Ptr backend) {
    std::lock_guard lock(defaultMutex);
    defaultBackend = std::move(backend);
}

}  // namespace zelk::platform
