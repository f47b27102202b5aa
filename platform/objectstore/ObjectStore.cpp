/*
 * Keeps typed records in an SQLite file, encrypted through SQLCipher when a key is set, and turns
 * reads, queries and changes into SQL. ObjectStore is a thin handle that checks state and passes
 * the work to a StoreCore, which owns the connection, statement cache, pending changes and
 * generation counter, and is shared by one thread's handles on a path. A write runs from
 * beginWrite through add or remove to commitWrite, which commits and then publishes the collected
 * changes; cancelWrite rolls back and drops them. Cached rows remember the generation they were
 * read at and are reloaded once it has moved.
 */
#include "platform/objectstore/ObjectStore.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/files/AtomicFile.h"
#include "platform/objectstore/detail/CaseFold.h"
#include "platform/objectstore/detail/Internal.h"

namespace zelk::platform {

using namespace detail;

// The switch has no default, so a compiler that warns about unhandled enumerators points out a
// code that was added without a text. The return after it covers a value outside the enumeration.
const char* description(ObjectStoreErrorCode code) {
    switch (code) {
        case ObjectStoreErrorCode::invalidSchema: return "Invalid schema";
        case ObjectStoreErrorCode::invalidEncryptionKey: return "Encryption key must be 64 bytes";
        case ObjectStoreErrorCode::fileAccess: return "Unable to open the store file";
        case ObjectStoreErrorCode::writeFailed: return "Unable to write to the store file";
        case ObjectStoreErrorCode::diskFull: return "The disk is full";
        case ObjectStoreErrorCode::decryptionFailed: return "Store file decryption failed";
        case ObjectStoreErrorCode::invalidFile: return "Not an object store file";
        case ObjectStoreErrorCode::corruptFile: return "The store file is damaged";
        case ObjectStoreErrorCode::schemaVersionMismatch:
            return "The file's schema version is newer than the configuration's";
        case ObjectStoreErrorCode::migrationRequired: return "Migration is required due to schema changes";
        case ObjectStoreErrorCode::migrationFailed: return "Migration failed";
        case ObjectStoreErrorCode::mismatchedConfiguration:
            return "The store is already open on this thread with another configuration";
        case ObjectStoreErrorCode::wrongThread: return "Store accessed from the wrong thread";
        case ObjectStoreErrorCode::notInWriteTransaction:
            return "Cannot modify the store outside of a write transaction";
        case ObjectStoreErrorCode::alreadyInWriteTransaction: return "The store is already in a write transaction";
        case ObjectStoreErrorCode::primaryKeyExists: return "A record with this primary key already exists";
        case ObjectStoreErrorCode::invalidatedObject: return "The record has been deleted";
        case ObjectStoreErrorCode::invalidType: return "Unknown record type";
        case ObjectStoreErrorCode::invalidProperty: return "Invalid property";
        case ObjectStoreErrorCode::invalidValue: return "Invalid value";
        case ObjectStoreErrorCode::invalidPredicate: return "Invalid predicate";
        case ObjectStoreErrorCode::fileExists: return "A file already exists at the destination";
        case ObjectStoreErrorCode::storage: return "Storage error";
    }
    return "Object store error";
}

// ---------------------------------------------------------------- keys

namespace detail {

// OPENSSL_cleanse is used because a plain memset on memory that is about to be freed may be
// optimised away.
KeyMaterial::~KeyMaterial() { OPENSSL_cleanse(rawKey.data(), rawKey.size()); }

// A key of the wrong length does not throw here: the result has validLength false and an empty
// rawKey, and connect, writeCopy and changeEncryptionKey turn that into invalidEncryptionKey. A
// 64-byte key is hashed with SHA-256 to 32 bytes and spelt as an x'...' hex literal, the form
// SQLCipher takes as the raw key itself instead of a passphrase to derive one from.
std::shared_ptr<const KeyMaterial> makeKeyMaterial(const std::vector<std::uint8_t>& key) {
    auto material = std::make_shared<KeyMaterial>();
    material->validLength = key.size() == 64;
    if (!material->validLength) return material;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(key.data(), key.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32) {
        throw ObjectStoreError(ObjectStoreErrorCode::storage, "cannot derive the key");
    }
    static const char* digits = "0123456789ABCDEF";
    // Two characters for x', 64 hex digits for 32 bytes and one closing quote make 67. With the
    // room reserved first, the string does not move while it grows, which would leave pieces of
    // the key in freed buffers that the destructor cannot reach.
    material->rawKey.reserve(67);
    material->rawKey = "x'";
    for (unsigned int i = 0; i < length; ++i) {
        // The high half of the byte comes first: 0xA3 gives 0xA3 >> 4 = 10, so 'A', then 0xA3 & 15
        // = 3, so '3'.
        material->rawKey += digits[digest[i] >> 4];
        material->rawKey += digits[digest[i] & 15];
    }
    material->rawKey += "'";
    OPENSSL_cleanse(digest, sizeof digest);
    return material;
}

}  // namespace detail

void StoreConfiguration::setEncryptionKey(const std::vector<std::uint8_t>& key) { key_ = makeKeyMaterial(key); }

// An absent key means no encryption, while a present but empty vector counts as a key of the wrong
// length and makes the later opening fail.
void StoreConfiguration::setEncryptionKey(const std::optional<std::vector<std::uint8_t>>& key) {
    if (key) {
        setEncryptionKey(*key);
    } else {
        clearEncryptionKey();
    }
}

// ---------------------------------------------------------------- statements

namespace detail {

// `busy` points at the flag of the cache entry that owns `stmt`, or is null when this object owns
// the statement itself. The entry has to stay at its address for as long as the Statement lives.
Statement::Statement(StoreCore& core, sqlite3_stmt* stmt, bool* busy) : core_(core), stmt_(stmt), busy_(busy) {}

// The reset comes first because a SELECT that was not read to its end would otherwise keep its
// read transaction open. Clearing the bindings keeps one use's values out of the next use of a
// cached statement. A cached statement is then marked free for prepare to hand out again; one
// outside the cache is finalized.
Statement::~Statement() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    if (busy_) {
        *busy_ = false;
    } else {
        sqlite3_finalize(stmt_);
    }
}

// Parameter indexes count from 1, as in SQLite. Booleans are stored as 0 or 1 and dates as whole
// nanoseconds since the epoch; Statement::value undoes both, so the two functions have to change
// together.
void Statement::bind(int index, const Value& value) {
    int rc = SQLITE_OK;
    struct Visitor {
        sqlite3_stmt* s;
        int i;
        int operator()(std::monostate) const { return sqlite3_bind_null(s, i); }
        int operator()(bool b) const { return sqlite3_bind_int64(s, i, b ? 1 : 0); }
        int operator()(std::int64_t v) const { return sqlite3_bind_int64(s, i, v); }
        int operator()(double d) const { return sqlite3_bind_double(s, i, d); }
        int operator()(const std::string& text) const {
            // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's value
            // may be gone by the time the statement is stepped.
            return sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        }
        int operator()(const Bytes& bytes) const {
            // An empty vector may give a null data pointer, and SQLite binds a null pointer as
            // NULL. The zero-length blob keeps empty bytes distinct from no value.
            if (bytes.empty()) return sqlite3_bind_zeroblob(s, i, 0);
            return sqlite3_bind_blob(s, i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        }
        int operator()(Timestamp t) const {
            return sqlite3_bind_int64(
                s, i, std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
        }
    };
    rc = std::visit(Visitor{stmt_, index}, value);
    if (rc != SQLITE_OK) core_.fail(rc, "cannot bind a value");
}

// Binds in sequence from `first`: with first = 1, three values fill parameters 1, 2 and 3. The SQL
// therefore has to hold its placeholders in the order of the vector.
void Statement::bindAll(const std::vector<Value>& values, int first) {
    for (std::size_t i = 0; i < values.size(); ++i) bind(first + static_cast<int>(i), values[i]);
}

// Returns true while there is a row to read and false at the end; any other result throws through
// StoreCore::fail. Whether the statement can write is passed along, so that an I/O error becomes
// writeFailed for an UPDATE but fileAccess for a SELECT.
bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    core_.fail(rc, "statement failed", sqlite3_stmt_readonly(stmt_) == 0);
}

// The length is asked for after the text, since sqlite3_column_text may convert the column and so
// change its size. Using that length keeps NUL characters inside the text. A NULL column gives an
// empty string.
std::string Statement::text(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string{};
}

// SQLite columns are loosely typed, so the property's type picks the C++ type: a stored 1 becomes
// true for a boolean and the integer 1 for an integer. NULL is tested first because the column
// getters would return 0 or an empty value for it.
Value Statement::value(int column, PropertyType type) const {
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::monostate{};
    switch (type) {
        case PropertyType::integer:
        // A link column holds the "_id" of its target, so it is read as a plain integer.
        case PropertyType::object: return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
        case PropertyType::boolean: return sqlite3_column_int64(stmt_, column) != 0;
        case PropertyType::real: return sqlite3_column_double(stmt_, column);
        case PropertyType::string: return text(column);
        case PropertyType::data: {
            const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
            const int size = sqlite3_column_bytes(stmt_, column);
            // SQLite returns a null pointer for a zero-length blob. NULL columns have already been
            // dealt with, so null here means empty bytes.
            return data ? Bytes(data, data + size) : Bytes{};
        }
        case PropertyType::date:
            return Timestamp(std::chrono::duration_cast<Timestamp::duration>(
                std::chrono::nanoseconds(sqlite3_column_int64(stmt_, column))));
        case PropertyType::linkingObjects: break;
    }
    return std::monostate{};
}

// ---------------------------------------------------------------- connection

namespace {

/// Settings SQLite takes only before it is initialised: made once, before the first
/// initialisation wherever that happens.
void configureLibrary() {
    static std::once_flag configured;
    std::call_once(configured, [] {
        // Without it each connection sets up a bulk of page-cache slots at its first
        // read and writes to every one of them, where most stores here are read a few
        // pages at a time; slots are then taken one by one as pages are read.
        sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    });
}

}  // namespace

// Opens a connection, sets its key and proves with a first read that the file can be used; on
// failure the connection is closed before the throw. The order is fixed: the key must be set
// before anything is read from the file, and the busy timeout before the first read that could
// meet a lock. Without `create` a missing file is an error and is not made. The caller owns the
// returned connection.
sqlite3* StoreCore::connect(const std::string& path, const KeyMaterial* key, bool create) {
    if (key && !key->validLength) throw ObjectStoreError(ObjectStoreErrorCode::invalidEncryptionKey);
    if (create) {
        // SQLite makes a new file with the umask's mode, and its companions with the
        // mode of the store file: made here first, all of them are the owner's alone.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // A failed open is not reported here: sqlite3_open_v2 tries the same path next and
        // produces the error.
        if (fd >= 0) ::close(fd);
    }
    configureLibrary();
    sqlite3* db = nullptr;
    // NOMUTEX leaves out SQLite's own locking of the connection, so two threads must not use it at
    // once. StoreCore::checkThread holds a store to the thread that opened it.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (create) flags |= SQLITE_OPEN_CREATE;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    // SQLite can hand back a connection even when opening fails. It carries the message and the
    // system error, so both are read before it is closed; sqlite3_close accepts null for the case
    // without one.
    if (rc != SQLITE_OK) {
        const std::string message = db ? sqlite3_errmsg(db) : "out of memory";
        const auto code = errorCode(rc, db ? sqlite3_system_errno(db) : 0, false);
        sqlite3_close(db);
        throw ObjectStoreError(code == ObjectStoreErrorCode::storage ? ObjectStoreErrorCode::fileAccess : code,
                               message + " (" + path + ")");
    }
    // The message is copied before the close because sqlite3_errmsg points into memory of the
    // connection.
    auto failAndClose = [&](ObjectStoreErrorCode kind) {
        const std::string message = sqlite3_errmsg(db);
        sqlite3_close(db);
        throw ObjectStoreError(kind, message);
    };
    if (key) {
        rc = sqlite3_key_v2(db, "main", key->rawKey.data(), static_cast<int>(key->rawKey.size()));
        if (rc != SQLITE_OK) failAndClose(ObjectStoreErrorCode::storage);
    }
    // Waits up to 30000 ms, that is 30 seconds, for a lock held by another connection before a
    // statement gives up as busy.
    sqlite3_busy_timeout(db, 30000);
    // The first read decrypts the header: a wrong key (or a file that is no database) fails here.
    sqlite3_stmt* check = nullptr;
    rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master", -1, &check, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(check);
        if (rc == SQLITE_ROW) rc = SQLITE_OK;
    }
    sqlite3_finalize(check);
    if (rc != SQLITE_OK) {
        // Whatever stopped the first read, the file could not be opened: a busy or
        // locked file (beyond the busy timeout) included.
        const auto code = errorCode(rc, sqlite3_system_errno(db), false);
        failAndClose(code == ObjectStoreErrorCode::storage ? ObjectStoreErrorCode::fileAccess : code);
    }
    // SQLite functions and collations belong to a single connection, so this is repeated for each
    // one that is opened.
    if (registerCaseFold(db) != SQLITE_OK) failAndClose(ObjectStoreErrorCode::storage);
    return db;
}

// Builds the core of one thread's connection to one file. The database handle goes into the core
// as soon as it exists, so if a later step throws, the destructor closes it.
std::shared_ptr<StoreCore> StoreCore::open(const StoreConfiguration& configuration, const std::string& path) {
    auto core = std::make_shared<StoreCore>();
    core->path = path;
    core->configuration = configuration;
    core->schema = configuration.schema ? configuration.schema : ObjectSchemaRegistry::schema();
    // A raw pointer into the schema, valid because the core holds the schema for its whole life.
    core->liveInfo = &core->schema->info();
    core->thread = std::this_thread::get_id();
    core->db = connect(path, configuration.keyMaterial().get(), true);
    {
        Statement mode = core->prepare("PRAGMA journal_mode=WAL");
        mode.run();
    }
    if (!configuration.durableCommits) {
        // In WAL mode the file is only synced at checkpoints.
        Statement sync = core->prepare("PRAGMA synchronous=NORMAL");
        sync.run();
    }
    // Runs last because it needs the open connection, the schema and the journal settings made
    // above.
    core->prepareSchema();
    return core;
}

// A core whose connection could not be opened has nothing to release. Otherwise an unfinished
// write is rolled back first, and the cached statements are finalized before the connection they
// belong to is closed.
StoreCore::~StoreCore() {
    if (!db) return;
    if (inWrite) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    for (auto& [sql, cached] : statements_) sqlite3_finalize(cached.stmt);
    sqlite3_close_v2(db);
}

void StoreCore::fail(int rc, const std::string& what, bool writing) const { failWith(db, rc, what, writing); }

// `writing` only matters for open, I/O, permission and read-only errors, which become writeFailed
// or fileAccess. A system errno for lack of space or quota turns these same errors into diskFull.
// Anything unlisted, a busy file included, is `storage`, which connect replaces with fileAccess
// while opening.
ObjectStoreErrorCode errorCode(int rc, int systemErrno, bool writing) {
    const bool noRoom = systemErrno == ENOSPC || systemErrno == EDQUOT;
    // The low byte is the primary result code; extended codes add detail above it.
    // SQLITE_IOERR_WRITE is 778, and 778 & 0xff = 10, which is SQLITE_IOERR.
    switch (rc & 0xff) {
        // With a wrong key the first page decrypts to noise, which SQLite cannot tell from a file
        // that was never a database, so both cases end in this code.
        case SQLITE_NOTADB: return ObjectStoreErrorCode::decryptionFailed;
        case SQLITE_CORRUPT: return ObjectStoreErrorCode::corruptFile;
        case SQLITE_FULL: return ObjectStoreErrorCode::diskFull;
        case SQLITE_CANTOPEN:
        case SQLITE_IOERR:
        case SQLITE_PERM:
        case SQLITE_READONLY:
            if (noRoom) return ObjectStoreErrorCode::diskFull;
            return writing ? ObjectStoreErrorCode::writeFailed : ObjectStoreErrorCode::fileAccess;
        default: return ObjectStoreErrorCode::storage;
    }
}

// Does not return. The message and the system errno are those of the connection's latest failure,
// so this has to be called before anything else uses the connection.
void failWith(sqlite3* db, int rc, const std::string& what, bool writing) {
    const std::string detail = what + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    throw ObjectStoreError(errorCode(rc, db ? sqlite3_system_errno(db) : 0, writing), detail);
}

// Hands out the cached statement for this SQL text, or prepares one. Values belong in bound
// parameters rather than in the text, so that the same text comes back and finds its entry.
Statement StoreCore::prepare(const std::string& sql) {
    auto it = statements_.find(sql);
    if (it != statements_.end() && !it->second.busy) {
        it->second.busy = true;
        return Statement(*this, it->second.stmt, &it->second.busy);
    }
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        fail(rc, "cannot prepare a statement");
    }
    // A text seen for the first time enters the cache, already marked as in use. If an entry
    // exists here, it is busy: another live Statement is using it, and resetting it would break
    // that one's loop. The second statement stays outside the cache and is finalized by its own
    // destructor.
    if (it == statements_.end()) {
        auto& cached = statements_[sql];
        cached.stmt = stmt;
        cached.busy = true;
        return Statement(*this, stmt, &cached.busy);
    }
    return Statement(*this, stmt, nullptr);
}

