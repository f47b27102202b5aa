#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ZelkLogger/Logger.h"
#include "platform/bundle/Bundle.h"
#include "platform/keychain/Keychain.h"
#include "platform/keychain/KeychainStatus.h"

namespace zelk::keychain {

using Bytes = std::vector<std::uint8_t>;

/// This library's own bundle ("com.zelkvpn.ZelkKeychain", named ZelkKeychain).
const platform::Bundle::Ptr& bundle();

/// The kind of a keychain item.
enum class KeychainType {
    password,    ///< "Password"
    configData,  ///< "ConfigData"
};

std::string_view rawValue(KeychainType type);
/// The kind whose raw value is exactly `rawValue` (case-sensitive), or none.
std::optional<KeychainType> keychainType(std::string_view rawValue);

/// Password items of the keychain store. Writes and deletes throw
/// platform::OSStatusError; reads throw ZelkKeychain::KeychainErrorException.
class KeychainPasswordManaging {
public:
    using Ptr = std::shared_ptr<KeychainPasswordManaging>;
    virtual ~KeychainPasswordManaging() noexcept = default;

    /// Adds the item of (kind, service, user name) with the password, or updates it in place.
    virtual void setPassword(const std::string& password, KeychainType for_, const std::string& userName,
                             const std::string& service) = 0;
    /// The item's data as UTF-8 text; none when the bytes are not valid UTF-8.
    virtual std::optional<std::string> getPassword(KeychainType for_, const std::string& userName,
                                                   const std::string& service) = 0;
    /// The item's persistent reference (always present on success).
    virtual std::optional<Bytes> getPasswordPersistentRef(KeychainType for_, const std::string& userName,
                                                          const std::string& service) = 0;
    /// Deletes the item; a missing item is an error too.
    virtual void deletePassword(KeychainType for_, const std::string& userName, const std::string& service) = 0;
    /// Deletes every password item of the store (any account); none at all is an error.
    virtual void deleteAllPasswords() = 0;
    /// Deletes the user's configuration item; a missing item is an error too.
    virtual void deleteConfigData(const std::string& username) = 0;
};

/// Configuration items of the keychain store.
class KeychainConfigManaging {
public:
    using Ptr = std::shared_ptr<KeychainConfigManaging>;
    virtual ~KeychainConfigManaging() noexcept = default;

    /// Stores the user's configuration bytes (adding the item or replacing its data)
    /// and returns the item's persistent reference.
    virtual Bytes setOrUpdateConfig(const Bytes& configData, const std::string& username) = 0;
};

/// Turns a persistent reference into the data of its item.
class ReferenceConverting {
public:
    using Ptr = std::shared_ptr<ReferenceConverting>;
    virtual ~ReferenceConverting() noexcept = default;

    /// The referenced item's data, or none (no such item, or any failure).
    virtual std::optional<Bytes> convert(const Bytes& reference) = 0;
};

/// Single-password items of earlier versions: the store's items whose account is a plain text.
class KeychainMigrationManaging {
public:
    using Ptr = std::shared_ptr<KeychainMigrationManaging>;
    virtual ~KeychainMigrationManaging() noexcept = default;

    /// The item's data as UTF-8 text (none when not valid UTF-8). Throws
    /// platform::OSStatusError, also for a missing item.
    virtual std::optional<std::string> getSinglePassword(const std::string& for_) = 0;
    /// Deletes the item. Throws platform::OSStatusError, also for a missing item.
    virtual void deleteSinglePassword(const std::string& for_) = 0;
};

/// Resolves persistent references of the items of any store.
class PersistentReferenceConverter final : public ReferenceConverting {
public:
    /// `backend` none: the process's keychain.
    explicit PersistentReferenceConverter(std::string keychainGroup, platform::KeychainBackend::Ptr backend = nullptr);

    std::optional<Bytes> convert(const Bytes& reference) override;

    const std::string& keychainGroup() const { return keychainGroup_; }

private:
    std::string keychainGroup_;
    platform::KeychainBackend::Ptr backend_;
};

/// Makes the access lists of new items.
class AccessListCreator {
public:
    /// An access list "ZelkVPN" trusting the applications at the paths; a path that
    /// names nothing is logged and skipped. None (logged) when no list can be made.
    std::optional<platform::AccessList> createAccess(const std::vector<std::string>& trustedAppPaths) const;
};

/// The keychain store: password items, configuration items, and the items of
/// earlier versions. Every item carries the main bundle's identifier as its
/// service and the store's access group. It keeps no state between calls; every
/// operation runs synchronously on the caller's thread.
class ZelkKeychain : public KeychainPasswordManaging, public KeychainConfigManaging, public KeychainMigrationManaging {
public:
    using Ptr = std::shared_ptr<ZelkKeychain>;

    enum class KeychainError {
        runtimeError,
        noPassword,                       ///< a read found no item
        failedToStorePersitentReference,  ///< storing configuration data gave no persistent reference
        unknown,                          ///< any other failure of a read
    };

    /// A KeychainError thrown.
    class KeychainErrorException : public std::exception {
    public:
        explicit KeychainErrorException(KeychainError error);
        KeychainError error() const noexcept { return error_; }
        const char* what() const noexcept override { return description_.c_str(); }

