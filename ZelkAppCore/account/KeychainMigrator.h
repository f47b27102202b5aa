#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "ZelkAppCore/account/ZelkUser.h"
#include "ZelkKeychain/ZelkKeychain.h"

namespace zelk::core {

/// Moves a stored user's VPN password from the keychain layout of earlier
/// versions to the current one, once per numbered version (kept in the user
/// defaults). Lines go to the core's default logger.
class KeychainMigrator {
public:
    /// `keychain`: one store that reads single passwords of the old layout and writes the current one.
    template <class Keychain>
    explicit KeychainMigrator(std::shared_ptr<Keychain> keychain)
        : migration_(keychain), passwords_(std::move(keychain)) {}
    virtual ~KeychainMigrator() noexcept = default;

    /// Runs every version step not yet run. Never throws.
    void migrate(const std::optional<ZelkUser>& for_);

    const std::string userDoesntExistMessage = "[KeychainMigration v%d] User doesn't exist";
    const std::string dontNeedMigrateMessage = "[KeychainMigration v%d] Don't need to migrate keychain";
    const std::string migrateToNewKeychainMessage = "[KeychainMigration v%d] Migrating to new keychain";
    const std::string passwordDeletionFailedMessage = "[KeychainMigration v%d] Password deletion failed with error: %@";
    const std::string migrationSucceededMessage = "[KeychainMigration v%d] Migration succeeded";
    const std::string migrationFailedMessage = "[KeychainMigration v%d] Migration failed with error: %@";
    const std::string privateKeyMigrationSucceeded = "[KeychainMigration v%d] Tessel private key migration succeeded";
    const std::string privateKeyMigrationFailed = "[KeychainMigration v%d] Tessel private key migration failed: %@";
    const std::string keychainMigrationVersionKey = "keychainMigrationVersionKey";

private:
    void migrateToVersion1(const std::optional<ZelkUser>& user);
    std::int64_t version() const;
    void setVersion(std::int64_t version);
    void logMessage(const std::string& message);
    void logError(const std::string& message, const std::exception& error);
    std::string format(const std::string& message) const;

    keychain::KeychainMigrationManaging::Ptr migration_;
    keychain::KeychainPasswordManaging::Ptr passwords_;
};

}  // namespace zelk::core
