// Creating the tables of a new file, and bringing an existing file to the
// configuration's schema (with the migration block when its version is lower).

#include <algorithm>

#include "platform/objectstore/detail/Internal.h"

namespace zelk::platform {

using namespace detail;

namespace detail {

namespace {

constexpr const char* metaTable = "_zelk_meta";
// Name of the table while it is being rebuilt; it is renamed to the real one before the rebuild
// ends.
constexpr const char* rebuildTable = "_zelk_rebuild";

// One column of a table to create or rebuild. An empty `source` fills the column with
// `defaultValue` instead of copying.
struct ColumnDefinition {
    std::string name;
    std::string affinity;
    Value defaultValue;
    std::string source;  // the column the values come from when a table is rebuilt
};

std::string definition(const ColumnDefinition& column) {
    std::string sql = quoteIdentifier(column.name) + " " + column.affinity;
    // Besides serving later inserts, the default is what SQLite gives the existing rows when the
    // column is added with ALTER TABLE. Without one they hold NULL.
    if (!isNone(column.defaultValue)) sql += " DEFAULT " + sqlLiteral(column.defaultValue);
    return sql;
}

ColumnDefinition columnFor(const Property& property, const std::string& name) {
    // A link starts as nil, so it has no default. The source is the column's own name: a rebuild
    // copies it from the column of the same name.
    return {name, affinity(property.type), property.isLink() ? Value{} : property.initialValue(), name};
}

// Whether stored values can be kept as they are. Differences in default value or indexing do not
// count; int against a list of int, or a link to another type, does.
bool sameKind(const Property& a, const Property& b) {
    return a.type == b.type && a.isList == b.isList && a.objectType == b.objectType;
}

std::vector<std::string> physicalColumns(StoreCore& core, const std::string& table) {
    Statement s = core.prepare("PRAGMA table_info(" + quoteIdentifier(table) + ")");
    std::vector<std::string> columns;
    while (s.step()) {
        // Column 1 of table_info is the name. `_id` is left out because the table definitions here
        // write it themselves.
        std::string name = s.text(1);
        if (name != "_id") columns.push_back(std::move(name));
    }
    return columns;
}

// A list is one row per element. The (owner, position) index serves reading a list in order, and
// the "value" index of a list of records serves finding the lists that hold a given record. IF NOT
// EXISTS lets this run again for a table already there.
void createListTable(StoreCore& core, const std::string& table, const Property& property) {
    core.exec("CREATE TABLE IF NOT EXISTS " + quoteIdentifier(table) +
              " (\"owner\" INTEGER NOT NULL, \"position\" INTEGER NOT NULL, \"value\" " + affinity(property.type) +
              ")");
    core.exec("CREATE INDEX IF NOT EXISTS " + quoteIdentifier(table + ".owner") + " ON " + quoteIdentifier(table) +
              " (\"owner\", \"position\")");
    if (property.type == PropertyType::object) {
        core.exec("CREATE INDEX IF NOT EXISTS " + quoteIdentifier(table + ".value") + " ON " + quoteIdentifier(table) +
                  " (\"value\")");
    }
}

void createTable(StoreCore& core, const ObjectSchema& type) {
    // AUTOINCREMENT keeps SQLite from giving a deleted record's `_id` to a new one, so a key kept
    // somewhere cannot come to mean another record.
    std::string sql = "CREATE TABLE " + quoteIdentifier(type.name) + " (\"_id\" INTEGER PRIMARY KEY AUTOINCREMENT";
    for (const auto& property : type.properties) {
        if (property.isColumn()) sql += ", " + definition(columnFor(property, property.name));
    }
    core.exec(sql + ")");
    // Lists live in tables of their own. Linking objects are computed from the other side and get
    // neither a column nor a table.
    for (const auto& property : type.properties) {
        if (property.isList) createListTable(core, listTableName(type.name, property.name), property);
    }
}

/// Rebuilds a table with exactly `columns` (SQLite here cannot drop or rename columns),
/// keeping every record's `_id` so that links to it stay.
void rebuild(StoreCore& core, const std::string& table, const std::vector<ColumnDefinition>& columns) {
    core.clearStatementCache();
    // Dropping the table also drops its AUTOINCREMENT counter, so it is saved here and put back at
    // the end. If keys up to 9 were given out and 8 and 9 were deleted, copying the rows alone
    // would leave the counter at 7 and 8 would be used again; restoring 9 makes the next key 10.
    std::optional<std::int64_t> sequence;
    {
        // Inside a block so that the statement is released before the cache is cleared and the
        // table dropped; SQLite refuses to drop a table while a read is running.
        Statement s = core.prepare("SELECT \"seq\" FROM sqlite_sequence WHERE \"name\" = ?");
        s.bind(1, table);
        if (s.step()) sequence = s.integer(0);
    }
    std::string create =
        "CREATE TABLE " + quoteIdentifier(rebuildTable) + " (\"_id\" INTEGER PRIMARY KEY AUTOINCREMENT";
    // The two lists grow in step, as INSERT ... SELECT pairs them by position. A column named
    // _old_age with source age puts "_old_age" in one and "age" in the other.
    std::string names = "\"_id\"", sources = "\"_id\"";
    for (const auto& column : columns) {
        create += ", " + definition(column);
        names += ", " + quoteIdentifier(column.name);
        sources += ", " + (column.source.empty() ? sqlLiteral(column.defaultValue) : quoteIdentifier(column.source));
    }
    core.exec(create + ")");
    core.exec("INSERT INTO " + quoteIdentifier(rebuildTable) + " (" + names + ") SELECT " + sources + " FROM " +
              quoteIdentifier(table));
    core.clearStatementCache();
    // Frees the name for the rename that follows. The table's indexes go with it, so ensureIndexes
    // has to run before the schema change is over.
    core.exec("DROP TABLE " + quoteIdentifier(table));
    core.exec("ALTER TABLE " + quoteIdentifier(rebuildTable) + " RENAME TO " + quoteIdentifier(table));
    core.clearStatementCache();
    if (sequence) {
        {
            // The rename may have brought a counter row along, and sqlite_sequence has no unique
            // key that would replace it: the row is deleted first, or there would be two.
            Statement remove = core.prepare("DELETE FROM sqlite_sequence WHERE \"name\" = ?");
            remove.bind(1, table);
            remove.run();
        }
        Statement insert = core.prepare("INSERT INTO sqlite_sequence (\"name\", \"seq\") VALUES (?, ?)");
        insert.bind(1, table);
        insert.bind(2, *sequence);
        insert.run();
    }
}

// Makes the indexes of one type's table those the schema asks for: the wanted ones are listed by
// name, others are dropped and missing ones created. Names alone are compared, so an index whose
// column changes under the same name has to be dropped beforehand.
void ensureIndexes(StoreCore& core, const TypeInfo& info) {
    std::map<std::string, std::string> expected;
    const std::string table = quoteIdentifier(info.table);
    if (info.primaryKeyColumn) {
        expected[info.table + ".pk"] = "CREATE UNIQUE INDEX IF NOT EXISTS " + quoteIdentifier(info.table + ".pk") +
                                       " ON " + table + " (" +
                                       quoteIdentifier(info.columnNames[*info.primaryKeyColumn]) + ")";
    }
    for (std::size_t i = 0; i < info.columns.size(); ++i) {
        const Property& property = *info.columns[i];
        const std::string column = quoteIdentifier(info.columnNames[i]);
        // The primary key already has its unique index.
        if (property.indexed && !(info.primaryKeyColumn && *info.primaryKeyColumn == i)) {
            const std::string name = info.table + "." + property.name + ".index";
            expected[name] =
                "CREATE INDEX IF NOT EXISTS " + quoteIdentifier(name) + " ON " + table + " (" + column + ")";
        }
        // Links are indexed whether or not the property asks for it, because linking objects and
        // the search for references look records up by the link's value.
        if (property.isLink()) {
            const std::string name = info.table + "." + property.name + ".link";
            expected[name] =
                "CREATE INDEX IF NOT EXISTS " + quoteIdentifier(name) + " ON " + table + " (" + column + ")";
        }
    }
    std::vector<std::string> stale;
    {
        // Indexes that SQLite made itself have no SQL text and cannot be dropped, so they are left
        // out.
        Statement s = core.prepare(
            "SELECT \"name\" FROM sqlite_master WHERE \"type\" = 'index' AND \"tbl_name\" = ? "
            "AND \"sql\" IS NOT NULL");
        s.bind(1, info.table);
        while (s.step()) {
            // Collected first and dropped after the block: an index cannot be dropped while this
            // query is still reading.
            std::string name = s.text(0);
            if (!expected.count(name)) stale.push_back(std::move(name));
        }
    }
    for (const auto& name : stale) core.exec("DROP INDEX IF EXISTS " + quoteIdentifier(name));
    for (const auto& [name, sql] : expected) core.exec(sql);
    for (const Property* list : info.lists) createListTable(core, info.listTables.at(list->name), *list);
}

/// Throws primaryKeyExists when two records of the type hold one primary key value.
void requireUniquePrimaryKeys(StoreCore& core, const TypeInfo& info) {
    // The caller must have checked that the type has a primary key.
    const std::size_t index = *info.primaryKeyColumn;
    const std::string column = quoteIdentifier(info.columnNames[index]);
    // Keys 1, 2, 2 form a group of two for 2, which the error then names. GROUP BY puts NULLs
    // together, so two records without a key count as repeated too, which a unique index would let
    // pass.
    Statement s = core.prepare("SELECT " + column + " FROM " + quoteIdentifier(info.table) + " GROUP BY " + column +
                               " HAVING count(*) > 1 LIMIT 1");
    if (s.step()) {
        throw ObjectStoreError(ObjectStoreErrorCode::primaryKeyExists,
                               info.schema->name + " " + describe(s.value(0, info.columns[index]->type)));
    }
}

// What the file says about itself. `emptyFile` is set only when the meta table is missing; the
// other fields then keep their defaults.
struct FileState {
    bool hasMeta = false;
    bool emptyFile = false;
    std::uint64_t version = 0;
    std::string fingerprint;
    std::string schema;
};

FileState readFileState(StoreCore& core) {
    FileState state;
    state.hasMeta = core.tableExists(metaTable);
    if (!state.hasMeta) {
        // With no meta table, an empty sqlite_master means a new file; anything in it means a
        // database that was not made by this store.
        Statement s = core.prepare("SELECT count(*) FROM sqlite_master");
        s.step();
        state.emptyFile = s.integer(0) == 0;
        return state;
    }
    Statement s = core.prepare("SELECT \"key\", \"value\" FROM " + quoteIdentifier(metaTable));
    while (s.step()) {
        const std::string key = s.text(0);
        if (key == "schemaVersion") state.version = static_cast<std::uint64_t>(s.integer(1));
        else if (key == "fingerprint") state.fingerprint = s.text(1);
        else if (key == "schema") state.schema = s.text(1);
    }
    return state;
}

void writeMeta(StoreCore& core, std::uint64_t version, const std::string& fingerprint, const std::string& schema) {
    // "value" has no declared type, so the version stays an integer next to the two texts. The
    // primary key on "key" is what makes INSERT OR REPLACE overwrite an entry.
    core.exec("CREATE TABLE IF NOT EXISTS " + quoteIdentifier(metaTable) + " (\"key\" TEXT PRIMARY KEY, \"value\")");
    const std::vector<std::pair<std::string, Value>> entries{
        {"schemaVersion", static_cast<std::int64_t>(version)}, {"fingerprint", fingerprint}, {"schema", schema}};
    for (const auto& [key, value] : entries) {
        Statement s = core.prepare("INSERT OR REPLACE INTO " + quoteIdentifier(metaTable) +
                                   " (\"key\", \"value\") VALUES (?, ?)");
        s.bind(1, key);
        s.bind(2, value);
        s.run();
    }
}

// The pointer leads into `types` and holds only while that vector is unchanged.
const ObjectSchema* findType(const std::vector<ObjectSchema>& types, const std::string& name) {
    auto it = std::find_if(types.begin(), types.end(), [&](const ObjectSchema& t) { return t.name == name; });
    return it == types.end() ? nullptr : &*it;
}

/// Without a migration the stored types may only gain properties: throws migrationRequired
/// when a primary key changed or a property was removed or changed.
void requireCompatible(const std::vector<ObjectSchema>& oldTypes, const std::vector<ObjectSchema>& newTypes) {
    for (const auto& type : newTypes) {
        const ObjectSchema* old = findType(oldTypes, type.name);
        // A type new to the file cannot conflict. A stored type missing from the new schema is no
        // error either, as the loop goes over the new types.
        if (!old) continue;
        if (old->primaryKey != type.primaryKey) {
            throw ObjectStoreError(ObjectStoreErrorCode::migrationRequired,
                                   "primary key of '" + type.name + "' changed");
        }
        for (const auto& property : old->properties) {
            // Nothing of these is stored, so they may change freely.
            if (property.type == PropertyType::linkingObjects) continue;
            const Property* now = type.property(property.name);
            if (!now || !sameKind(property, *now)) {
                throw ObjectStoreError(ObjectStoreErrorCode::migrationRequired,
                                       "property '" + type.name + "." + property.name + "' was removed or changed");
            }
        }
    }
}

/// What adding the new schema set aside so that the migration block can still read the old data.
struct KeptOldData {
    /// "Type.property" -> the column or list table that now holds the old values.
    std::map<std::string, std::string> renamed;
    /// List tables set aside; dropped once the migration is over.
    std::vector<std::string> listTables;
};

/// Renames the columns whose kind changed (to "_old_<name>") by rebuilding the table.
void keepChangedColumns(StoreCore& core, const ObjectSchema& type, const ObjectSchema& old, KeptOldData& kept) {
    std::vector<std::string> conflicts;
    for (const auto& property : type.properties) {
        const Property* before = old.property(property.name);
        // Only a column replaced by a column of another kind needs its name freed; a column that
        // becomes a list gets a separate table and no clash.
        if (property.isColumn() && before && before->isColumn() && !sameKind(*before, property)) {
            conflicts.push_back(property.name);
        }
    }
    if (conflicts.empty()) return;
    std::vector<ColumnDefinition> columns;
    // Goes over the columns actually in the table, so those the new schema lacks are carried along
    // for the migration block to read.
    for (const auto& name : physicalColumns(core, type.name)) {
        const Property* before = old.property(name);
        const bool conflicting = std::find(conflicts.begin(), conflicts.end(), name) != conflicts.end();
        ColumnDefinition column{name, before ? affinity(before->type) : "", Value{}, name};
        if (conflicting) {
            // If age turns from an integer into text, the integers move to _old_age and Person.age
            // is noted as living there. The name age is then free for addNewProperties to add as a
            // new column.
            column.name = "_old_" + name;
            kept.renamed[type.name + "." + name] = column.name;
        }
        columns.push_back(column);
    }
    rebuild(core, type.name, columns);
}

/// Adds what the new schema has to one type's tables, keeping what the old one had.
void addNewProperties(StoreCore& core, const ObjectSchema& type, const ObjectSchema* old, KeptOldData& kept) {
    // Nothing stored under this name: the new definition is used as it stands, and there are no
    // old values to keep.
    if (!core.tableExists(type.name)) {
        createTable(core, type);
        return;
    }
    // Before the columns are listed below: a column set aside must show up as missing to be added
    // in its new kind.
    if (old) keepChangedColumns(core, type, *old, kept);
    const std::vector<std::string> physical = physicalColumns(core, type.name);
    for (const auto& property : type.properties) {
        if (property.isColumn() && std::find(physical.begin(), physical.end(), property.name) == physical.end()) {
            core.exec("ALTER TABLE " + quoteIdentifier(type.name) + " ADD COLUMN " +
                      definition(columnFor(property, property.name)));
        }
        if (property.isList) {
            const std::string table = listTableName(type.name, property.name);
            const Property* before = old ? old->property(property.name) : nullptr;
            // A list of another kind keeps its rows in a renamed table, which frees the usual
            // name. The check below then finds no table and makes an empty one.
            if (before && before->isList && !sameKind(*before, property) && core.tableExists(table)) {
                const std::string keptTable = "_old_" + table;
                core.exec("ALTER TABLE " + quoteIdentifier(table) + " RENAME TO " + quoteIdentifier(keptTable));
                kept.renamed[type.name + "." + property.name] = keptTable;
                kept.listTables.push_back(keptTable);
            }
            if (!core.tableExists(table)) createListTable(core, table, property);
        }
    }
    // ensureIndexes would take the old index for the right one, as its name stays the same while
    // its column changes.
    if (old && old->primaryKey != type.primaryKey)
        core.exec("DROP INDEX IF EXISTS " + quoteIdentifier(type.name + ".pk"));
}

void runMigrationBlock(StoreCore& core, MigrationState& state, const std::vector<ObjectSchema>& newTypes) {
    // Primary keys may repeat while the block runs (a key set after its record
    // is made, records that a later step deletes); they are checked when it returns.
    for (const auto& type : newTypes) {
        if (type.primaryKey) core.exec("DROP INDEX IF EXISTS " + quoteIdentifier(type.name + ".pk"));
    }
    // The state belongs to the caller's frame, so the pointer must not outlive the block. Reset
    // clears it even when the block throws.
    core.migration = &state;
    struct Reset {
        StoreCore& core;
        ~Reset() { core.migration = nullptr; }
    } reset{core};
    Migration migration(state);
    core.configuration.migrationBlock(migration, state.oldVersion);
}

/// Drops what the new schema no longer has from one type's tables and adds the indexes it wants.
void dropOldProperties(StoreCore& core, const ObjectSchema& type, const ObjectSchema* old, bool checkPrimaryKeys) {
    const TypeInfo& info = core.typeInfo(type.name);
    std::vector<std::string> wanted;
    for (const Property* column : info.columns) wanted.push_back(column->name);
    std::vector<std::string> physical = physicalColumns(core, type.name);
    // Sorted, as order does not matter: a column added later stands last in the file but need not
    // in the schema, and that alone should not cost a rebuild.
    std::sort(physical.begin(), physical.end());
    std::sort(wanted.begin(), wanted.end());
    if (physical != wanted) {
        std::vector<ColumnDefinition> columns;
        // Each of these columns exists by now, so all of them can be copied by name. What is left
        // out here is lost: removed properties and the _old_ columns.
        for (const Property* column : info.columns) columns.push_back(columnFor(*column, column->name));
        rebuild(core, type.name, columns);
    }
    if (old) {
        for (const auto& property : old->properties) {
            const Property* now = type.property(property.name);
            // Lists that remain lists but changed kind are not handled here; their set-aside
            // tables are dropped by synchronize.
            if (property.isList && !(now && now->isList)) {
                core.exec("DROP TABLE IF EXISTS " + quoteIdentifier(listTableName(type.name, property.name)));
            }
        }
    }
    // Before the unique index is made, so that a repeated key is reported by type and value rather
    // than as a failed index.
    if (checkPrimaryKeys && info.primaryKeyColumn) requireUniquePrimaryKeys(core, info);
    ensureIndexes(core, info);
}

// Brings an existing file to the live schema in a fixed order: check, add the new beside the old,
// run the migration block, drop the old, record the result. In between, both schemas can be read
// from the same tables. It runs inside the transaction of prepareSchema, which undoes everything
// if a step throws.
void synchronize(StoreCore& core, const FileState& file) {
    const std::uint64_t target = core.configuration.schemaVersion;
    // A file at 2 with a configuration at 3 may lose or change properties. At equal versions the
    // schema differs by fingerprint alone, and then only additions are accepted.
    const bool withMigration = file.version < target;
    const std::vector<ObjectSchema> oldTypes = parseSchema(file.schema);
    const std::vector<ObjectSchema>& newTypes = core.liveInfo->types;

    if (!withMigration) requireCompatible(oldTypes, newTypes);

    // Add what the new schema has, keeping what the old one had so that the
    // migration block can still read it.
    core.clearStatementCache();
    KeptOldData kept;
    for (const auto& type : newTypes) addNewProperties(core, type, findType(oldTypes, type.name), kept);
    core.clearStatementCache();

    MigrationState state;
    state.core = &core;
    // The old schema is described with the names its data has now, so an old record's age is read
    // from _old_age where that column was set aside.
    state.oldInfo = buildSchemaInfo(oldTypes, kept.renamed);
    state.oldSchema = SchemaAccess::fromInfo(state.oldInfo);
    state.oldVersion = file.version;
    // A higher version without a block is allowed: removed properties are dropped, and changed
    // ones start again from their defaults.
    const bool runsBlock = withMigration && core.configuration.migrationBlock;
    if (runsBlock) runMigrationBlock(core, state, newTypes);

    core.clearStatementCache();
    // Only after the block for all types, since the block for one type may read old values of
    // another.
    for (const auto& type : newTypes) dropOldProperties(core, type, findType(oldTypes, type.name), runsBlock);
    for (const auto& table : kept.listTables) core.exec("DROP TABLE IF EXISTS " + quoteIdentifier(table));

    // The types the file still holds that the new schema dropped stay described,
    // unless the migration deleted them.
    std::vector<ObjectSchema> stored = newTypes;
    for (const auto& type : oldTypes) {
        // Kept in the description so that a later migration finds the type among its old types and
        // can still read or delete its records.
        if (!findType(newTypes, type.name) && !state.droppedTypes.count(type.name) && core.tableExists(type.name)) {
            stored.push_back(type);
        }
    }
    // The fingerprint covers the live types alone, even when more are described; this is what the
    // next opening compares.
    writeMeta(core, target, core.liveInfo->fingerprint, serializeSchema(stored));
}

}  // namespace

// Called to make the file fit the configuration: returns at once if it does, creates the tables of
// an empty file, and otherwise synchronizes. All changes happen in one transaction, so a failure
// leaves the file as it was.
void StoreCore::prepareSchema() {
    const std::uint64_t target = configuration.schemaVersion;
    // True when nothing needs doing. Throws for a file newer than the configuration (file 5,
    // configuration 4) and for a database without the meta table that is not empty, since neither
    // may be changed.
    auto upToDate = [&](const FileState& file) {
        if (file.hasMeta && file.version > target) {
            throw ObjectStoreError(
                ObjectStoreErrorCode::schemaVersionMismatch,
                "file " + std::to_string(file.version) + ", configuration " + std::to_string(target));
        }
        if (!file.hasMeta && !file.emptyFile) throw ObjectStoreError(ObjectStoreErrorCode::invalidFile, path);
        return file.hasMeta && file.version == target && file.fingerprint == liveInfo->fingerprint;
    };
    // Looked at first without a transaction, so that opening a file already up to date takes no
    // write lock.
    if (upToDate(readFileState(*this))) {
        schemaVersion = target;
        return;
    }
    // IMMEDIATE takes the write lock now instead of at the first write, so what is read next
    // cannot change before the commit.
    exec("BEGIN IMMEDIATE");
    inWrite = true;
    try {
        const FileState file = readFileState(*this);  // again, now that no other connection can change it
        // Another connection may have done the work while this one waited for the lock; then an
        // empty transaction is committed.
        if (!upToDate(file)) {
            if (!file.hasMeta) {
                for (const auto& type : liveInfo->types) createTable(*this, type);
                for (const auto& type : liveInfo->types) ensureIndexes(*this, typeInfo(type.name));
                writeMeta(*this, target, liveInfo->fingerprint, serializeSchema(liveInfo->types));
            } else {
                synchronize(*this, file);
            }
        }
        exec("COMMIT");
    } catch (const ObjectStoreError& error) {
        // Called directly with its result ignored: SQLite may already have rolled back, and an
        // error from here must not hide the one being handled.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        inWrite = false;
        // These changes were undone with the transaction and must not reach observers later.
        pending = {};
        clearStatementCache();
        // What the file or the disk made fail is told as it is, not as a failed migration.
        switch (error.code()) {
            case ObjectStoreErrorCode::schemaVersionMismatch:
            case ObjectStoreErrorCode::migrationRequired:
            case ObjectStoreErrorCode::invalidFile:
            case ObjectStoreErrorCode::corruptFile:
            case ObjectStoreErrorCode::decryptionFailed:
            case ObjectStoreErrorCode::fileAccess:
            case ObjectStoreErrorCode::writeFailed:
            case ObjectStoreErrorCode::diskFull: throw;
            // Errors such as a repeated primary key or an invalid value set by the block end up
            // here and are reported as a failed migration, with their message kept.
            default: break;
        }
        throw ObjectStoreError(ObjectStoreErrorCode::migrationFailed, error.what());
    } catch (const std::exception& error) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        inWrite = false;
        pending = {};
        clearStatementCache();
        throw ObjectStoreError(ObjectStoreErrorCode::migrationFailed, error.what());
    }
    inWrite = false;
    // Changes made during the set-up are dropped, not published, after success as well.
    pending = {};
    clearStatementCache();
    // Rows that records cached during the migration belong to the old generation and have to be
    // read again.
    ++generation;
    schemaVersion = target;
}

}  // namespace detail

