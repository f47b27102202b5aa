#pragma once

// Private to ZelkObjectStore: the storage engine behind the public classes.

#include <sqlcipher/sqlite3.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/objectstore/ObjectStore.h"

namespace zelk::platform::detail {

// ---------------------------------------------------------------- keys

struct KeyMaterial {
    bool validLength = false;
    /// "x'<64 hex digits>'": SQLCipher's raw-key form of SHA-256(key).
    std::string rawKey;
    ~KeyMaterial();
};

std::shared_ptr<const KeyMaterial> makeKeyMaterial(const std::vector<std::uint8_t>& key);

/// The code of an SQLite result: `systemErrno` is the error the system gave the
/// failed call (sqlite3_system_errno), `writing` whether the failed step wrote.
/// No room on the file system is diskFull whatever the step; another failure of
/// the file is writeFailed for a write and fileAccess otherwise.
ObjectStoreErrorCode errorCode(int rc, int systemErrno, bool writing);

/// Throws the ObjectStoreError of an SQLite result code, with the connection's message.
[[noreturn]] void failWith(sqlite3* db, int rc, const std::string& what, bool writing = false);

// ---------------------------------------------------------------- test faults

enum class FaultPoint { write, commit };
/// True (once) when an armed fault of ObjectStoreFaults falls on this step.
bool consumeFault(FaultPoint point);

// ---------------------------------------------------------------- schema tables

/// Where the properties of one record type live, for one schema (the live schema,
/// or the old schema of a file being migrated, whose column names may differ).
struct TypeInfo {
    const ObjectSchema* schema = nullptr;
    std::string table;
    std::vector<const Property*> columns;  // scalars and links, in property order
    std::vector<std::string> columnNames;  // their physical column names
    std::unordered_map<std::string, std::size_t> columnIndex;
    std::vector<const Property*> lists;
    std::unordered_map<std::string, std::string> listTables;  // list property -> table
    std::optional<std::size_t> primaryKeyColumn;
    std::vector<std::string> relatedTypes;  // itself and the targets of its links and lists
    std::string selectColumns;              // `t."_id", t."a", ...`
    // The statements that writing a record runs, made once with the type.
    std::string insertSql;                                       // every column, in `columns` order
    std::string updateSql;                                       // every column, then "_id"
    std::string primaryKeyLookupSql;                             // the row (`selectColumns`) of a primary key value
    std::unordered_map<std::string, std::string> listInsertSql;  // list property -> (owner, position, value)
    std::unordered_map<std::string, std::string> listClearSql;   // list property -> (owner)
};

/// A place that refers to records of some type: a link column or a list table.
struct InboundRef {
    std::string table;
    std::string column;  // the link column, or "value" of a list table
    bool isList = false;
    std::string ownerType;
    std::string property;
};

struct SchemaInfo {
    std::vector<ObjectSchema> types;
    std::unordered_map<std::string, TypeInfo> typeInfo;
    std::unordered_map<std::string, std::vector<InboundRef>> inbound;  // by target type
    std::string fingerprint;
};

/// Builds the tables of a set of types. `renamed` maps "Type.property" to a physical
/// column or list-table name other than the usual one.
std::shared_ptr<SchemaInfo> buildSchemaInfo(std::vector<ObjectSchema> types,
                                            const std::map<std::string, std::string>& renamed = {});
std::string serializeSchema(const std::vector<ObjectSchema>& types);
std::vector<ObjectSchema> parseSchema(const std::string& text);
std::string listTableName(const std::string& type, const std::string& property);
std::string quoteIdentifier(const std::string& name);
std::string affinity(PropertyType type);
std::string sqlLiteral(const Value& value);

struct SchemaAccess {
    /// A schema over tables built without the checks (the old schema of a file).
    static Schema fromInfo(std::shared_ptr<const SchemaInfo> info);
};

/// A value checked and converted for a property (or a list's element); throws invalidValue.
Value coerce(const Property& property, const Value& value, bool forListElement = false);

// ---------------------------------------------------------------- predicates

struct PredicateNode {
    enum class Kind { constant, conjunction, disjunction, negation, comparison };
    enum class Operator { equal, notEqual, less, lessOrEqual, greater, greaterOrEqual, contains, beginsWith };

    Kind kind = Kind::constant;
    bool constant = true;
    std::vector<std::shared_ptr<const PredicateNode>> children;