    private:
        KeychainError error_;
        std::string description_;
    };

    /// The legacy credentials: the user name is always present, the password
    /// is absent when the stored bytes are not UTF-8.
    struct OldCredentials {
        std::optional<std::string> userName;
        std::optional<std::string> password;
    };

    /// The label of password items.
    static constexpr const char* kPasswordLabel = "ZelkVPN";
    /// The label of configuration items.
    static constexpr const char* kConfigurationLabel = "ZelkVPN Configuration";
    /// The server attribute of the legacy internet-password item.
    static constexpr const char* kLegacyServer = "https://api.zelkvpn.com";

    /// Touches no item. `backend` none: the process's keychain, chosen on first use.
    ZelkKeychain(std::optional<std::vector<std::string>> trustedAppPaths, std::string keychainGroup,
                 platform::KeychainBackend::Ptr backend = nullptr);

    const ReferenceConverting::Ptr& persistentReferenceConverter() const { return persistentReferenceConverter_; }
    const std::string& keychainGroup() const { return keychainGroup_; }
    const std::optional<std::vector<std::string>>& trustedAppPaths() const { return trustedAppPaths_; }

    /// The service of every item: the main bundle's identifier, read once per process.
    static const std::string& serviceName();
    /// The library's logger, made once per process.
    static const logger::Logger::Ptr& logger();

    // Configuration items.
    Bytes setOrUpdateConfig(const Bytes& configData, const std::string& username) override;
    /// Adds the configuration item; `result` receives its persistent reference.
    virtual void setConfig(const Bytes& configData, const std::string& username, platform::KeychainResult& result);

    // Password items.
    void setPassword(const std::string& password, KeychainType for_, const std::string& userName,
                     const std::string& service) override;
    /// Adds a password item under the composed account `userName`.
    virtual void addSecItemCredentials(const Bytes& password, const std::string& userName);
    std::optional<std::string> getPassword(KeychainType for_, const std::string& userName,
                                           const std::string& service) override;
    std::optional<Bytes> getPasswordPersistentRef(KeychainType for_, const std::string& userName,
                                                  const std::string& service) override;
    void deleteAllPasswords() override;
    void deletePassword(KeychainType for_, const std::string& userName, const std::string& service) override;
    void deleteConfigData(const std::string& username) override;

    // Single passwords and the legacy item.
    std::optional<std::string> getSinglePassword(const std::string& for_) final;
    void deleteSinglePassword(const std::string& for_) final;
    /// Reads and deletes the legacy internet-password item. Throws platform::OSStatusError.
    OldCredentials getOldCredentials();
    /// Deletes every legacy item of the kind and account (any server). Throws platform::OSStatusError.
    void clearOldPassword(KeychainType type, const std::string& acc);

    // Helpers.
    /// The item's account: raw kind, colon, service, colon, user name.
    static std::string account(KeychainType type, const std::string& service, const std::string& userName);
    /// The account of a user's configuration item: "<username>: Configuration".
    static std::string configurationAccount(const std::string& username);
    /// Generic password, label "ZelkVPN", the service name, the access group, and the account when given.
    platform::KeychainQuery baseQuery(const std::optional<std::string>& account) const;
    /// The query with the read options added. `returnRef` asks for nothing more here:
    /// persistent references are this keychain's only item references.
    static platform::KeychainQuery readQuery(platform::KeychainQuery from, bool returnData, bool returnAttributes,
                                             bool returnRef, bool returnPersistentRef, bool failIfInteractionNeeded);
    /// Updates the item found by setPassword (or, with no fetched result, the one of the base query).
    void updateSecItemCredentials(platform::OSStatus fetchStatus, const platform::KeychainQuery& baseQuery,
                                  const Bytes& password, const std::string& userName,
                                  const std::optional<platform::KeychainResult>& attributesObject);
    void updateSecItem(const platform::KeychainQuery& searchQuery, const platform::KeychainAttributes& with);
    /// The data of a fetched result; throws `unknown` (logged) when there is none.
    Bytes validate(const std::optional<platform::KeychainResult>& passwordObject) const;
    /// The persistent reference of a fetched result; throws `unknown` (logged) when there is none.
    Bytes validatePasswordRef(const std::optional<platform::KeychainResult>& passwordObject) const;
    /// Throws the status error, logged first when `logError`.
    [[noreturn]] void throwSecurityError(platform::OSStatus with,
                                         const std::optional<platform::OSStatusError::UserInfo>& userInfo,
                                         bool logError) const;

private:
    platform::KeychainBackend& backend() const;
    /// Reads one password item; a missing item throws `noPassword`, any other failure `unknown`.
    platform::KeychainResult copyPasswordItem(const platform::KeychainQuery& query, const char* function) const;

    ReferenceConverting::Ptr persistentReferenceConverter_;
    AccessListCreator accessListCreator_;
    std::string keychainGroup_;
    std::optional<std::vector<std::string>> trustedAppPaths_;
    platform::KeychainBackend::Ptr backend_;
};

}  // namespace zelk::keychain