// ---------------------------------------------------------------- Migration

std::uint64_t Migration::oldSchemaVersion() const { return state_->oldVersion; }
std::uint64_t Migration::newSchemaVersion() const { return state_->core->configuration.schemaVersion; }
const Schema& Migration::oldSchema() const { return state_->oldSchema; }
const Schema& Migration::newSchema() const { return *state_->core->schema; }

// Calls the block for each record the type had when the call began, in `_id` order. Does nothing
// for a type the old schema lacks or whose data was deleted together with its tables.
void Migration::enumerateObjects(
    const std::string& type,
    const std::function<void(const Object& oldObject, std::optional<Object> newObject)>& block) {
    StoreCore& core = *state_->core;
    core.checkThread();
    auto old = state_->oldInfo->typeInfo.find(type);
    if (old == state_->oldInfo->typeInfo.end() || state_->droppedTypes.count(type) || !core.tableExists(type)) return;
    const TypeInfo* current = nullptr;
    if (auto it = core.liveInfo->typeInfo.find(type); it != core.liveInfo->typeInfo.end()) current = &it->second;
    // All keys are read before the first call, so the block may add and delete records: added ones
    // are not visited.
    std::vector<std::int64_t> keys;
    {
        Statement s = core.prepare("SELECT \"_id\" FROM " + quoteIdentifier(type) + " ORDER BY \"_id\"");
        while (s.step()) keys.push_back(s.integer(0));
    }
    for (std::int64_t key : keys) {
        auto oldRow = core.loadRow(old->second, key);
        // Deleted by an earlier call of the block.
        if (!oldRow) continue;
        Object oldObject(core.makeLoaded(old->second, key, std::move(*oldRow), state_->oldInfo));
        std::optional<Object> newObject;
        // Both objects come from one row, read through different column lists: a fixed snapshot of
        // the old properties and a managed record of the new ones. A type gone from the new schema
        // has no new object.
        if (current) {
            if (auto row = core.loadRow(*current, key))
                newObject = Object(core.makeLoaded(*current, key, std::move(*row), nullptr));
        }
        block(oldObject, newObject);
    }
}