void StoreCore::exec(const std::string& sql, bool writing) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    sqlite3_free(error);
    if (rc != SQLITE_OK) fail(rc, "statement failed", writing);
}

// Entries in use are left alone, because a live Statement still points at their flag and their
// sqlite3_stmt.
void StoreCore::clearStatementCache() {
    for (auto it = statements_.begin(); it != statements_.end();) {
        if (it->second.busy) {
            ++it;
        } else {
            sqlite3_finalize(it->second.stmt);
            it = statements_.erase(it);
        }
    }
}

void StoreCore::checkThread() const {
    if (std::this_thread::get_id() != thread) throw ObjectStoreError(ObjectStoreErrorCode::wrongThread);
}

void StoreCore::requireWrite() const {
    checkThread();
    if (!inWrite) throw ObjectStoreError(ObjectStoreErrorCode::notInWriteTransaction);
}

// The gate for changes asked for from outside, where a test can make the write fail. It throws
// before a row is touched, so the transaction is as it was before the call.
void StoreCore::requireChange() const {
    requireWrite();
    if (consumeFault(FaultPoint::write))
        throw ObjectStoreError(ObjectStoreErrorCode::storage, "write failed (injected)");
}

// The reference points into the live schema info held by the core, so it must not outlive the
// core.
const TypeInfo& StoreCore::typeInfo(const std::string& type) const {
    auto it = liveInfo->typeInfo.find(type);
    if (it == liveInfo->typeInfo.end()) throw ObjectStoreError(ObjectStoreErrorCode::invalidType, type);
    return it->second;
}