    std::vector<std::string> keyPath;
    Operator op = Operator::equal;
    bool caseInsensitive = false;
    bool any = false;
    Value value;
};

struct SqlFragment {
    std::string sql;
    std::vector<Value> parameters;
};

/// Compiles a predicate on records of `type` (aliased `alias` in the query).
void compilePredicate(const SchemaInfo& schema, const TypeInfo& type, const std::string& alias,
                      const PredicateNode& node, SqlFragment& out, int& aliasCounter);

// ---------------------------------------------------------------- changes and observers

struct TypeChanges {
    std::unordered_set<std::int64_t> inserted, modified, deleted;
    std::unordered_map<std::string, std::unordered_set<std::int64_t>> lists;  // property -> owners
};

struct ChangeSet {
    std::unordered_map<std::string, TypeChanges> types;
    bool empty() const { return types.empty(); }
    void inserted(const std::string& type, std::int64_t key) { types[type].inserted.insert(key); }
    void modified(const std::string& type, std::int64_t key) { types[type].modified.insert(key); }
    void deleted(const std::string& type, std::int64_t key) { types[type].deleted.insert(key); }
    void listChanged(const std::string& type, const std::string& property, std::int64_t owner) {
        types[type].lists[property].insert(owner);
    }
};

struct Registration {
    enum class Kind { type, object, list };
    Kind kind = Kind::type;
    std::string path;
    std::string type;
    std::vector<std::string> relatedTypes;
    std::int64_t key = 0;
    std::string property;
    ObservationCallback callback;
    /// Called on the committing thread rather than on the main queue.
    bool synchronous = false;
    std::atomic<bool> active{true};
};

NotificationToken registerObservation(std::shared_ptr<Registration> registration, bool deliverInitial);
void publishChanges(const std::string& path, const ChangeSet& changes);

// ---------------------------------------------------------------- records

struct ObjectImpl {
    std::string type;

    // Unmanaged records.
    ValueMap values;
    std::map<std::string, std::optional<Object>> links;
    std::map<std::string, std::vector<Object>> objectLists;
    std::map<std::string, std::vector<Value>> valueLists;
    bool adding = false;

    // Managed records and migration snapshots.
    std::shared_ptr<StoreCore> core;
    std::shared_ptr<const SchemaInfo> schemaInfo;  // keeps `info` alive
    const TypeInfo* info = nullptr;
    std::int64_t key = 0;
    std::vector<Value> cache;
    std::uint64_t cacheGeneration = 0;
    bool cacheValid = false;
    bool invalidated = false;
    bool snapshot = false;  // an old record of a migration: read-only, values fixed

    bool managed() const { return core != nullptr; }
};

struct ResultsQuery {
    std::shared_ptr<StoreCore> core;
    std::shared_ptr<const SchemaInfo> schemaInfo;
    const TypeInfo* info = nullptr;
    std::vector<Predicate> filters;
    std::vector<SortDescriptor> sort;
    SqlFragment constraint;  // set by the layer (linking objects)
};

// ---------------------------------------------------------------- statements

class StoreCore;

/// A prepared statement in use; reset when it goes out of scope.
class Statement {
public:
    /// `busy` is the cache's in-use flag of a cached statement, or null for one owned here.
    Statement(StoreCore& core, sqlite3_stmt* stmt, bool* busy);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind(int index, const Value& value);
    void bindAll(const std::vector<Value>& values, int first = 1);
    /// True when a row is ready; false when done. Throws on failure.
    bool step();
    void run() {
        while (step()) {
        }
    }
    std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    bool isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
    std::string text(int column) const;
    Value value(int column, PropertyType type) const;

private:
    StoreCore& core_;
    sqlite3_stmt* stmt_;
    bool* busy_;
};

struct MigrationState;

class StoreCore : public std::enable_shared_from_this<StoreCore> {
public:
    static std::shared_ptr<StoreCore> open(const StoreConfiguration& configuration, const std::string& path);
    /// Opens a connection and checks that the key reads the file. Throws ObjectStoreError.
    static sqlite3* connect(const std::string& path, const KeyMaterial* key, bool create);
    /// Loads every column of a row into an implementation (managed, or a snapshot of `schemaInfo`).
    std::shared_ptr<ObjectImpl> makeLoaded(const TypeInfo& info, std::int64_t key, std::vector<Value> row,
                                           const std::shared_ptr<const SchemaInfo>& snapshotInfo);
    void ensureLoaded(ObjectImpl& impl);
    ~StoreCore();

