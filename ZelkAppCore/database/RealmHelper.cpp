/*
 * Prepares the private store folder, carries earlier store files over, and opens the encrypted
 * store for the rest of the class. Construction secures the folder and files, migrates, builds
 * realmConfig and then moves in a file left one folder up; a failure to secure them sets
 * unavailable_, which stops later openings. ensureAvailableRealm is the start-up step and may
 * re-encrypt or delete the file. realm() opens anew on each call and leaves the reason for a
 * failure in a thread-local value that openedRealm and unopenedStoreText read on the same thread.
 */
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
#include "platform/files/PrivateFiles.h"

namespace zelk::core {

using platform::ObjectStore;

namespace {

// The characters themselves become the key bytes, with no decoding: a text of 64 characters gives
// 64 bytes.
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

/// Whether a store that failed to open so is itself unusable, so that only a new
/// file makes the store work again. Any other failure lies with the disk, the
/// system or the moment (no room, an I/O error, no descriptor left, no access, a
/// read-only mount, a lock held elsewhere): the file is kept for a later opening.
bool fileIsUnusable(platform::ObjectStoreErrorCode code) {
    using Code = platform::ObjectStoreErrorCode;
    // A true answer can lead to deletion of the file, so the list names each such code and the
    // default keeps the file. A code added to the enum later therefore keeps the file until it is
    // listed here.
    switch (code) {
        case Code::decryptionFailed:  // the caller keeps it when the key only stands in for the keychain's
        case Code::invalidFile:
        case Code::corruptFile:
        case Code::schemaVersionMismatch:
        case Code::migrationRequired:
        case Code::migrationFailed: return true;
        default: return false;
    }
}

}  // namespace

// ---------------------------------------------------------------- EncryptionMigrator

void RealmHelper::EncryptionMigrator::migrate(const std::filesystem::path& to,
                                              const std::vector<std::uint8_t>& key) const {
    const std::filesystem::path folder = to.parent_path();
    const RealmFilesRemover remover{SystemFileManager::defaultManager(), logger};

    // Opens the source with the current schema version and migration steps, writes it to the
    // target under the new key, then deletes the source. An exception on the way skips that
    // deletion, so the source is still there at the next start.
    auto copy = [&](const std::filesystem::path& source, const std::optional<std::vector<std::uint8_t>>& sourceKey) {
        {
            // The target is cleared only after the source has opened, so a source that does not
            // open leaves an existing target alone. The inner block drops this store handle before
            // the source files are removed.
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
        // The unencrypted file takes precedence: while it exists, the file with the older key is
        // not looked at in this run.
        if (pathExists(unencrypted)) {
            bool discard = false;
            try {
                // Version 17 is discarded and version 18 is copied. The version is read without a
                // key because this file is not encrypted.
                discard = ObjectStore::schemaVersionAtPath(unencrypted) <= 17;
            } catch (const platform::ObjectStoreError& error) {
                // A file the disk or the system keeps from being read now stays for a later start.
                if (!fileIsUnusable(error.code())) throw;
                discard = true;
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
            // Without the older key the source is neither opened nor deleted; the exception is
            // logged below and the file waits for a start that has the key.
            if (!olderKey) {
                throw std::runtime_error("no older key is configured (" + std::string(olderKeyInfoKey) + ")");
            }
            copy(olderKeyFile, olderKey);
        }
    } catch (const Error& error) {
        // Neither handler rethrows, so the constructor goes on to build its configuration after a
        // failed migration.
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
    // The logger is captured by value because the block lives on in the configuration and runs
    // when a store is opened, possibly long after this call.
    configuration.migrationBlock = [logger](platform::Migration& migration, std::uint64_t oldSchemaVersion) {
        RealmMigrations::migrate(migration, oldSchemaVersion, schemaVersion, logger);
    };
    return configuration;
}

RealmHelper::RealmHelper(std::vector<std::string> protocols, const std::string& encryptionKey,
                         LoggerDescriber::Ptr customLogger)
    : RealmHelper(std::move(protocols), DatabaseKey{.text = encryptionKey}, std::move(customLogger)) {}

RealmHelper::RealmHelper(std::vector<std::string> protocols, const DatabaseKey& key, LoggerDescriber::Ptr customLogger)
    : bundle(bundleIdentifier()),
      logger(customLogger ? std::move(customLogger) : databaseDefaultLogger()),
      supportedProtocols(std::move(protocols)),
      databaseEncryptionKey(bytes(key.text)),
      keyIsAuthoritative_(key.authoritative) {
    if (key.previous) previousEncryptionKey_ = bytes(*key.previous);
    const std::filesystem::path support = applicationSupportDirectory();
    // The configuration is still filled in, with an empty path, but unavailable_ keeps realm() and
    // ensureAvailableRealm from opening it.
    if (support.empty()) {
        unavailable_ = "the user's home folder is unknown";
        databaseDefaultLogger()->error("Can't create home path: " + *unavailable_);
        realmConfig = storeConfiguration({}, databaseEncryptionKey, this->logger);
        return;
    }
    containerPath = support.string() + "/" + bundle + "/";
    const std::filesystem::path storePath = containerPath + newEncryptedDBFileName;
    // The folder and the files are made private before anything reads or writes them.
    createAppContainerFolder();
    // Each step runs only while unavailable_ is unset, so migration does not touch files whose
    // folder or permissions could not be secured.
    if (!unavailable_) secureStoreFiles();
    if (!unavailable_) {
        EncryptionMigrator{newEncryptedDBFileName, oldEncryptedDBFileName, oldDbFileName, this->logger}.migrate(
            storePath, databaseEncryptionKey);
    }
    realmConfig = storeConfiguration(storePath, databaseEncryptionKey, this->logger);
    if (!unavailable_) {
        // Runs after the migration on purpose: a store that the migration has just written is
        // already at the destination, and the move then refuses to replace it.
        checkIfDBIsInHomePath();
        secureStoreFiles();  // a file moved in
    }
}

RealmHelper::~RealmHelper() {
    // explicit_bzero is used because a plain memset on memory that is about to be freed may be
    // optimised away.
    if (!databaseEncryptionKey.empty()) ::explicit_bzero(databaseEncryptionKey.data(), databaseEncryptionKey.size());
    if (previousEncryptionKey_ && !previousEncryptionKey_->empty()) {
        ::explicit_bzero(previousEncryptionKey_->data(), previousEncryptionKey_->size());
    }
}

void RealmHelper::createAppContainerFolder() {
    // The folder holds the user's tokens: it is the user's alone. One that is a link or
    // belongs to someone else is not used.
    std::error_code error;
    if (platform::ensurePrivateDirectory(containerPath, &error)) return;
    unavailable_ = "the folder " + containerPath + " cannot be made the user's own: " + error.message();
    databaseDefaultLogger()->error("Can't create home path " + error.message());
}

void RealmHelper::secureStoreFiles() {
    // Covers the current file and both earlier ones, each with its companions; with two suffixes
    // that would be nine paths. The first path that cannot be secured ends the loop and makes the
    // whole store unavailable, even if it belongs to an earlier file.
    for (const auto* name : {&newEncryptedDBFileName, &oldEncryptedDBFileName, &oldDbFileName}) {
        const std::string file = containerPath + *name;
        std::vector<std::string> paths{file};
        for (const auto& suffix : ObjectStore::companionSuffixes()) paths.push_back(file + suffix);
        for (const auto& path : paths) {
            std::error_code error;
            if (platform::securePrivateFile(path, &error)) continue;
            unavailable_ = "the file " + path + " cannot be made the user's own: " + error.message();
            databaseDefaultLogger()->error("The store is not used: " + *unavailable_);
            return;
        }
    }
}

// Moves a current-format store that lies directly in the support folder into the bundle's own
// folder.
void RealmHelper::checkIfDBIsInHomePath() {
    const std::string source = (applicationSupportDirectory() / newEncryptedDBFileName).string();
    const std::string destination = containerPath + newEncryptedDBFileName;
    if (!pathExists(source)) return;
    std::error_code ignored;
    // Both paths may name the same file, for instance through a link, and then there is nothing to
    // move. If the destination does not exist the comparison yields false and the move goes ahead.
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

namespace {

/// Why the last opening of a store on this thread failed.
thread_local std::optional<platform::ObjectStoreError> lastOpenFailure;

}  // namespace

// Meaningful only on the thread where realm() has just returned null: a later successful opening
// does not clear the stored failure.
std::string unopenedStoreText() {
    return lastOpenFailure ? std::string("the store cannot be opened: ") + lastOpenFailure->what()
                           : std::string("the store cannot be opened");
}

// Both handlers set lastOpenFailure before the null return, and openedRealm and
// ensureAvailableRealm rely on that when they dereference it. An unavailable store is thrown and
// caught here so that it takes the same route.
ObjectStore::Ptr RealmHelper::realm() const {
    try {
        if (unavailable_) throw platform::ObjectStoreError(platform::ObjectStoreErrorCode::fileAccess, *unavailable_);
        return ObjectStore::open(realmConfig);
    } catch (const platform::ObjectStoreError& error) {
        lastOpenFailure = error;
    } catch (const std::exception& error) {
        // Other exceptions get the general storage code, which fileIsUnusable does not list, so
        // they do not count against the file.
        lastOpenFailure = platform::ObjectStoreError(platform::ObjectStoreErrorCode::storage, error.what());
    }
    logger->error(std::string("Error opening realm: ") + lastOpenFailure->what());
    return nullptr;
}

ObjectStore::Ptr RealmHelper::openedRealm() const {
    auto store = realm();
    if (!store) throw *lastOpenFailure;
    return store;
}

// The caller must have checked that a previous key exists, since it is dereferenced here. True
// means that another opening is worth trying: either the file now has the current key, or
// realmConfig has been switched to the previous one. False means that the previous key does not
// decrypt the file either.
bool RealmHelper::reencryptFromPreviousKey() {
    try {
        ObjectStore::changeEncryptionKey(realmConfig.path, *previousEncryptionKey_, databaseEncryptionKey);
        logger->info("The store was re-encrypted with the current key");
    } catch (const platform::ObjectStoreError& error) {
        if (error.code() == platform::ObjectStoreErrorCode::decryptionFailed) return false;
        // It opens with the previous key: keep that for this run; the next start tries again.
        logger->error(std::string("Failed to re-encrypt the store, it keeps its earlier key for this run: ") +
                      error.what());
        realmConfig.setEncryptionKey(*previousEncryptionKey_);
    }
    return true;
}

bool RealmHelper::ensureAvailableRealm(const std::function<void()>& databaseDeleteHandler, ObjectStore::Ptr* opened) {
    // Set before anything is tried, so it records that start-up has run, not that the store
    // opened.
    storeInitialized_ = true;
    startUpFailure_.reset();
    if (unavailable_) {
        logger->error("Failed to ensureAvailableRealm " + *unavailable_);
        startUpFailure_ = platform::ObjectStoreErrorCode::fileAccess;
        return false;
    }
    struct Failure {
        platform::ObjectStoreErrorCode code;
        std::string text;
    };
    // Keeps the failure as a local value with its code, because the code decides below whether the
    // file is retried, kept or deleted. It neither logs nor touches lastOpenFailure.
    auto open = [&]() -> std::optional<Failure> {
        try {
            auto store = ObjectStore::open(realmConfig);
            if (opened) *opened = std::move(store);
            return std::nullopt;
        } catch (const platform::ObjectStoreError& error) {
            return Failure{error.code(), error.what()};
        } catch (const std::exception& error) {
            return Failure{platform::ObjectStoreErrorCode::storage, error.what()};
        }
    };
    auto failure = open();
    // Reads failure by reference, so after a second opening it answers for that attempt and not
    // for the first.
    const auto undecryptable = [&] {
        return failure && failure->code == platform::ObjectStoreErrorCode::decryptionFailed;
    };
    // The previous key is tried only for a decryption failure; the second opening then replaces
    // the first result, whether it succeeds or fails.
    if (undecryptable() && previousEncryptionKey_ && reencryptFromPreviousKey()) failure = open();
    if (!failure) return true;
    logger->error("Failed to ensureAvailableRealm " + failure->text);
    // A full disk, for example, ends here with the file kept, while a corrupt file goes on towards
    // deletion.
    if (!fileIsUnusable(failure->code)) {
        startUpFailure_ = failure->code;
        logger->error("The store is kept as it is: later uses try to open it again");
        return false;
    }
    // The key stands in for one the keychain could not give: the store may be encrypted with that one.
    if (undecryptable() && !keyIsAuthoritative_) {
        startUpFailure_ = failure->code;
        logger->error("The store is kept for a later start that can read the key from the keychain");
        return false;
    }
    // The handler runs only once all removals have succeeded. A DeletionError is logged, the
    // handler is skipped, and the opening below is still tried with whatever files remain.
    try {
        RealmFilesRemover{SystemFileManager::defaultManager(), logger}.removeFiles(realmConfig.path.string());
        if (databaseDeleteHandler) databaseDeleteHandler();
    } catch (const RealmFilesRemover::DeletionError& error) {
        logger->error(error.what());
    }
    // realm() is used here rather than the local lambda because it logs a failure and records it
    // in lastOpenFailure, from which the start-up failure code is taken.
    auto store = realm();
    if (opened) *opened = store;
    if (!store) startUpFailure_ = lastOpenFailure->code();
    return store != nullptr;
}

void RealmHelper::add(const AckMessage& ackMessage) {
    const std::string& messageID = ackMessage.payload.messageID;
    const AckMessageItem item = ackMessage.dbObject();
    const std::string key = item.primaryKeyValue();
    // writeIn reports only errors, so the block notes here why it stored nothing. Logging waits
    // until the transaction has ended, so success is logged only for a write that went through.
    enum class Outcome { stored, noNotification, duplicated } outcome = Outcome::stored;
    auto store = realm();
    const auto error = writeIn(store, [&] {
        // Both lookups run inside the write transaction, together with the append that depends on
        // them. The notification is checked first, so an acknowledgement that is a duplicate and
        // also lacks its notification is reported as having no notification.
        const auto notification = store->object(NotificationItem::className, platform::Value(messageID));
        if (!notification) {
            outcome = Outcome::noNotification;
        } else if (store->object(AckMessageItem::className, platform::Value(key))) {
            outcome = Outcome::duplicated;
        } else {
            // The acknowledgement is stored by way of its notification's list, not as a separate
            // record.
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