bool StoreCore::tableExists(const std::string& name) {
    Statement s = prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    s.bind(1, name);
    return s.step();
}

// ---------------------------------------------------------------- records

namespace {

/// The columns after "_id" of a statement that selects `info.selectColumns`.
std::vector<Value> readRow(const Statement& s, const TypeInfo& info) {
    // Result column 0 is "_id", so property i is read from column i + 1: with two properties,
    // columns 1 and 2.
    std::vector<Value> row;
    row.reserve(info.columns.size());
    for (std::size_t i = 0; i < info.columns.size(); ++i)
        row.push_back(s.value(static_cast<int>(i) + 1, info.columns[i]->type));
    return row;
}

}  // namespace

// Returns nothing when the row no longer exists, which ensureLoaded takes as the sign that the
// record was deleted.
std::optional<std::vector<Value>> StoreCore::loadRow(const TypeInfo& info, std::int64_t key) {
    Statement s =
        prepare("SELECT " + info.selectColumns + " FROM " + quoteIdentifier(info.table) + " AS t WHERE t.\"_id\" = ?");
    s.bind(1, key);
    if (!s.step()) return std::nullopt;
    return readRow(s, info);
}

// Makes a managed record from a row that was just read, so its first property read needs no second
// query. `snapshotInfo` is set for the old records of a migration: such a record keeps the row it
// was given, shares ownership of its schema info and is refused by add and remove.
std::shared_ptr<ObjectImpl> StoreCore::makeLoaded(const TypeInfo& info, std::int64_t key, std::vector<Value> row,
                                                  const std::shared_ptr<const SchemaInfo>& snapshotInfo) {
    auto impl = std::make_shared<ObjectImpl>();
    impl->type = info.schema->name;
    impl->core = shared_from_this();
    impl->info = &info;
    impl->key = key;
    impl->cache = std::move(row);
    impl->cacheValid = true;
    impl->cacheGeneration = generation;
    if (snapshotInfo) {
        impl->snapshot = true;
        impl->schemaInfo = snapshotInfo;
    }
    return impl;
}

// Makes the cached row current before it is read. beginWrite, commitWrite, cancelWrite, adding a
// record and deleteRows raise `generation`, so a row cached at 7 is read again once the counter
// stands at 8. When the row is gone, the record is marked invalidated and later reads throw
// without a query.
void StoreCore::ensureLoaded(ObjectImpl& impl) {
    if (impl.snapshot) return;
    if (impl.invalidated) throw ObjectStoreError(ObjectStoreErrorCode::invalidatedObject, impl.type);
    if (impl.cacheValid && impl.cacheGeneration == generation) return;
    auto row = loadRow(*impl.info, impl.key);
    if (!row) {
        impl.invalidated = true;
        throw ObjectStoreError(ObjectStoreErrorCode::invalidatedObject, impl.type);
    }
    impl.cache = std::move(*row);
    impl.cacheValid = true;
    impl.cacheGeneration = generation;
}

// Returns the "_id" together with the whole row, so callers can compare or load the record without
// asking again. The key has to be in its stored form, as coerce leaves it.
std::optional<std::pair<std::int64_t, std::vector<Value>>> StoreCore::lookupPrimaryKey(const TypeInfo& info,
                                                                                       const Value& key) {
    Statement s = prepare(info.primaryKeyLookupSql);
    s.bind(1, key);
    if (!s.step()) return std::nullopt;
    return std::make_pair(s.integer(0), readRow(s, info));
}

