#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/objectstore/Object.h"
#include "platform/objectstore/ObjectStoreError.h"
#include "platform/objectstore/Predicate.h"
#include "platform/objectstore/Schema.h"
#include "platform/objectstore/Value.h"

namespace zelk::platform {

namespace detail {
class StoreCore;
struct KeyMaterial;
struct MigrationState;
struct Registration;
}  // namespace detail

class Migration;

/// Called once while a file of a lower schema version is opened, inside the
/// transaction that upgrades it, with the file's old schema version.
using MigrationBlock = std::function<void(Migration& migration, std::uint64_t oldSchemaVersion)>;

/// How a store file is opened.
class StoreConfiguration {
public:
    /// The store file. Beside it the engine keeps companions named by `companionSuffixes()`.
    std::filesystem::path path;
    std::uint64_t schemaVersion = 0;
    /// The record types; none means every type of ObjectSchemaRegistry at the time of opening.
    std::shared_ptr<const Schema> schema;
    MigrationBlock migrationBlock;
    /// False: a commit is not forced to the disk. It outlives the process, and the file
    /// stays whole, but the last commits can be lost to a power cut or a system crash.
    bool durableCommits = true;

    /// The file's 64-byte key (without one the file is not encrypted). The SQLCipher
    /// key is derived from it once, here: the SHA-256 digest of the 64 bytes, given to
    /// SQLCipher as a raw 256-bit key (no passphrase derivation when opening). A key
    /// of another length, the empty one included, makes opening fail with invalidEncryptionKey.
    void setEncryptionKey(const std::vector<std::uint8_t>& key);
    void setEncryptionKey(const std::optional<std::vector<std::uint8_t>>& key);
    void clearEncryptionKey() { key_.reset(); }
    bool hasEncryptionKey() const { return key_ != nullptr; }

    const std::shared_ptr<const detail::KeyMaterial>& keyMaterial() const { return key_; }

private:
    std::shared_ptr<const detail::KeyMaterial> key_;
};

/// What an observation reports.
enum class ObservationChange {
    initial,  // the first report of a type or list observation, right after registering
    update,   // a committed write transaction changed what is observed
    deleted,  // the observed record (or the owner of the observed list) was deleted; no more reports follow
};

using ObservationCallback = std::function<void(ObservationChange change)>;

/// Keeps an observation alive. Copies share it; `invalidate()` or dropping the
/// last copy ends it, and no callback runs afterwards.
class NotificationToken {
public:
    NotificationToken() = default;
    void invalidate();
    bool isValid() const;

    struct Holder;
    explicit NotificationToken(std::shared_ptr<Holder> holder) : holder_(std::move(holder)) {}

private:
    std::shared_ptr<Holder> holder_;
};

/// An open store file, confined to the thread that opened it.
///
/// Layout: one table per record type (an `_id` column as the record's identity plus
/// one column per scalar or link), one table "<Type>.<list>" per list property
/// (owner, position, value), and a metadata table with the schema version and
/// schema. Deleting a record clears the links that point to it and drops it from
/// every list; add-or-update by primary key updates the existing row in place, so
/// links to it stay. Notifications are delivered on DispatchQueue::main() after
/// the write transaction that caused them commits.
class ObjectStore {
public:
    using Ptr = std::shared_ptr<ObjectStore>;

    enum class UpdatePolicy {
        error,     // a stored record with the same primary key is an error
        modified,  // a stored record with the same primary key is overwritten (as `all`)
        all,       // a stored record with the same primary key is overwritten in every property, lists included
    };

    /// Opens (creating when missing, with mode 0600) the file on the calling thread. While a store of
    /// the same file is open on this thread, the same store is answered (inside its
    /// transaction, if one runs). Runs the migration when the file's schema version is
    /// lower. Throws ObjectStoreError.
    static Ptr open(const StoreConfiguration& configuration);

    /// The schema version of an existing store file, read with the given key (none for
    /// an unencrypted file). Throws ObjectStoreError when it cannot be read.
    static std::uint64_t schemaVersionAtPath(const std::filesystem::path& path,
                                             const std::optional<std::vector<std::uint8_t>>& key = std::nullopt);

    /// Does ahead, on any thread, the one-time set-up of the libraries that the first
    /// open would otherwise do: OpenSSL reading its configuration and gathering the
    /// algorithms that the store's encryption fetches.
    static void initializeLibraries();

    /// Suffixes of the companion files that the engine keeps beside a store file.
    static const std::vector<std::string>& companionSuffixes();

    /// Encrypts a store file with `newKey` in place of `oldKey`: its committed contents
    /// are copied into a new file beside it (mode 0600), which takes the file's place in
    /// one rename, so the path holds the old file or the new one, never a mix. The store
    /// must not be open in any process. Throws ObjectStoreError: decryptionFailed when
    /// `oldKey` does not open the file, another code when the new file cannot be made or
    /// put in place; either way the file stays as it was.
    static void changeEncryptionKey(const std::filesystem::path& path, const std::vector<std::uint8_t>& oldKey,
                                    const std::vector<std::uint8_t>& newKey);

    ~ObjectStore();
    ObjectStore(const ObjectStore&) = delete;
    ObjectStore& operator=(const ObjectStore&) = delete;

