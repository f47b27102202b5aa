/*
 * Chooses where a process keeps its keychain items, and builds the small value types that go with
 * them. The choice runs from an environment setting, through a look at the session bus, to where
 * items already lie, and ends with a trial write when none of these decides. The outcome is kept
 * as one process-wide backend with its reason, both guarded by a single mutex and filled on first
 * use. Replacing that backend with null makes the next use choose again.
 */
#include "platform/keychain/Keychain.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/keychain/FileKeychainBackend.h"
#include "platform/keychain/SecretServiceKeychainBackend.h"
#include "platform/keychain/detail/ItemRecords.h"
#include "platform/keychain/detail/SecretLibrary.h"

namespace zelk::platform {

// The check follows symbolic links and accepts whatever exists, a directory too. On failure
// `application` keeps its old value.
OSStatus secTrustedApplicationCreateFromPath(const std::string& path, TrustedApplication& application) {
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0) return errSecParam;
    application = TrustedApplication{path};
    return errSecSuccess;
}

OSStatus secAccessCreate(const std::string& descriptor, const std::vector<TrustedApplication>& applications,
                         AccessList& access) {
    if (descriptor.empty()) return errSecParam;
    // The application paths are taken as given; existence is checked only in
    // secTrustedApplicationCreateFromPath.
    access = AccessList{.descriptor = descriptor, .trustedApplications = applications};
    return errSecSuccess;
}

std::string_view keychainBackendKindName(KeychainBackendKind kind) {
    return kind == KeychainBackendKind::secretService ? "secret-service" : "file";
}

// The match is exact, so "File" or "file " gives nullopt.
std::optional<KeychainBackendKind> keychainBackendKind(std::string_view name) {
    if (name == "secret-service") return KeychainBackendKind::secretService;
    if (name == "file") return KeychainBackendKind::file;
    return std::nullopt;
}

namespace {

constexpr const char* kSecretServiceName = "org.freedesktop.secrets";
// Applies to each call: secretServiceReachable makes up to two, so they can wait 6000 ms together,
// connecting not included.
constexpr int kBusCallTimeoutMilliseconds = 3000;

/// The session bus's address when one is configured; never starts a bus.
std::optional<std::string> sessionBusAddress() {
    // A variable that is set but empty counts as unset. The address is returned untested; a dead
    // one shows up when connecting.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return address;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        auto socket = std::filesystem::path(runtime) / "bus";
        struct stat info {};
        // With XDG_RUNTIME_DIR=/run/user/1000 and a socket there, the result is
        // "unix:path=/run/user/1000/bus". A plain file of that name is passed over.
        if (::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) return "unix:path=" + socket.string();
    }
    return std::nullopt;
}

// Returns null on error, timeout or a reply of another type than `replyType`, so callers may
// unpack a non-null reply without checking its type. The caller owns the reply and must unref it.
GVariant* callBus(GDBusConnection* connection, const char* method, GVariant* parameters, const char* replyType) {
    return keychain_detail::secret().g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, parameters,
        G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMilliseconds, nullptr, nullptr);
}

// Guards the two variables below, which must change together so that the reason describes the
// current backend.
std::mutex defaultMutex;
KeychainBackend::Ptr defaultBackend;
std::string defaultReason;

std::string statusText(OSStatus status) {
    return secCopyErrorMessageString(status).value_or("status " + std::to_string(status));
}

/// Whether the Secret Service holds items of ours, locked ones included (asks no one).
bool holdsItems(KeychainBackend& secretService) {
    for (const auto itemClass : {ItemClass::genericPassword, ItemClass::internetPassword}) {
        // No result is passed because the status alone answers. Statuses other than these two,
        // errors included, count as no items in that class.
        const auto status =
            secretService.copyMatching({.itemClass = itemClass, .failIfInteractionNeeded = true}, nullptr);
        if (status == errSecSuccess || status == errSecInteractionNotAllowed) return true;
    }
    return false;
}