// Writes a record and whatever unmanaged records it reaches, and returns its row key. Links are
// resolved first, inside buildRow, because the row holds the keys of its targets; lists come after
// the row, because their rows hold this record's key. A record already managed by this store is
// returned as it is, whatever the policy. Rows written before a throw stay in the transaction
// until it is cancelled.
std::int64_t StoreCore::addObject(ObjectImpl& impl, ObjectStore::UpdatePolicy policy) {
    requireWrite();
    if (impl.managed()) {
        if (impl.snapshot || impl.core.get() != this) {
            throw ObjectStoreError(ObjectStoreErrorCode::invalidValue, "the record belongs to another store");
        }
        if (impl.invalidated) throw ObjectStoreError(ObjectStoreErrorCode::invalidatedObject, impl.type);
        return impl.key;
    }
    // Set while this record is being added further up the call chain. If A links to B and B back
    // to A, adding A adds B, which asks for A again: neither has a key to store yet, and without
    // this test the calls would not end.
    if (impl.adding)
        throw ObjectStoreError(ObjectStoreErrorCode::invalidValue, "unmanaged records link to each other in a cycle");
    impl.adding = true;
    // Clears the flag on exceptions too, so a failed add can be tried again with the same object.
    struct Reset {
        ObjectImpl& impl;
        ~Reset() { impl.adding = false; }
    } reset{impl};

    const TypeInfo& info = typeInfo(impl.type);
    requireKnownProperties(impl, *info.schema);
    const std::vector<Value> row = buildRow(impl, info, policy);
    const auto existing = existingRecord(info, row, policy);
    const std::int64_t key = existing ? updateRow(info, row, *existing) : insertRow(info, row);
    for (const Property* list : info.lists) writeList(impl, info, *list, key, existing.has_value(), policy);
    adopt(impl, info, key);
    return key;
}

// Runs before anything is written for the record, so a misspelt property or one set as the wrong
// kind throws instead of being silently left out. Properties that were not set are not looked at
// here.
void StoreCore::requireKnownProperties(const ObjectImpl& impl, const ObjectSchema& objectSchema) {
    auto unknown = [&](const std::string& property, const char* kind) {
        throw ObjectStoreError(ObjectStoreErrorCode::invalidProperty,
                               "'" + objectSchema.name + "' has no " + kind + " '" + property + "'");
    };
    for (const auto& [name, value] : impl.values) {
        const Property* p = objectSchema.property(name);
        if (!p || !p->isColumn() || p->isLink()) unknown(name, "scalar");
    }
    for (const auto& [name, target] : impl.links) {
        const Property* p = objectSchema.property(name);
        if (!p || !p->isLink()) unknown(name, "link");
    }
    for (const auto& [name, elements] : impl.objectLists) {
        const Property* p = objectSchema.property(name);
        if (!p || !p->isList || p->type != PropertyType::object) unknown(name, "list of records");
    }
    for (const auto& [name, elements] : impl.valueLists) {
        const Property* p = objectSchema.property(name);
        if (!p || !p->isList || p->type == PropertyType::object) unknown(name, "list of scalars");
    }
}

// Builds the full row in the order of info.columns, the order the insert and update statements
// bind in. Properties that were not set get their initial value, so writing over an existing
// record resets them rather than keeping what was stored.
std::vector<Value> StoreCore::buildRow(const ObjectImpl& impl, const TypeInfo& info, ObjectStore::UpdatePolicy policy) {
    std::vector<Value> row(info.columns.size());
    for (std::size_t i = 0; i < info.columns.size(); ++i) {
        const Property& p = *info.columns[i];
        if (p.isLink()) {
            auto it = impl.links.find(p.name);
            // An unset or cleared link leaves the slot at its default, none, which is stored as
            // NULL.
            if (it == impl.links.end() || !it->second) continue;
            const auto& target = it->second->impl();
            if (target->type != p.objectType) {
                throw ObjectStoreError(ObjectStoreErrorCode::invalidValue,
                                       "'" + p.name + "' links to '" + p.objectType + "', not '" + target->type + "'");
            }
            // May write the target and, through it, further records. What is stored in this row is
            // the target's "_id".
            row[i] = addObject(*target, policy);
        } else {
            auto it = impl.values.find(p.name);
            row[i] = it == impl.values.end() ? p.initialValue() : coerce(p, it->second);
            // A required property whose value is still none goes through coerce once more, so that
            // the rule for missing values is applied there and a none does not slip into the row
            // unchecked.
            if (isNone(row[i]) && !p.optional) row[i] = coerce(p, row[i]);
        }
    }
    return row;
}

// Finds the row that this write replaces, if there is one. It returns nothing for types without a
// primary key, which are inserted as new rows each time. The value looked up comes from the
// finished row, so it is in the form the store holds.
std::optional<std::pair<std::int64_t, std::vector<Value>>> StoreCore::existingRecord(const TypeInfo& info,
                                                                                     const std::vector<Value>& row,
                                                                                     ObjectStore::UpdatePolicy policy) {
    if (!info.primaryKeyColumn) return std::nullopt;
    auto existing = lookupPrimaryKey(info, row[*info.primaryKeyColumn]);
    if (existing && policy == ObjectStore::UpdatePolicy::error) {
        // Inside a migration block keys may repeat until the block returns.
        if (!migration) {
            throw ObjectStoreError(ObjectStoreErrorCode::primaryKeyExists,
                                   info.schema->name + " " + describe(row[*info.primaryKeyColumn]));
        }
        // Reporting no match here makes addObject insert a second row with the same key.
        return std::nullopt;
    }
    return existing;
}

std::int64_t StoreCore::insertRow(const TypeInfo& info, const std::vector<Value>& row) {
    Statement s = prepare(info.insertSql);
    s.bindAll(row);
    s.run();
    // Has to be read before another insert on this connection, since SQLite keeps only the latest
    // row id.
    const std::int64_t key = sqlite3_last_insert_rowid(db);
    pending.inserted(info.schema->name, key);
    return key;
}

std::int64_t StoreCore::updateRow(const TypeInfo& info, const std::vector<Value>& row,
                                  const std::pair<std::int64_t, std::vector<Value>>& existing) {
    const std::int64_t key = existing.first;
    // A record written again as it is stored (a shared record that many
    // others list) costs no update; it still counts as modified.
    if (existing.second != row) {
        // The key follows the column values: with three columns these are parameters 1 to 3, and
        // the key of the row to change is parameter 4.
        Statement s = prepare(info.updateSql);
        s.bindAll(row);
        s.bind(static_cast<int>(row.size()) + 1, key);
        s.run();
    }
    pending.modified(info.schema->name, key);
    return key;
}

// Replaces the whole stored list. For an existing record the old rows go first, so a list that was
// not set on the new object ends up empty. Equal elements each get a row of their own, told apart
// by position.
void StoreCore::writeList(const ObjectImpl& impl, const TypeInfo& info, const Property& list, std::int64_t key,
                          bool replacing, ObjectStore::UpdatePolicy policy) {
    const std::string& type = info.schema->name;
    if (replacing) {
        Statement clear = prepare(info.listClearSql.at(list.name));
        clear.bind(1, key);
        clear.run();
        // sqlite3_changes tells what the DELETE just run removed, so it must be read before
        // another write. A list that was empty and stays empty is not reported as changed.
        if (sqlite3_changes(db) > 0) pending.listChanged(type, list.name, key);
    }
    // The elements are resolved completely before the first one is inserted, because addObject
    // writes records and lists of its own and may throw. None of this list's rows exist until all
    // elements have been accepted.
    std::vector<Value> elements;
    if (list.type == PropertyType::object) {
        auto it = impl.objectLists.find(list.name);
        if (it != impl.objectLists.end()) {
            for (const auto& element : it->second) {
                if (element.type() != list.objectType) {
                    throw ObjectStoreError(
                        ObjectStoreErrorCode::invalidValue,
                        "'" + list.name + "' lists '" + list.objectType + "', not '" + element.type() + "'");
                }
                elements.emplace_back(addObject(*element.impl(), policy));
            }
        }
    } else {
        auto it = impl.valueLists.find(list.name);
        if (it != impl.valueLists.end()) {
            for (const auto& element : it->second) elements.push_back(coerce(list, element, true));
        }
    }
    if (elements.empty()) return;
    const std::string& insert = info.listInsertSql.at(list.name);
    for (std::size_t position = 0; position < elements.size(); ++position) {
        Statement s = prepare(insert);
        s.bind(1, key);
        s.bind(2, static_cast<std::int64_t>(position));
        s.bind(3, elements[position]);
        s.run();
    }
    pending.listChanged(type, list.name, key);
}

