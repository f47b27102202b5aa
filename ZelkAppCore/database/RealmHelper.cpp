#include "ZelkAppCore/database/RealmHelper.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "ZelkAppCore/api/CoreBundle.h"
#include "ZelkAppCore/database/ApplicationSupport.h"
#include "ZelkAppCore/database/DatabaseDefaultLogger.h"
#include "ZelkAppCore/database/RealmFilesRemover.h"
#include "ZelkAppCore/database/RealmMigrations.h"
#include "ZelkAppCore/database/StoreWrite.h"
#include "ZelkAppCore/notifications/AckMessage.h"
#include "ZelkAppCore/notifications/NotificationRecords.h"
#include "platform/bundle/Bundle.h"

namespace zelk::core {

using platform::ObjectStore;

namespace {

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::string errorText(int error) { return std::error_code(error, std::system_category()).message(); }

std::string bundleIdentifier() {
    // The main bundle names the folder; without an identifier, the core's own bundle does.
    if (auto identifier = platform::Bundle::main()->bundleIdentifier(); !identifier.empty()) return identifier;
    return core::bundle()->bundleIdentifier();
}

bool pathExists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

}  // namespace

// ---------------------------------------------------------------- EncryptionMigrator

void RealmHelper::EncryptionMigrator::migrate(const std::filesystem::path& to,
                                              const std::vector<std::uint8_t>& key) const {
    const std::filesystem::path folder = to.parent_path();
    const RealmFilesRemover remover{SystemFileManager::defaultManager(), logger};

    auto copy = [&](const std::filesystem::path& source, const std::optional<std::vector<std::uint8_t>>& sourceKey) {
        {
            auto store = ObjectStore::open(storeConfiguration(source, sourceKey, logger));
            remover.removeFiles(to.string());
            try {
                store->writeCopy(to, key);
            } catch (const std::exception& error) {
                throw Error::writeCopy(error);
            }
        }
        remover.removeFiles(source.string());
    };

    try {
        const std::filesystem::path unencrypted = folder / oldDbFileName;
        const std::filesystem::path olderKeyFile = folder / oldEncryptedDBFileName;
        if (pathExists(unencrypted)) {
            bool discard = false;
            try {
                discard = ObjectStore::schemaVersionAtPath(unencrypted) <= 17;
            } catch (const std::exception&) {
                discard = true;
            }
            if (discard) {
                remover.removeFiles(unencrypted.string());
            } else {
                copy(unencrypted, std::nullopt);
            }
        } else if (pathExists(olderKeyFile)) {
            std::optional<std::vector<std::uint8_t>> olderKey;
            if (auto text = platform::Bundle::main()->object(olderKeyInfoKey)) olderKey = bytes(*text);
            if (!olderKey) {
                throw std::runtime_error("no older key is configured (" + std::string(olderKeyInfoKey) + ")");
            }
            copy(olderKeyFile, olderKey);
        }
    } catch (const Error& error) {
        databaseDefaultLogger()->error(error.what());
    } catch (const std::exception& error) {
        databaseDefaultLogger()->error(std::string("Error realm migration: ") + error.what());
    }
}

// ---------------------------------------------------------------- RealmHelper

platform::StoreConfiguration RealmHelper::storeConfiguration(const std::filesystem::path& path,
                                                             const std::optional<std::vector<std::uint8_t>>& key,
                                                             const LoggerDescriber::Ptr& logger) {
    platform::StoreConfiguration configuration;
    configuration.path = path;
    configuration.schemaVersion = schemaVersion;
    configuration.setEncryptionKey(key);
    configuration.migrationBlock = [logger](platform::Migration& migration, std::uint64_t oldSchemaVersion) {
        RealmMigrations::migrate(migration, oldSchemaVersion, schemaVersion, logger);
    };
    return configuration;
}

RealmHelper::RealmHelper(std::vector<std::string> protocols, const std::string& encryptionKey,
                         LoggerDescriber::Ptr customLogger)
    : bundle(bundleIdentifier()),
      logger(customLogger ? std::move(customLogger) : databaseDefaultLogger()),
      supportedProtocols(std::move(protocols)),
      databaseEncryptionKey(bytes(encryptionKey)) {
    containerPath = applicationSupportDirectory().string() + "/" + bundle + "/";
    const std::filesystem::path storePath = containerPath + newEncryptedDBFileName;
    EncryptionMigrator{newEncryptedDBFileName, oldEncryptedDBFileName, oldDbFileName, this->logger}.migrate(
        storePath, databaseEncryptionKey);
    realmConfig = storeConfiguration(storePath, databaseEncryptionKey, this->logger);
    createAppContainerFolder();
    checkIfDBIsInHomePath();
}

RealmHelper::~RealmHelper() {
    if (!databaseEncryptionKey.empty()) ::explicit_bzero(databaseEncryptionKey.data(), databaseEncryptionKey.size());
}

void RealmHelper::createAppContainerFolder() {
    if (pathExists(containerPath)) return;
    std::error_code error;
    std::filesystem::create_directories(containerPath, error);
    if (error) databaseDefaultLogger()->error("Can't create home path " + error.message());
}

void RealmHelper::checkIfDBIsInHomePath() {
    const std::string source = (applicationSupportDirectory() / newEncryptedDBFileName).string();
    const std::string destination = containerPath + newEncryptedDBFileName;
    if (!pathExists(source)) return;
    std::error_code ignored;
    if (std::filesystem::equivalent(source, destination, ignored)) return;
    // Never replace a store that is already in the bundle folder.
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
        databaseDefaultLogger()->error("Can't move default.realm file " + errorText(errno));
        return;
    }
    // The companions hold committed data of the store: they go with it, and none left
    // at the destination from another file may stay.
    for (const auto& suffix : ObjectStore::companionSuffixes()) {
        if (pathExists(source + suffix)) {
            if (std::rename((source + suffix).c_str(), (destination + suffix).c_str()) != 0) {
                databaseDefaultLogger()->error("Can't move default.realm file " + errorText(errno));
            }
        } else if (pathExists(destination + suffix)) {
            std::filesystem::remove(destination + suffix, ignored);
        }
    }
}