Object Migration::createObject(const std::string& type, const ValueMap& values) {
    Object object(type);
    for (const auto& [name, value] : values) object.impl()->values[name] = value;
    // Turns the unmanaged object into the stored record, so the caller can go on setting its
    // properties. A primary key value already in use is refused rather than overwritten.
    state_->core->addObject(*object.impl(), ObjectStore::UpdatePolicy::error);
    return object;
}

void Migration::deleteObject(const Object& object) {
    StoreCore& core = *state_->core;
    const auto& impl = object.impl();
    // `key` means something only within the store it came from; in another it could name an
    // unrelated record.
    if (!impl->managed() || impl->core.get() != &core) {
        throw ObjectStoreError(ObjectStoreErrorCode::invalidValue, "the record is not stored in this store");
    }
    core.deleteRows(impl->type, {impl->key});
    impl->invalidated = true;
}

// Returns whether the old schema had the type, even with no records. A type that only the new
// schema has is emptied too, but gives false.
bool Migration::deleteData(const std::string& type) {
    StoreCore& core = *state_->core;
    core.checkThread();
    const bool inNew = core.liveInfo->typeInfo.count(type) > 0;
    auto old = state_->oldInfo->typeInfo.find(type);
    const bool inOld = old != state_->oldInfo->typeInfo.end() && !state_->droppedTypes.count(type);
    if ((!inNew && !inOld) || !core.tableExists(type)) return false;
    std::vector<std::int64_t> keys;
    {
        Statement s = core.prepare("SELECT \"_id\" FROM " + quoteIdentifier(type));
        while (s.step()) keys.push_back(s.integer(0));
    }
    core.deleteRows(type, keys);
    // A type the new schema keeps is only emptied. Otherwise its tables go as well, and noting it
    // in `droppedTypes` keeps later calls away from them and leaves the type out of the stored
    // description.
    if (!inNew) {
        core.clearStatementCache();
        for (const auto& [property, table] : old->second.listTables)
            core.exec("DROP TABLE IF EXISTS " + quoteIdentifier(table));
        core.exec("DROP TABLE IF EXISTS " + quoteIdentifier(type));
        core.clearStatementCache();
        state_->droppedTypes.insert(type);
    }
    return inOld;
}