// Turns the unmanaged object into a view of its stored row. The values set on it are dropped
// because the store is now their source, which also releases the linked objects. Raising
// `generation` makes other loaded copies of the row read it again, as this write may have replaced
// it.
void StoreCore::adopt(ObjectImpl& impl, const TypeInfo& info, std::int64_t key) {
    impl.core = shared_from_this();
    impl.info = &info;
    impl.key = key;
    impl.values.clear();
    impl.links.clear();
    impl.objectLists.clear();
    impl.valueLists.clear();
    impl.cacheValid = false;
    ++generation;
}

// Lists the columns and list tables that may hold keys of `type`. During a migration the old
// schema's references are added to the live ones, and a table and column named by both appears
// once.
std::vector<InboundRef> inboundRefs(const StoreCore& core, const std::string& type) {
    std::vector<InboundRef> refs;
    auto add = [&](const SchemaInfo& info) {
        auto it = info.inbound.find(type);
        if (it == info.inbound.end()) return;
        for (const auto& ref : it->second) {
            const bool seen = std::any_of(refs.begin(), refs.end(), [&](const InboundRef& r) {
                return r.table == ref.table && r.column == ref.column;
            });
            if (!seen) refs.push_back(ref);
        }
    };
    add(*core.liveInfo);
    if (core.migration) add(*core.migration->oldInfo);
    return refs;
}

// Deletes the rows and whatever refers to them: the rows of lists that name them, links to them
// (set to NULL), their own lists and at last the records themselves. The keys go through a
// temporary table so that each statement can test against the whole set without a parameter per
// key.
void StoreCore::deleteRows(const std::string& type, const std::vector<std::int64_t>& keys) {
    requireWrite();
    if (keys.empty()) return;
    if (!keysTableReady_) {
        exec("CREATE TEMP TABLE IF NOT EXISTS \"_zelk_keys\" (\"id\" INTEGER PRIMARY KEY)");
        keysTableReady_ = true;
    }
    exec("DELETE FROM temp.\"_zelk_keys\"");
    for (std::int64_t key : keys) {
        // OR IGNORE lets the same key occur twice in `keys`.
        Statement s = prepare("INSERT OR IGNORE INTO temp.\"_zelk_keys\" (\"id\") VALUES (?)");
        s.bind(1, key);
        s.run();
    }
    const std::string set = "(SELECT \"id\" FROM temp.\"_zelk_keys\")";
    for (const auto& ref : inboundRefs(*this, type)) {
        // The references may come from the old or the new schema, and a migration may be at a
        // point where the table of one of them does not exist.
        if (migration && !tableExists(ref.table)) continue;
        const std::string table = quoteIdentifier(ref.table);
        const std::string column = quoteIdentifier(ref.column);
        if (ref.isList) {
            // The owners are read before the delete, since afterwards nothing shows which lists
            // had named the records. The rows that remain keep their position numbers: taking out
            // the middle one of 0, 1, 2 leaves 0 and 2.
            Statement owners = prepare("SELECT DISTINCT \"owner\" FROM " + table + " WHERE \"value\" IN " + set);
            while (owners.step()) pending.listChanged(ref.ownerType, ref.property, owners.integer(0));
            Statement remove = prepare("DELETE FROM " + table + " WHERE \"value\" IN " + set);
            remove.run();
        } else {
            // The same order as for lists: once the column is NULL, the records that held the link
            // can no longer be found.
            Statement holders = prepare("SELECT \"_id\" FROM " + table + " WHERE " + column + " IN " + set);
            while (holders.step()) pending.modified(ref.ownerType, holders.integer(0));
            Statement clear = prepare("UPDATE " + table + " SET " + column + " = NULL WHERE " + column + " IN " + set);
            clear.run();
        }
    }
    // A set, because during a migration the old and the new schema can name the same list table.
    std::set<std::string> ownLists;
    if (auto it = liveInfo->typeInfo.find(type); it != liveInfo->typeInfo.end()) {
        for (const auto& [property, table] : it->second.listTables) ownLists.insert(table);
    }
    if (migration) {
        if (auto it = migration->oldInfo->typeInfo.find(type); it != migration->oldInfo->typeInfo.end()) {
            for (const auto& [property, table] : it->second.listTables) ownLists.insert(table);
        }
    }
    for (const auto& table : ownLists) {
        if (migration && !tableExists(table)) continue;
        Statement remove = prepare("DELETE FROM " + quoteIdentifier(table) + " WHERE \"owner\" IN " + set);
        remove.run();
    }
    Statement remove = prepare("DELETE FROM " + quoteIdentifier(type) + " WHERE \"_id\" IN " + set);
    remove.run();
    for (std::int64_t key : keys) pending.deleted(type, key);
    exec("DELETE FROM temp.\"_zelk_keys\"");
    // Other loaded copies of the deleted rows now read again, find no row and become invalidated.
    ++generation;
}

// Builds the SELECT for a query and appends its values to `parameters` in the order their
// conditions stand in the text, which is what bindAll relies on. `leading` is put first and must
// bring no parameters of its own. Conditions are joined with AND, so a record has to pass all
// filters.
std::string StoreCore::buildSelect(const ResultsQuery& query, const std::string& columns, bool ordered,
                                   std::vector<Value>& parameters, const std::string& leading) {
    const TypeInfo& info = *query.info;
    std::string sql = "SELECT " + columns + " FROM " + quoteIdentifier(info.table) + " AS t";
    std::vector<std::string> conditions;
    if (!leading.empty()) conditions.push_back(leading);
    if (!query.constraint.sql.empty()) {
        conditions.push_back(query.constraint.sql);
        parameters.insert(parameters.end(), query.constraint.parameters.begin(), query.constraint.parameters.end());
    }
    // Shared by the filters of one statement, so that aliases made for one predicate do not clash
    // with those of the next.
    int aliasCounter = 0;
    // Queries that carry a schema info of their own are compiled against it, the others against
    // the live schema.
    const SchemaInfo& querySchema = query.schemaInfo ? *query.schemaInfo : *liveInfo;
    for (const auto& filter : query.filters) {
        SqlFragment fragment;
        compilePredicate(querySchema, info, "t", filter.node(), fragment, aliasCounter);
        conditions.push_back(fragment.sql);
        parameters.insert(parameters.end(), fragment.parameters.begin(), fragment.parameters.end());
    }
    for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i ? " AND " : " WHERE ") + conditions[i];
    if (ordered) {
        sql += " ORDER BY ";
        for (const auto& descriptor : query.sort) {
            auto it = info.columnIndex.find(descriptor.property);
            if (it == info.columnIndex.end() || info.columns[it->second]->isLink()) {
                throw ObjectStoreError(ObjectStoreErrorCode::invalidProperty,
                                       "cannot sort '" + info.schema->name + "' by '" + descriptor.property + "'");
            }
            sql += "t." + quoteIdentifier(info.columnNames[it->second]) + (descriptor.ascending ? " ASC, " : " DESC, ");
        }
        // Ending on "_id" makes the order complete: records equal in the sort properties keep the
        // order of addition, and without any descriptor that order is all there is. Sorting by age
        // downwards gives ORDER BY t."age" DESC, t."_id".
        sql += "t.\"_id\"";
    }
    return sql;
}

// The keys are collected in full before returning, so the caller may delete those rows without
// disturbing a query that is still running.
std::vector<std::int64_t> StoreCore::queryKeys(const ResultsQuery& query) {
    checkThread();
    std::vector<Value> parameters;
    Statement s = prepare(buildSelect(query, "t.\"_id\"", true, parameters));
    s.bindAll(parameters);
    std::vector<std::int64_t> keys;
    while (s.step()) keys.push_back(s.integer(0));
    return keys;
}