    // Connection.
    Statement prepare(const std::string& sql);
    /// Runs statements that change the file, unless `writing` says they only read.
    void exec(const std::string& sql, bool writing = true);
    [[noreturn]] void fail(int rc, const std::string& what, bool writing = false) const;
    void clearStatementCache();
    void checkThread() const;
    void requireWrite() const;
    /// requireWrite() for a change that a caller asked for; where a test armed a write fault, it fails here.
    void requireChange() const;

    const TypeInfo& typeInfo(const std::string& type) const;
    const SchemaInfo& schemaInfo() const { return *liveInfo; }

    // Records.
    std::optional<std::vector<Value>> loadRow(const TypeInfo& info, std::int64_t key);
    std::int64_t addObject(ObjectImpl& impl, ObjectStore::UpdatePolicy policy);
    /// The stored record with this primary key value: its "_id" and its row.
    std::optional<std::pair<std::int64_t, std::vector<Value>>> lookupPrimaryKey(const TypeInfo& info, const Value& key);
    void deleteRows(const std::string& type, const std::vector<std::int64_t>& keys);
    std::vector<std::int64_t> queryKeys(const ResultsQuery& query);
    std::vector<std::shared_ptr<ObjectImpl>> queryObjects(const ResultsQuery& query,
                                                          std::optional<std::size_t> offset = std::nullopt);
    std::size_t queryCount(const ResultsQuery& query);
    std::vector<Value> queryDistinct(const ResultsQuery& query, const std::string& property);

    // Schema set-up and migration (SchemaSync.cpp).
    void prepareSchema();
    bool tableExists(const std::string& name);

    std::string path;
    StoreConfiguration configuration;
    std::shared_ptr<const Schema> schema;
    const SchemaInfo* liveInfo = nullptr;
    sqlite3* db = nullptr;
    std::thread::id thread;
    bool inWrite = false;
    bool inRead = false;
    std::uint64_t generation = 1;
    std::uint64_t schemaVersion = 0;
    ChangeSet pending;
    MigrationState* migration = nullptr;

private:
    // The steps of addObject.
    static void requireKnownProperties(const ObjectImpl& impl, const ObjectSchema& objectSchema);
    /// The row's values; linked records are added first, for their keys.
    std::vector<Value> buildRow(const ObjectImpl& impl, const TypeInfo& info, ObjectStore::UpdatePolicy policy);
    /// The stored record that the row replaces (by primary key), if any; throws primaryKeyExists
    /// where the policy forbids replacing.
    std::optional<std::pair<std::int64_t, std::vector<Value>>> existingRecord(const TypeInfo& info,
                                                                              const std::vector<Value>& row,
                                                                              ObjectStore::UpdatePolicy policy);
    std::int64_t insertRow(const TypeInfo& info, const std::vector<Value>& row);
    std::int64_t updateRow(const TypeInfo& info, const std::vector<Value>& row,
                           const std::pair<std::int64_t, std::vector<Value>>& existing);
    /// Writes one list of the record, its elements' records added first; `replacing` clears the stored list.
    void writeList(const ObjectImpl& impl, const TypeInfo& info, const Property& list, std::int64_t key, bool replacing,
                   ObjectStore::UpdatePolicy policy);
    /// Makes an unmanaged record the managed one stored under `key`.
    void adopt(ObjectImpl& impl, const TypeInfo& info, std::int64_t key);

    /// SELECT `columns` FROM the query's table AS t WHERE `leading` (when given, written before
    /// the query's own conditions and taking no parameters) AND the query's conditions.
    std::string buildSelect(const ResultsQuery& query, const std::string& columns, bool ordered,
                            std::vector<Value>& parameters, const std::string& leading = {});
    struct CachedStatement {
        sqlite3_stmt* stmt = nullptr;
        bool busy = false;
    };
    std::unordered_map<std::string, CachedStatement> statements_;
    bool keysTableReady_ = false;
    friend class Statement;
};

struct MigrationState {
    StoreCore* core = nullptr;
    std::shared_ptr<SchemaInfo> oldInfo;
    Schema oldSchema;
    std::uint64_t oldVersion = 0;
    std::set<std::string> droppedTypes;
};

/// Places referring to records of `type`, in the live schema and, during a migration, the old one.
std::vector<InboundRef> inboundRefs(const StoreCore& core, const std::string& type);

}  // namespace zelk::platform::detail