/// Stores, reads back and deletes an item of its own; errSecSuccess when all three worked.
OSStatus roundTrip(KeychainBackend& backend) {
    KeychainQuery probe{.itemClass = ItemClass::genericPassword};
    probe.attributes.service = kKeychainProbeService;
    // An account of its own, so that two processes that check at once do not meet.
    std::string account;
    for (const auto byte : keychain_detail::newPersistentId()) {
        // Two hex digits per byte, high half first: 0xA7 becomes "a7". This keeps the raw bytes
        // printable as an account name.
        account += "0123456789abcdef"[byte >> 4];
        account += "0123456789abcdef"[byte & 15];
    }
    probe.attributes.account = account;
    KeychainQuery item = probe;
    item.attributes.label = "ZelkVPN keychain check";
    item.attributes.data = KeychainBytes{'c', 'h', 'e', 'c', 'k'};
    if (const auto status = backend.add(item, nullptr); status != errSecSuccess) return status;

    KeychainQuery read = probe;
    read.returnData = true;
    KeychainResult result;
    OSStatus status = backend.copyMatching(read, &result);
    // Missing data differs from "check" too, so an item that comes back without its bytes fails
    // the trip.
    if (status == errSecSuccess && result.data != item.attributes.data) status = errSecDecode;
    // Deleted whatever the read answered: the check leaves nothing behind.
    const auto deleted = backend.deleteItems(probe);
    // The read's failure is reported first; after a good read a failed delete still fails the
    // trip.
    return status != errSecSuccess ? status : deleted;
}

}  // namespace

bool secretServiceReachable() {
    auto address = sessionBusAddress();
    if (!address) return false;
    // The message bus flag makes GDBus send the Hello greeting that a bus demands before other
    // calls. The connection is private to this function, so closing it below disturbs no other
    // user of the bus.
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
    // A service that isn't running has no owner yet, but the bus may be able to start it on
    // demand; that counts as reachable.
    if (!reachable) {
        if (GVariant* reply = callBus(connection, "ListActivatableNames", nullptr, "(as)")) {
            GVariantIter* names = nullptr;
            g_variant_get(reply, "(as)", &names);
            const gchar* name = nullptr;
            // "&s" lends the string instead of copying it, so `name` is not freed, while the
            // iterator must be.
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

KeychainBackendChoice chooseKeychainBackend() {
    using Kind = KeychainBackendKind;
    if (const char* setting = std::getenv(kKeychainBackendSetting); setting && *setting) {
        // An unknown name is ignored, and the choice goes on as if the setting were absent.
        if (auto kind = keychainBackendKind(setting)) return {*kind, std::string(kKeychainBackendSetting) + " names it"};
    }
    if (!secretServiceReachable()) return {Kind::file, "no Secret Service on the session bus"};
    const auto secretService = SecretServiceKeychainBackend::make();
    if (holdsItems(*secretService)) return {Kind::secretService, "the Secret Service holds the user's items"};
    const auto storeFile = FileKeychainBackend::defaultSettings().storeFile;
    std::error_code ec;
    // Only a definite "not found" counts as no store. A dangling link, or a path that can't be
    // examined, still selects the file backend, so its items aren't hidden behind another storage.
    // The error_code overload reports failures without throwing.
    if (!storeFile.empty() &&
        std::filesystem::symlink_status(storeFile, ec).type() != std::filesystem::file_type::not_found) {
        return {Kind::file, "the file keychain holds the user's items"};
    }
    // Comes last because it writes to the keyring and may prompt the user; the earlier answers
    // avoid both.
    if (const auto status = roundTrip(*secretService); status != errSecSuccess) {
        return {Kind::file, "the Secret Service cannot keep items: " + statusText(status)};
    }
    return {Kind::secretService, "the Secret Service keeps items"};
}

KeychainBackendKind detectKeychainBackendKind() { return chooseKeychainBackend().kind; }

KeychainBackend::Ptr makeKeychainBackend(KeychainBackendKind kind) {
    if (kind == KeychainBackendKind::secretService) return SecretServiceKeychainBackend::make();
    return FileKeychainBackend::make();
}

namespace {

/// The process's backend, chosen when there is none; the caller holds defaultMutex.
const KeychainBackend::Ptr& defaultBackendLocked() {
    // The lock is held through the whole choice, bus calls included, so threads arriving meanwhile
    // wait and then share the same backend.
    if (!defaultBackend) {
        auto choice = chooseKeychainBackend();
        defaultBackend = makeKeychainBackend(choice.kind);
        defaultReason = std::move(choice.reason);
    }
    return defaultBackend;
}

}  // namespace

KeychainBackend::Ptr defaultKeychainBackend() {
    std::lock_guard lock(defaultMutex);
    // Hands out a shared pointer of its own, so a caller can go on using its backend after
    // setDefaultKeychainBackend replaces it.
    return defaultBackendLocked();
}

std::string defaultKeychainBackendReason() {
    std::lock_guard lock(defaultMutex);
    // Called for its side effect: it fills the reason if no backend exists yet.
    defaultBackendLocked();
    return defaultReason;
}

void setDefaultKeychainBackend(KeychainBackend::Ptr backend) {
    std::lock_guard lock(defaultMutex);
    defaultBackend = std::move(backend);
    // The old reason would not fit the new backend. After a null backend, the next use writes a
    // fresh one.
    defaultReason.clear();
}

}  // namespace zelk::platform
