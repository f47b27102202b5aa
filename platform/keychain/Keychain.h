#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keychain/KeychainStatus.h"

namespace zelk::platform {

using KeychainBytes = std::vector<std::uint8_t>;

/// The class of a keychain item.
enum class ItemClass : std::uint8_t {
    genericPassword = 1,   ///< identified by service, account and access group
    internetPassword = 2,  ///< identified by server, account and access group
};

/// When an item may be read.
enum class Accessibility : std::uint8_t {
    always = 1,
    alwaysThisDeviceOnly = 2,
};

/// An application trusted to read an item without asking.
struct TrustedApplication {
    std::string path;
    bool operator==(const TrustedApplication&) const = default;
};

/// The access list of an item: a descriptor and the trusted applications.
/// Kept with the item as attributes; the storage itself grants every process
/// of the user the same access.
struct AccessList {
    std::string descriptor;
    std::vector<TrustedApplication> trustedApplications;
    bool operator==(const AccessList&) const = default;
};

/// A trusted application for an existing file. errSecParam when the path is
/// empty or names nothing.
OSStatus secTrustedApplicationCreateFromPath(const std::string& path, TrustedApplication& application);
/// An access list with the descriptor and the applications (which may be empty).
/// errSecParam when the descriptor is empty.
OSStatus secAccessCreate(const std::string& descriptor, const std::vector<TrustedApplication>& applications,
                         AccessList& access);

/// The attributes of an item. In a query every present attribute must be equal
/// (data and access are never matched); in an add or update they are the values.
struct KeychainAttributes {
    std::optional<std::string> label;        ///< the item's label
    std::optional<std::string> service;      ///< generic passwords: the service
    std::optional<std::string> account;      ///< the account
    std::optional<std::string> accessGroup;  ///< the access group
    std::optional<std::string> generic;      ///< a free text attribute
    std::optional<std::string> server;       ///< internet passwords: the server
    std::optional<Accessibility> accessible;
    std::optional<AccessList> access;
    std::optional<KeychainBytes> data;  ///< the item's secret bytes
    bool operator==(const KeychainAttributes&) const = default;
};

/// A persistent reference: opaque bytes that name one item for as long as it exists.
using PersistentReference = KeychainBytes;

/// A query, or the description of an item to add.
struct KeychainQuery {
    ItemClass itemClass = ItemClass::genericPassword;
    KeychainAttributes attributes;
    /// Only the item with this persistent reference.
    std::optional<PersistentReference> persistentRef;
    /// What a read or an add hands back.
    bool returnData = false;
    bool returnAttributes = false;
    bool returnPersistentRef = false;
    /// A locked keychain fails with errSecInteractionNotAllowed instead of asking to be unlocked.
    bool failIfInteractionNeeded = false;
};

/// What a read or an add hands back: the parts the query asked for.
struct KeychainResult {
    /// The item's data; absent when the item was stored without any.
    std::optional<KeychainBytes> data;
    /// Every attribute of the item except its data.
    std::optional<KeychainAttributes> attributes;
    std::optional<PersistentReference> persistentRef;
};

/// One storage of keychain items. Every operation is synchronous, may be
/// called from any thread, and answers a status.
class KeychainBackend {
public:
    using Ptr = std::shared_ptr<KeychainBackend>;
    virtual ~KeychainBackend() noexcept = default;

    /// "secret-service" or "file".
    virtual std::string_view name() const = 0;

    /// Adds the item described by `item` (class, attributes and data). Fails with
    /// errSecDuplicateItem when an item of the same class, account, access group
    /// and service (generic) or server (internet) exists. On success `result`,
    /// when given, receives the new item's persistent reference if asked for.
    virtual OSStatus add(const KeychainQuery& item, KeychainResult* result) = 0;

    /// Reads the first item that matches; errSecItemNotFound when none does.
    virtual OSStatus copyMatching(const KeychainQuery& query, KeychainResult* result) = 0;

    /// Sets the present attributes of `changes` on every matching item, all or
    /// none: errSecItemNotFound when nothing matches, errSecDuplicateItem when an
    /// item would take the identity of another.
    virtual OSStatus update(const KeychainQuery& query, const KeychainAttributes& changes) = 0;

    /// Deletes every matching item; errSecItemNotFound when none does.
    virtual OSStatus deleteItems(const KeychainQuery& query) = 0;
};

/// Which storage a process uses.
enum class KeychainBackendKind { secretService, file };

/// The name of the environment setting that chooses the backend:
/// "secret-service" or "file".
inline constexpr const char* kKeychainBackendSetting = "ZELK_KEYCHAIN_BACKEND";

/// "secret-service" or "file".
std::string_view keychainBackendKindName(KeychainBackendKind kind);
std::optional<KeychainBackendKind> keychainBackendKind(std::string_view name);

/// Whether a session bus can be reached without starting one and has, or can
/// start, the Secret Service (org.freedesktop.secrets).
bool secretServiceReachable();

/// The backend a process uses, and why (for the log).
struct KeychainBackendChoice {
    KeychainBackendKind kind = KeychainBackendKind::file;
    std::string reason;
};

/// The service of the item that checks whether the Secret Service can store items.
inline constexpr const char* kKeychainProbeService = "com.zelkvpn.keychain-check";

/// The setting's backend when it names one. Otherwise the backend that already holds
/// the user's items, so that a keyring that is locked or gone for a while does not
/// hide them behind an empty store: the Secret Service when it holds items of ours
/// (locked ones too), else the file store when its file exists. With neither, a round
/// trip decides: the Secret Service when it stores, reads back and deletes a probe
/// item (the service may ask the user to unlock the keyring), else the file store.
/// Talks to the Secret Service: call it off the main thread or where the keychain is
/// first needed.
KeychainBackendChoice chooseKeychainBackend();
/// The kind of chooseKeychainBackend().
KeychainBackendKind detectKeychainBackendKind();

/// A new backend of the kind with its default settings.
KeychainBackend::Ptr makeKeychainBackend(KeychainBackendKind kind);

/// The process's backend, chosen (chooseKeychainBackend) and made on first use.
KeychainBackend::Ptr defaultKeychainBackend();
/// Why the process's backend was chosen, choosing it when that has not happened yet;
/// empty for a backend that setDefaultKeychainBackend gave.
std::string defaultKeychainBackendReason();
/// Replaces the process's backend (none: choose again on next use).
void setDefaultKeychainBackend(KeychainBackend::Ptr backend);

}  // namespace zelk::platform