ObjectStore::Ptr RealmHelper::realm() const {
    try {
        return ObjectStore::open(realmConfig);
    } catch (const std::exception& error) {
        logger->error(std::string("Error opening realm: ") + error.what());
        return nullptr;
    }
}

bool RealmHelper::ensureAvailableRealm(const std::function<void()>& databaseDeleteHandler) {
    storeInitialized_ = true;
    try {
        ObjectStore::open(realmConfig);
        return true;
    } catch (const platform::ObjectStoreError& error) {
        logger->error(std::string("Failed to ensureAvailableRealm ") + error.what());
        // A key of the wrong length or a broken schema declaration fails for any file:
        // deleting the store would lose it without making it open.
        if (error.code() == platform::ObjectStoreErrorCode::invalidEncryptionKey ||
            error.code() == platform::ObjectStoreErrorCode::invalidSchema) {
            return false;
        }
    } catch (const std::exception& error) {
        logger->error(std::string("Failed to ensureAvailableRealm ") + error.what());
    }
    try {
        RealmFilesRemover{SystemFileManager::defaultManager(), logger}.removeFiles(realmConfig.path.string());
        if (databaseDeleteHandler) databaseDeleteHandler();
    } catch (const RealmFilesRemover::DeletionError& error) {
        logger->error(error.what());
    }
    return realm() != nullptr;
}

void RealmHelper::add(const AckMessage& ackMessage) {
    const std::string& messageID = ackMessage.payload.messageID;
    const AckMessageItem item = ackMessage.dbObject();
    const std::string key = item.primaryKeyValue();
    enum class Outcome { stored, noNotification, duplicated } outcome = Outcome::stored;
    auto store = realm();
    const auto error = writeIn(store, [&] {
        const auto notification = store->object(NotificationItem::className, platform::Value(messageID));
        if (!notification) {
            outcome = Outcome::noNotification;
        } else if (store->object(AckMessageItem::className, platform::Value(key))) {
            outcome = Outcome::duplicated;
        } else {
            NotificationItem(*notification).appendAckMessage(item);
        }
    });
    if (error) {
        logger->error("[MQTT] Persisting ACKMessageItem. Error: " + *error);
    } else if (outcome == Outcome::noNotification) {
        logger->error("[MQTT] Persisting ACKMessageItem. No notification with ID: " + messageID);
    } else if (outcome == Outcome::duplicated) {
        logger->error("[MQTT] Persisting ACKMessageItem. Duplicated primary key: " + key);
    } else {
        logger->info("[MQTT] Persisting ACKMessageItem. Success: " + key);
    }
}

}  // namespace zelk::core
