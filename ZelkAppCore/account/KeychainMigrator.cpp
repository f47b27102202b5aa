/*
 * Brings a user's stored password to the current keychain layout in numbered steps, with a counter
 * in the user defaults telling which steps remain. Step 1 looks for an old item, deletes it and
 * writes the password under the current service name; step 2 records its number and logs a line.
 * Keychain failures are logged and not passed on. The log texts contain the stored version, so the
 * counter has to be set before a step logs.
 */
#include "ZelkAppCore/account/KeychainMigrator.h"

#include "ZelkAppCore/account/UserSession.h"
#include "ZelkAppCore/database/DatabaseDefaultLogger.h"
#include "platform/defaults/UserDefaults.h"

namespace zelk::core {

namespace {

// Replaces one occurrence at most and leaves the text alone when there is none.
void replaceFirst(std::string& text, const std::string& what, const std::string& with) {
    if (auto at = text.find(what); at != std::string::npos) text.replace(at, what.size(), with);
}

}  // namespace

// A stored 0 runs both steps, 1 runs the second and 2 runs neither. The version is read again for
// the second test, after step 1 has recorded its own number.
void KeychainMigrator::migrate(const std::optional<ZelkUser>& for_) {
    if (version() < 1) migrateToVersion1(for_);
    if (version() < 2) {
        setVersion(2);
        logMessage(migrateToNewKeychainMessage);
    }
}

void KeychainMigrator::migrateToVersion1(const std::optional<ZelkUser>& user) {
    // Recorded first: whatever happens below, this step does not run again.
    setVersion(1);
    // A missing user or hash also completes the step, since its number is already recorded.
    if (!user || !user->usernameHash || !user->passwordHash) return logMessage(userDoesntExistMessage);
    const std::string& userName = *user->usernameHash;

    std::optional<std::string> oldPassword;
    try {
        oldPassword = migration_->getSinglePassword(userName);
    } catch (const std::exception&) {
        // No old item.
    }
    if (!oldPassword) return logMessage(dontNeedMigrateMessage);

    logMessage(migrateToNewKeychainMessage);
    try {
        // Deleting before writing loses nothing needed, because the password to write comes from
        // the user record. A failed deletion is logged and the write still goes ahead.
        migration_->deleteSinglePassword(userName);
    } catch (const std::exception& error) {
        logError(passwordDeletionFailedMessage, error);
    }
    // The record's password is the one in use; the old item only shows that one was kept.
    try {
        passwords_->setPassword(*user->passwordHash, keychain::KeychainType::password, userName,
                                KeychainServiceName::appLogin);
        logMessage(migrationSucceededMessage);
    } catch (const std::exception& error) {
        logError(migrationFailedMessage, error);
    }
}

std::int64_t KeychainMigrator::version() const {
    return platform::UserDefaults::standard()->integer(keychainMigrationVersionKey);
}

void KeychainMigrator::setVersion(std::int64_t version) {
    platform::UserDefaults::standard()->set(platform::DefaultsValue(version), keychainMigrationVersionKey);
}

std::string KeychainMigrator::format(const std::string& message) const {
    std::string text = message;
    replaceFirst(text, "%d", std::to_string(version()));
    return text;
}

void KeychainMigrator::logMessage(const std::string& message) { databaseDefaultLogger()->verbose(format(message)); }

void KeychainMigrator::logError(const std::string& message, const std::exception& error) {
    // The version is filled in first and the error text last, so a "%d" inside the error text is
    // left as it is.
    std::string text = format(message);
    replaceFirst(text, "%@", error.what());
    databaseDefaultLogger()->error(text);
}

}  // namespace zelk::core