// Reads whole rows in one pass and returns loaded records. With an offset it returns at most one:
// 2 adds LIMIT 1 OFFSET 2, the third record in order, and an offset past the end gives an empty
// vector.
std::vector<std::shared_ptr<ObjectImpl>> StoreCore::queryObjects(const ResultsQuery& query,
                                                                 std::optional<std::size_t> offset) {
    checkThread();
    std::vector<Value> parameters;
    std::string sql = buildSelect(query, query.info->selectColumns, true, parameters);
    if (offset) sql += " LIMIT 1 OFFSET " + std::to_string(*offset);
    Statement s = prepare(sql);
    s.bindAll(parameters);
    std::vector<std::shared_ptr<ObjectImpl>> objects;
    const TypeInfo& info = *query.info;
    while (s.step()) objects.push_back(makeLoaded(info, s.integer(0), readRow(s, info), query.schemaInfo));
    return objects;
}

std::vector<Value> StoreCore::queryDistinct(const ResultsQuery& query, const std::string& property) {
    checkThread();
    const TypeInfo& info = *query.info;
    auto it = info.columnIndex.find(property);
    if (it == info.columnIndex.end() || info.columns[it->second]->isLink()) {
        throw ObjectStoreError(ObjectStoreErrorCode::invalidProperty,
                               "'" + info.schema->name + "' has no scalar property '" + property + "'");
    }
    const Property& column = *info.columns[it->second];
    const std::string name = "t." + quoteIdentifier(info.columnNames[it->second]);
    std::vector<Value> parameters;
    std::string sql;
    if (column.indexed) {
        // Each different value once from the index, one seek per value (the least one past the last, NULL
        // on its own): the index is not read whole. Then whether a record with it passes the filters: they
        // run until the first such record of each value, not on every record.
        const std::string table = quoteIdentifier(info.table);
        const std::string value = quoteIdentifier(info.columnNames[it->second]);
        // Walks the index from value to value. For stored values 3, 3, 7 and NULL, min gives 3 (it
        // skips NULL), the least above 3 is 7, and above 7 there is none, so the step yields NULL
        // and the WHERE ends the recursion.
        const std::string steps = "WITH RECURSIVE \"_zelk_steps\"(\"value\") AS (SELECT min(" + value + ") FROM " +
                                  table + " UNION ALL SELECT (SELECT min(" + value + ") FROM " + table + " WHERE " +
                                  value +
                                  " > \"_zelk_steps\".\"value\") FROM \"_zelk_steps\" WHERE \"value\" IS NOT NULL) ";
        // The steps leave NULL out, so it is added on its own when a record holds it; the NULL
        // that ended the recursion is filtered away. In the example this gives NULL, 3 and 7.
        const std::string values =
            "SELECT NULL AS \"value\" WHERE EXISTS (SELECT 1 FROM " + table + " WHERE " + value +
            " IS NULL) UNION ALL SELECT \"value\" FROM \"_zelk_steps\" WHERE \"value\" IS NOT NULL";
        const std::string distinct = "\"_zelk_distinct\"";
        // Compares with IS rather than =, because NULL = NULL is not true in SQL and the NULL
        // value would be lost. The parts around the inner SELECT have no placeholders, so
        // `parameters` still matches the text.
        sql = steps + "SELECT " + distinct + ".\"value\" FROM (" + values + ") AS " + distinct + " WHERE EXISTS (" +
              buildSelect(query, "1", false, parameters, name + " IS " + distinct + ".\"value\"") + ")";
    } else {
        sql = buildSelect(query, "DISTINCT " + name, false, parameters);
    }
    Statement s = prepare(sql);
    s.bindAll(parameters);
    std::vector<Value> values;
    while (s.step()) values.push_back(s.value(0, column.type));
    return values;
}

std::size_t StoreCore::queryCount(const ResultsQuery& query) {
    checkThread();
    std::vector<Value> parameters;
    Statement s = prepare(buildSelect(query, "count(*)", false, parameters));
    s.bindAll(parameters);
    // An aggregate without GROUP BY yields exactly one row, even when nothing matches, so the
    // result of the step needs no test.
    s.step();
    return static_cast<std::size_t>(s.integer(0));
}

}  // namespace detail

// ---------------------------------------------------------------- ObjectStore

namespace {

// Brings different spellings of a path, symbolic links included, to one text, since open stores
// and change notices are matched by it. weakly_canonical also accepts a file that does not exist
// yet; when it fails, the path is only tidied as text.
std::string storePath(const std::filesystem::path& path) {
    if (path.empty()) throw ObjectStoreError(ObjectStoreErrorCode::fileAccess, "no file path");
    std::error_code error;
    auto absolute = std::filesystem::absolute(path, error);
    if (error) throw ObjectStoreError(ObjectStoreErrorCode::fileAccess, error.message());
    auto canonical = std::filesystem::weakly_canonical(absolute, error);
    return (error ? absolute.lexically_normal() : canonical).string();
}

/// `storePath` of an absolute path, worked out once per thread: every query opens its store again.
const std::string& knownStorePath(const std::filesystem::path& path) {
    thread_local std::unordered_map<std::string, std::string> known;
    auto found = known.find(path.native());
    // storePath runs before the entry is made, so a path that throws is not remembered. The
    // returned reference stays good as the map grows, because unordered_map does not move its
    // elements.
    if (found == known.end()) found = known.emplace(path.native(), storePath(path)).first;
    return found->second;
}

// Two absent keys are equal, and an absent key differs from any present one. CRYPTO_memcmp takes
// the same time wherever the first difference lies, but needs equal lengths, hence the size test
// before it.
bool sameKey(const std::shared_ptr<const KeyMaterial>& a, const std::shared_ptr<const KeyMaterial>& b) {
    if (!a || !b) return !a && !b;
    return a->rawKey.size() == b->rawKey.size() &&
           CRYPTO_memcmp(a->rawKey.data(), b->rawKey.data(), a->rawKey.size()) == 0;
}

// Compares cores, not paths: a record loaded through another thread's connection to the same file
// is refused too.
void checkStore(const StoreCore& core, const ObjectImpl& impl) {
    if (!impl.managed() || impl.core.get() != &core) {
        throw ObjectStoreError(ObjectStoreErrorCode::invalidValue, "the record is not stored in this store");
    }
}

}  // namespace