    const std::filesystem::path& path() const;
    std::uint64_t schemaVersion() const;
    const Schema& schema() const;

    // Write transactions. Nested write transactions are refused (alreadyInWriteTransaction).
    void beginWrite();
    /// Commits, then schedules the notifications of the transaction on the main queue.
    void commitWrite();
    /// Rolls back; no notification is sent.
    void cancelWrite();
    bool isInWriteTransaction() const;
    /// Runs `block` in a write transaction: commits when it returns, rolls back and
    /// rethrows when it throws.
    template <class Block>
    void write(Block&& block) {
        beginWrite();
        try {
            block();
        } catch (...) {
            cancelWrite();
            throw;
        }
        commitWrite();
    }

    /// Runs `block` with its reads in one read transaction: they see one committed
    /// state of the file, and each query does not take the file's read lock on its
    /// own. Inside a write transaction or another read it only runs the block. A
    /// write transaction cannot begin inside it (alreadyInWriteTransaction).
    template <class Block>
    void read(Block&& block) {
        const ReadScope scope(*this);
        block();
    }
    bool isInReadTransaction() const;

    /// Stores an unmanaged record with its unmanaged links and list records; after the
    /// call it is managed. Records without a primary key are always added as new. When
    /// it throws, part of the record may be written: cancel the transaction (write() does).
    void add(const Object& object, UpdatePolicy policy = UpdatePolicy::error);
    void add(const std::vector<Object>& objects, UpdatePolicy policy = UpdatePolicy::error);

    void remove(const Object& object);
    void remove(const Results& results);
    void remove(const std::vector<Object>& objects);
    void removeAll(const std::string& type);

    Results objects(const std::string& type) const;
    /// The record of a type with a primary key, by that key.
    std::optional<Object> object(const std::string& type, const Value& primaryKey) const;

    /// Observes every record of a type (and the records it links or lists directly).
    /// Reports `initial` once, then `update` after each commit that changed any of them.
    NotificationToken observe(const std::string& type, ObservationCallback callback);
    /// Observes one managed record: `update` when it or one of its lists changed, `deleted` when it was deleted.
    NotificationToken observe(const Object& object, ObservationCallback callback);
    /// Observes one list property: `initial`, then `update` on each change of its entries.
    NotificationToken observe(const Object& owner, const std::string& listProperty, ObservationCallback callback);
    /// Like observe(type, …), but `committed` runs on the committing thread, from any
    /// connection of the process, before that commit returns; there is no `initial` report.
    /// For dropping what was read from the store: it must be quick and must not use the store.
    NotificationToken observeCommits(const std::string& type, std::function<void()> committed);

    /// Writes a copy of the store's committed contents to a new file (mode 0600),
    /// encrypted with `key` (64 bytes) or unencrypted without one. Not inside a write
    /// transaction; fails with fileExists when `path` exists.
    void writeCopy(const std::filesystem::path& path, const std::optional<std::vector<std::uint8_t>>& key) const;

    explicit ObjectStore(std::shared_ptr<detail::StoreCore> core) : core_(std::move(core)) {}
    const std::shared_ptr<detail::StoreCore>& core() const { return core_; }

private:
    /// Begins a read transaction; false when one (or a write transaction) already runs.
    bool beginRead();
    void endRead() noexcept;

    /// The read transaction of read(): begun unless one runs, ended when the block returns or throws.
    struct ReadScope {
        explicit ReadScope(ObjectStore& owner) : store(owner), began(owner.beginRead()) {}
        ~ReadScope() {
            if (began) store.endRead();
        }
        ReadScope(const ReadScope&) = delete;
        ReadScope& operator=(const ReadScope&) = delete;
        ObjectStore& store;
        const bool began;
    };

    std::shared_ptr<detail::StoreCore> core_;
};

/// The changes a migration block may make. Old records are read-only snapshots
/// in the file's old schema (types and properties the new schema dropped included);
/// new records are live records of the new schema. Their primary keys may be set,
/// and may repeat while the block runs; when it returns, two records of a type with
/// one key make the opening fail (migrationFailed).
class Migration {
public:
    std::uint64_t oldSchemaVersion() const;
    std::uint64_t newSchemaVersion() const;
    const Schema& oldSchema() const;
    const Schema& newSchema() const;

    /// Visits each record of a type stored in the file, in store order: the old record
    /// and the same record in the new schema (none when the new schema lacks the type,
    /// or the record was deleted meanwhile).
    void enumerateObjects(const std::string& type,
                          const std::function<void(const Object& oldObject, std::optional<Object> newObject)>& block);
    /// A new record of a type of the new schema, properties not given at their defaults.
    Object createObject(const std::string& type, const ValueMap& values = {});
    /// Deletes a record, given as its old or its new form.
    void deleteObject(const Object& object);
    /// Deletes every record of a type; a type the new schema lacks is removed from the
    /// file. Answers whether the file held the type.
    bool deleteData(const std::string& type);
    /// Moves the values of `oldName` (a property of the old schema that the new one
    /// lacks) into `newName` (a property of the new schema of the same kind).
    void renameProperty(const std::string& type, const std::string& oldName, const std::string& newName);

    explicit Migration(detail::MigrationState& state) : state_(&state) {}

private:
    detail::MigrationState* state_;
};

}  // namespace zelk::platform