// Carries the values of a property over to its new name. Both places exist while the migration
// block runs, so this copies; the old column or list table is removed afterwards. All conditions
// are checked before the first write.
void Migration::renameProperty(const std::string& type, const std::string& oldName, const std::string& newName) {
    StoreCore& core = *state_->core;
    core.checkThread();
    auto fail = [&](const std::string& why) {
        throw ObjectStoreError(ObjectStoreErrorCode::invalidProperty,
                               "cannot rename '" + type + "." + oldName + "' to '" + newName + "': " + why);
    };
    auto old = state_->oldInfo->typeInfo.find(type);
    const Property* from = old == state_->oldInfo->typeInfo.end() ? nullptr : old->second.schema->property(oldName);
    const TypeInfo& current = core.typeInfo(type);
    const Property* to = current.schema->property(newName);
    if (!from) fail("the file has no such property");
    if (!to) fail("the new schema has no such property");
    // Then the old name is not being given up, and this would be a copy rather than a rename.
    if (current.schema->property(oldName)) fail("the new schema still has the old name");
    // The values are copied in SQL without conversion, which only works between equal kinds.
    if (!sameKind(*from, *to)) fail("the two properties are of different kinds");
    core.clearStatementCache();
    if (from->isColumn()) {
        // One statement for all records: renaming mail to email sets "email" = "mail" in every
        // row, replacing what the block may have set there before.
        core.exec("UPDATE " + quoteIdentifier(type) + " SET " + quoteIdentifier(newName) + " = " +
                  quoteIdentifier(old->second.columnNames[old->second.columnIndex.at(oldName)]));
    } else if (from->isList) {
        const std::string target = quoteIdentifier(current.listTables.at(newName));
        // Cleared first, so that elements already in the new list are replaced and a repeated call
        // does not double them.
        core.exec("DELETE FROM " + target);
        core.exec("INSERT INTO " + target +
                  " (\"owner\", \"position\", \"value\") SELECT \"owner\", \"position\", \"value\" FROM " +
                  quoteIdentifier(old->second.listTables.at(oldName)));
    }
    // The SQL above went past the loaded records; a new generation makes them drop their cached
    // rows.
    ++core.generation;
}

}  // namespace zelk::platform