namespace {

/// The new file that a change of key writes beside the store before it takes the store's place.
constexpr const char* rekeySuffix = ".rekey";

// Results are ignored, since most of these files need not exist.
void removeWithCompanions(const std::string& path) {
    ::unlink(path.c_str());
    for (const auto& suffix : ObjectStore::companionSuffixes()) ::unlink((path + suffix).c_str());
}

/// Writes the committed contents of the connection's main database into a new file
/// (mode 0600) at `path`, encrypted with `key`, or plain without one. Throws
/// fileExists when something is at `path`; on any failure the new file is removed.
void exportCopy(sqlite3* db, const std::filesystem::path& path, const KeyMaterial* key) {
    // O_EXCL makes creation fail if anything is at the path, a symbolic link included, so an
    // existing file is not overwritten. That throw comes before the clean-up below, which
    // therefore removes only a file made here.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) throw ObjectStoreError(ObjectStoreErrorCode::fileExists, path.string());
        throw ObjectStoreError(errorCode(SQLITE_CANTOPEN, errno, false),
                               std::strerror(errno) + (" (" + path.string() + ")"));
    }
    ::close(fd);
    const std::string target = path.string();
    const std::string keyText = key ? key->rawKey : std::string{};
    sqlite3_stmt* attach = nullptr;
    // The path and the key are bound as values, so a quote in either needs no escaping.
    int rc = sqlite3_prepare_v2(db, "ATTACH DATABASE ? AS \"zelk_copy\" KEY ?", -1, &attach, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_text(attach, 1, target.data(), static_cast<int>(target.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(attach, 2, keyText.data(), static_cast<int>(keyText.size()), SQLITE_TRANSIENT);
        rc = sqlite3_step(attach);
        if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    sqlite3_finalize(attach);
    // The message and the errno are saved at once, because later calls on the connection replace
    // them.
    std::string failure = rc == SQLITE_OK ? std::string{} : sqlite3_errmsg(db);
    int systemErrno = rc == SQLITE_OK ? 0 : sqlite3_system_errno(db);
    if (rc == SQLITE_OK) {
        // sqlcipher_export copies the schema and the data of the main database into the attached
        // one. The schema version is a row in "_zelk_meta", so it goes along.
        rc = sqlite3_exec(db, "SELECT sqlcipher_export('zelk_copy')", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            failure = sqlite3_errmsg(db);
            systemErrno = sqlite3_system_errno(db);
        }
        // Detaches even after a failed export, so the connection does not keep the copy open under
        // a name that the next export needs. A failure here counts only if the export succeeded;
        // otherwise the first error is the one reported.
        const int detached = sqlite3_exec(db, "DETACH DATABASE \"zelk_copy\"", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK && detached != SQLITE_OK) {
            rc = detached;
            failure = sqlite3_errmsg(db);
            systemErrno = sqlite3_system_errno(db);
        }
    }
    if (rc != SQLITE_OK) {
        removeWithCompanions(target);
        throw ObjectStoreError(errorCode(rc, systemErrno, true), "cannot copy the store: " + failure);
    }
}

}  // namespace

// Gives each thread one core per path, shared by the handles it opens. The map holds weak
// pointers, so a core closes when the last store, query or record using it goes away. A core that
// is still open is reused only if key and schema version agree; other settings of the later
// configuration are not applied to it.
ObjectStore::Ptr ObjectStore::open(const StoreConfiguration& configuration) {
    // A relative path depends on the working directory, which may change.
    const std::string path =
        configuration.path.is_absolute() ? knownStorePath(configuration.path) : storePath(configuration.path);
    thread_local std::unordered_map<std::string, std::weak_ptr<StoreCore>> openStores;
    std::erase_if(openStores, [](const auto& entry) { return entry.second.expired(); });
    if (auto existing = openStores[path].lock()) {
        if (!sameKey(existing->configuration.keyMaterial(), configuration.keyMaterial()) ||
            existing->configuration.schemaVersion != configuration.schemaVersion) {
            throw ObjectStoreError(ObjectStoreErrorCode::mismatchedConfiguration, path);
        }
        return std::make_shared<ObjectStore>(existing);
    }
    auto core = StoreCore::open(configuration, path);
    openStores[path] = core;
    return std::make_shared<ObjectStore>(core);
}

// Reads the version through a short-lived connection, without creating the file or running a
// migration. If the table or its row is absent, the version stays unset and invalidFile is thrown,
// after the statement and the connection have been released.
std::uint64_t ObjectStore::schemaVersionAtPath(const std::filesystem::path& path,
                                               const std::optional<std::vector<std::uint8_t>>& key) {
    std::shared_ptr<const KeyMaterial> material = key ? makeKeyMaterial(*key) : nullptr;
    sqlite3* db = StoreCore::connect(storePath(path), material.get(), false);
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT \"value\" FROM \"_zelk_meta\" WHERE \"key\" = 'schemaVersion'", -1, &stmt,
                                nullptr);
    std::optional<std::uint64_t> version;
    if (rc == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
        version = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
    if (!version) throw ObjectStoreError(ObjectStoreErrorCode::invalidFile, path.string());
    return *version;
}

void ObjectStore::initializeLibraries() {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    // The first fetch of a kind gathers every algorithm of that kind; the names are those
    // SQLCipher (its page cipher, HMAC and key derivation) and the key digest use.
    for (const char* digest : {"SHA256", "SHA512"}) EVP_MD_free(EVP_MD_fetch(nullptr, digest, nullptr));
    EVP_CIPHER_free(EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr));
    EVP_MAC_free(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    EVP_KDF_free(EVP_KDF_fetch(nullptr, "PBKDF2", nullptr));
    // Has to come before sqlite3_initialize: sqlite3_config is refused once the library is
    // initialised.
    configureLibrary();
    sqlite3_initialize();
}

const std::vector<std::string>& ObjectStore::companionSuffixes() {
    static const std::vector<std::string> suffixes{"-wal", "-shm", "-journal"};
    return suffixes;
}

ObjectStore::~ObjectStore() = default;

// The path as the configuration gave it, which may be relative; core_->path is the resolved one.
const std::filesystem::path& ObjectStore::path() const { return core_->configuration.path; }
std::uint64_t ObjectStore::schemaVersion() const { return core_->schemaVersion; }
const Schema& ObjectStore::schema() const { return *core_->schema; }

// IMMEDIATE takes the write lock at the start, waiting up to the busy timeout, so that no later
// statement has to turn a read lock into a write lock. The flag is set only after BEGIN has
// succeeded. Raising the generation makes records reload, as other connections may have committed
// since they were read.
void ObjectStore::beginWrite() {
    core_->checkThread();
    if (core_->inWrite || core_->inRead) throw ObjectStoreError(ObjectStoreErrorCode::alreadyInWriteTransaction);
    core_->exec("BEGIN IMMEDIATE");
    core_->inWrite = true;
    core_->pending = {};
    ++core_->generation;
}

// If COMMIT fails, the transaction is rolled back and its changes dropped before the error goes
// on, so the store is out of the transaction either way and the caller has nothing to cancel.
void ObjectStore::commitWrite() {
    core_->checkThread();
    if (!core_->inWrite) throw ObjectStoreError(ObjectStoreErrorCode::notInWriteTransaction);
    try {
        if (detail::consumeFault(detail::FaultPoint::commit)) {
            throw ObjectStoreError(ObjectStoreErrorCode::storage, "commit failed (injected)");
        }
        core_->exec("COMMIT");
    } catch (...) {
        sqlite3_exec(core_->db, "ROLLBACK", nullptr, nullptr, nullptr);
        core_->inWrite = false;
        core_->pending = {};
        ++core_->generation;
        throw;
    }
    core_->inWrite = false;
    ++core_->generation;
    // The changes are taken out and the state reset before publishing, so code that reacts to the
    // notice finds the data committed and no write open on this store.
    ChangeSet changes = std::move(core_->pending);
    core_->pending = {};
    if (!changes.empty()) publishChanges(core_->path, changes);
}

// Does nothing outside a write transaction, so clean-up code may call it after a commit. The
// collected changes are dropped without being published.
void ObjectStore::cancelWrite() {
    core_->checkThread();
    if (!core_->inWrite) return;
    sqlite3_exec(core_->db, "ROLLBACK", nullptr, nullptr, nullptr);
    core_->inWrite = false;
    core_->pending = {};
    ++core_->generation;
}

bool ObjectStore::isInWriteTransaction() const { return core_->inWrite; }

// Returns true only when it opened a transaction itself. Inside an existing read or write it
// returns false, and the caller must then leave endRead alone. DEFERRED takes no lock yet: the
// view of the file is fixed by the first read that follows.
bool ObjectStore::beginRead() {
    core_->checkThread();
    if (core_->inWrite || core_->inRead) return false;
    core_->exec("BEGIN DEFERRED", false);
    core_->inRead = true;
    return true;
}

// To be called only after beginRead returned true. It ends whatever transaction the connection is
// in, so calling it during a write would commit that write while the store still counts it as
// open.
void ObjectStore::endRead() noexcept {
    // Nothing was written: ending the transaction only lets go of the file's read lock.
    if (sqlite3_exec(core_->db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_exec(core_->db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    core_->inRead = false;
}

bool ObjectStore::isInReadTransaction() const { return core_->inRead; }

void ObjectStore::add(const Object& object, UpdatePolicy policy) {
    core_->requireChange();
    core_->addObject(*object.impl(), policy);
}

// Adds one record after another, so when one throws, those before it remain in the transaction
// until it is cancelled.
void ObjectStore::add(const std::vector<Object>& objects, UpdatePolicy policy) {
    for (const auto& object : objects) add(object, policy);
}

void ObjectStore::remove(const Object& object) {
    core_->requireChange();
    const auto& impl = object.impl();
    checkStore(*core_, *impl);
    if (impl->snapshot)
        throw ObjectStoreError(ObjectStoreErrorCode::invalidValue, "old records of a migration are read-only");
    // Removing the same record a second time does nothing.
    if (impl->invalidated) return;
    core_->deleteRows(impl->type, {impl->key});
    impl->invalidated = true;
}

void ObjectStore::remove(const Results& results) {
    core_->requireChange();
    if (results.query().core != core_)
        throw ObjectStoreError(ObjectStoreErrorCode::invalidValue, "results of another store");
    // The keys are read in full first; the records are deleted without being loaded.
    core_->deleteRows(results.type(), core_->queryKeys(results.query()));
}

void ObjectStore::remove(const std::vector<Object>& objects) {
    for (const auto& object : objects) remove(object);
}

void ObjectStore::removeAll(const std::string& type) { remove(objects(type)); }

// Runs no query yet, only looks up the type, and throws invalidType for an unknown one. The query
// shares ownership of the core, which keeps the connection and the type info it points to alive
// after this store is gone.
Results ObjectStore::objects(const std::string& type) const {
    core_->checkThread();
    auto query = std::make_shared<ResultsQuery>();
    query->core = core_;
    query->info = &core_->typeInfo(type);
    return Results(query);
}

std::optional<Object> ObjectStore::object(const std::string& type, const Value& primaryKey) const {
    core_->checkThread();
    const TypeInfo& info = core_->typeInfo(type);
    if (!info.primaryKeyColumn) throw ObjectStoreError(ObjectStoreErrorCode::invalidType, type + " has no primary key");
    // Brings the key to the form the column stores, so that the comparison in SQL can match.
    const Value key = coerce(*info.columns[*info.primaryKeyColumn], primaryKey);
    auto found = core_->lookupPrimaryKey(info, key);
    if (!found) return std::nullopt;
    return Object(core_->makeLoaded(info, found->first, std::move(found->second), nullptr));
}

namespace {

// Fills in what the two kinds of type observer share. The path is the resolved one, the same text
// that commitWrite passes to publishChanges.
std::shared_ptr<Registration> typeRegistration(StoreCore& core, const std::string& type, ObservationCallback callback) {
    core.checkThread();
    const TypeInfo& info = core.typeInfo(type);
    auto registration = std::make_shared<Registration>();
    registration->kind = Registration::Kind::type;
    registration->path = core.path;
    registration->type = type;
    registration->relatedTypes = info.relatedTypes;
    registration->callback = std::move(callback);
    return registration;
}

}  // namespace

NotificationToken ObjectStore::observe(const std::string& type, ObservationCallback callback) {
    return registerObservation(typeRegistration(*core_, type, std::move(callback)), true);
}

NotificationToken ObjectStore::observeCommits(const std::string& type, std::function<void()> committed) {
    auto registration =
        typeRegistration(*core_, type, [committed = std::move(committed)](ObservationChange) { committed(); });
    // Set before registering, because once registered the entry can be used by a commit.
    registration->synchronous = true;
    return registerObservation(std::move(registration), false);
}

NotificationToken ObjectStore::observe(const Object& object, ObservationCallback callback) {
    core_->checkThread();
    const auto& impl = object.impl();
    checkStore(*core_, *impl);
    auto registration = std::make_shared<Registration>();
    registration->kind = Registration::Kind::object;
    registration->path = core_->path;
    registration->type = impl->type;
    // The registration keeps the row key rather than the record, so the caller's Object may go out
    // of scope.
    registration->key = impl->key;
    registration->callback = std::move(callback);
    return registerObservation(std::move(registration), false);
}

NotificationToken ObjectStore::observe(const Object& owner, const std::string& listProperty,
                                       ObservationCallback callback) {
    core_->checkThread();
    const auto& impl = owner.impl();
    // Has to come before impl->info is used: a record gets its type info only when it is added or
    // loaded from a store.
    checkStore(*core_, *impl);
    const Property* property = impl->info->schema->property(listProperty);
    if (!property || !property->isList) {
        throw ObjectStoreError(ObjectStoreErrorCode::invalidProperty,
                               impl->type + " has no list '" + listProperty + "'");
    }
    auto registration = std::make_shared<Registration>();
    registration->kind = Registration::Kind::list;
    registration->path = core_->path;
    registration->type = impl->type;
    registration->key = impl->key;
    registration->property = listProperty;
    registration->callback = std::move(callback);
    return registerObservation(std::move(registration), true);
}

// Copies committed data only, hence the refusal during a write. The key is checked before
// exportCopy creates the file, so a bad key leaves nothing behind at the destination.
void ObjectStore::writeCopy(const std::filesystem::path& path,
                            const std::optional<std::vector<std::uint8_t>>& key) const {
    core_->checkThread();
    if (core_->inWrite) throw ObjectStoreError(ObjectStoreErrorCode::storage, "cannot copy inside a write transaction");
    std::shared_ptr<const KeyMaterial> material = key ? makeKeyMaterial(*key) : nullptr;
    if (material && !material->validLength) throw ObjectStoreError(ObjectStoreErrorCode::invalidEncryptionKey);
    core_->clearStatementCache();
    exportCopy(core_->db, path, material.get());
}

// Writes a complete copy under the new key beside the store, then puts it in the store's place, so
// until the last step the original stays readable with the old key. Both keys are checked before a
// file is touched. A failure removes the copy and leaves the store under its old key.
void ObjectStore::changeEncryptionKey(const std::filesystem::path& path, const std::vector<std::uint8_t>& oldKey,
                                      const std::vector<std::uint8_t>& newKey) {
    const auto oldMaterial = makeKeyMaterial(oldKey);
    const auto newMaterial = makeKeyMaterial(newKey);
    if (!oldMaterial->validLength || !newMaterial->validLength) {
        throw ObjectStoreError(ObjectStoreErrorCode::invalidEncryptionKey);
    }
    const std::string file = storePath(path);
    const std::string copy = file + rekeySuffix;
    removeWithCompanions(copy);  // left by a change that was cut off
    {
        // Reads through the write-ahead log; closing the last connection folds the log into the file.
        std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(StoreCore::connect(file, oldMaterial.get(), false),
                                                              &sqlite3_close);
        // Runs in a block of its own so that the connection is closed before the test for a
        // remaining log below. If it throws, exportCopy has already removed its file.
        exportCopy(db.get(), copy, newMaterial.get());
    }
    try {
        // A log that stays belongs to a connection still open elsewhere: its file is not replaced under it.
        if (::access((file + "-wal").c_str(), F_OK) == 0) {
            throw ObjectStoreError(ObjectStoreErrorCode::storage, "the store is open elsewhere");
        }
        // Opening the copy with the new key runs connect's first read, which proves that it can be
        // decrypted before the original is replaced.
        sqlite3_close(StoreCore::connect(copy, newMaterial.get(), false));
        std::error_code error;
        if (!replaceFileAtomically(copy, file, &error)) {
            throw ObjectStoreError(ObjectStoreErrorCode::fileAccess, error.message());
        }
    } catch (...) {
        removeWithCompanions(copy);
        throw;
    }
}

}  // namespace zelk::platform
