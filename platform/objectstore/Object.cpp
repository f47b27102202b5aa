/*
 * Reads and changes records, their lists and query results, either in plain memory or in SQLite
 * tables. An unmanaged record keeps its values in maps inside ObjectImpl; for a managed one, reads
 * go through a row cache or a query and writes become SQL statements on the store's core. A third
 * kind, the snapshot, holds the old records of a migration and refuses changes. Stored writes
 * first pass requireChange(); a successful one is noted in pending and raises the core's
 * generation, against which cached rows are checked. Results describe a query that runs when
 * objects, values or counts are asked for.
 */
#include "platform/objectstore/Object.h"

#include "platform/objectstore/detail/Internal.h"

namespace zelk::platform {

using namespace detail;

namespace {

[[noreturn]] void noProperty(const std::string& type, const std::string& property, const char* kind) {
    throw ObjectStoreError(ObjectStoreErrorCode::invalidProperty,
                           "'" + type + "' has no " + kind + " '" + property + "'");
}

[[noreturn]] void readOnly() {
    throw ObjectStoreError(ObjectStoreErrorCode::invalidValue, "old records of a migration are read-only");
}

/// The schema of an unmanaged record's type, when the process registered it.
const Property* registeredProperty(const std::string& type, const std::string& property) {
    const ObjectSchema* schema = ObjectSchemaRegistry::schema()->find(type);
    return schema ? schema->property(property) : nullptr;
}

// link states which kind the caller expects: a link asked for as a scalar throws just like an
// unknown name, and so does the reverse.
const Property& columnProperty(const ObjectImpl& impl, const std::string& property, bool link) {
    auto it = impl.info->columnIndex.find(property);
    if (it == impl.info->columnIndex.end() || impl.info->columns[it->second]->isLink() != link) {
        noProperty(impl.type, property, link ? "link" : "scalar");
    }
    return *impl.info->columns[it->second];
}

const SchemaInfo& schemaOf(const ObjectImpl& impl) {
    // A snapshot is described by the schema it carries, not by the store's current one.
    return impl.snapshot ? *impl.schemaInfo : impl.core->schemaInfo();
}

/// Loads the record `key` of `type` as the same kind of record as `from` (managed or old snapshot).
std::optional<Object> loadRelated(const ObjectImpl& from, const std::string& type, std::int64_t key) {
    const SchemaInfo& schema = schemaOf(from);
    auto it = schema.typeInfo.find(type);
    if (it == schema.typeInfo.end()) return std::nullopt;
    auto row = from.core->loadRow(it->second, key);
    // A link whose target row is gone reads as no link rather than as an error.
    if (!row) return std::nullopt;
    // The snapshot's schema is passed on, so records reached from an old record are old ones too.
    return Object(from.core->makeLoaded(it->second, key, std::move(*row), from.snapshot ? from.schemaInfo : nullptr));
}

// Writes one column and, if the record's cache was current, patches it instead of leaving it
// outdated. With cache and store both at generation 7, the write takes the store to 8 and the
// cache follows with the new value; a cache still at 6 stays as it is.
void updateColumn(ObjectImpl& impl, const Property& property, const Value& value) {
    StoreCore& core = *impl.core;
    const std::size_t index = impl.info->columnIndex.at(property.name);
    // Has to be decided before the generation rises below; afterwards even a current cache would
    // look outdated.
    const bool cacheCurrent = impl.cacheValid && impl.cacheGeneration == core.generation;
    Statement s = core.prepare("UPDATE " + quoteIdentifier(impl.info->table) + " SET " +
                               quoteIdentifier(impl.info->columnNames[index]) + " = ? WHERE \"_id\" = ?");
    s.bind(1, value);
    s.bind(2, impl.key);
    s.run();
    // SQLite counts a matched row even when the value stays the same, so zero means the row is
    // gone. The record remembers that, and later writes fail early.
    if (sqlite3_changes(core.db) == 0) {
        impl.invalidated = true;
        throw ObjectStoreError(ObjectStoreErrorCode::invalidatedObject, impl.type);
    }
    core.pending.modified(impl.type, impl.key);
    ++core.generation;
    if (cacheCurrent) {
        impl.cache[index] = value;
        impl.cacheGeneration = core.generation;
    }
}

}  // namespace

// ---------------------------------------------------------------- Object

Object::Object(std::string type, ValueMap values) : impl_(std::make_shared<ObjectImpl>()) {
    impl_->type = std::move(type);
    impl_->values = std::move(values);
}

const std::string& Object::type() const { return impl_->type; }

bool Object::isManaged() const { return impl_->managed(); }

// Finds out by trying to load the row: an invalidatedObject error is swallowed and the flag read
// afterwards, while other errors pass through. Unmanaged records and snapshots are not followed
// and report false.
bool Object::isInvalidated() const {
    if (!impl_->managed() || impl_->snapshot) return false;
    impl_->core->checkThread();
    if (impl_->invalidated) return true;
    try {
        impl_->core->ensureLoaded(*impl_);
    } catch (const ObjectStoreError& error) {
        if (error.code() != ObjectStoreErrorCode::invalidatedObject) throw;
    }
    return impl_->invalidated;
}

// An unmanaged record answers with the value set on it, then with the registered property's
// initial value, and throws if neither exists. A managed one answers from its cache, so
// ensureLoaded() has to run before the lookup.
Value Object::value(const std::string& property) const {
    if (!impl_->managed()) {
        if (auto it = impl_->values.find(property); it != impl_->values.end()) return it->second;
        const Property* p = registeredProperty(impl_->type, property);
        if (p && p->isColumn() && !p->isLink()) return p->initialValue();
        noProperty(impl_->type, property, "scalar");
    }
    impl_->core->checkThread();
    const Property& p = columnProperty(*impl_, property, false);
    impl_->core->ensureLoaded(*impl_);
    return impl_->cache[impl_->info->columnIndex.at(p.name)];
}

void Object::set(const std::string& property, Value value) {
    if (!impl_->managed()) {
        if (const Property* p = registeredProperty(impl_->type, property)) {
            if (!p->isColumn() || p->isLink()) noProperty(impl_->type, property, "scalar");
            // Coercion needs the property's declaration, so a value of an unregistered type is
            // kept as given.
            value = coerce(*p, value);
        }
        impl_->values[property] = std::move(value);
        return;
    }
    if (impl_->snapshot) readOnly();
    impl_->core->requireChange();
    const Property& p = columnProperty(*impl_, property, false);
    // During a migration the key may be rewritten; at other times this refuses even an unchanged
    // value.
    if (impl_->info->schema->primaryKey == p.name && !impl_->core->migration) {
        throw ObjectStoreError(ObjectStoreErrorCode::invalidValue, "the primary key of a stored record cannot change");
    }
    // Catches a record already known to be gone. One whose loss has not been noticed is caught in
    // updateColumn() by the row count.
    if (impl_->invalidated) throw ObjectStoreError(ObjectStoreErrorCode::invalidatedObject, impl_->type);
    updateColumn(*impl_, p, coerce(p, value));
}

std::optional<Object> Object::link(const std::string& property) const {
    if (!impl_->managed()) {
        if (auto it = impl_->links.find(property); it != impl_->links.end()) return it->second;
        const Property* p = registeredProperty(impl_->type, property);
        if (p && !p->isLink()) noProperty(impl_->type, property, "link");
        return std::nullopt;
    }
    impl_->core->checkThread();
    const Property& p = columnProperty(*impl_, property, true);
    impl_->core->ensureLoaded(*impl_);
    // The column holds the target's _id, so the target is looked up anew through loadRelated() on
    // each call.
    const Value& key = impl_->cache[impl_->info->columnIndex.at(p.name)];
    if (isNone(key)) return std::nullopt;
    return loadRelated(*impl_, p.objectType, std::get<std::int64_t>(key));
}

void Object::setLink(const std::string& property, const std::optional<Object>& target) {
    if (!impl_->managed()) {
        if (const Property* p = registeredProperty(impl_->type, property); p && !p->isLink()) {
            noProperty(impl_->type, property, "link");
        }
        impl_->links[property] = target;
        return;
    }
    if (impl_->snapshot) readOnly();
    impl_->core->requireChange();
    const Property& p = columnProperty(*impl_, property, true);
    if (impl_->invalidated) throw ObjectStoreError(ObjectStoreErrorCode::invalidatedObject, impl_->type);
    Value key;
    if (target) {
        if (target->type() != p.objectType) {
            throw ObjectStoreError(ObjectStoreErrorCode::invalidValue,
                                   "'" + p.name + "' links to '" + p.objectType + "', not '" + target->type() + "'");
        }
        // Comes before the update because the column needs the target's key. Without a target, key
        // stays a default Value and is written as such.
        key = impl_->core->addObject(*target->impl(), ObjectStore::UpdatePolicy::error);
    }
    updateColumn(*impl_, p, key);
}

List Object::list(const std::string& property) const {
    if (impl_->managed()) {
        impl_->core->checkThread();
        if (!impl_->info->listTables.count(property)) noProperty(impl_->type, property, "list");
    } else if (const Property* p = registeredProperty(impl_->type, property); p && !p->isList) {
        noProperty(impl_->type, property, "list");
    }
    // The list refers to this record's state and copies no elements, so it shows later changes
    // too.
    return List(impl_, property);
}

// Builds a query over the origin type and runs nothing itself. For a record with key 7, a link
// property becomes a comparison of its column with 7, a list property a lookup of the owners whose
// list holds 7.
Results Object::linkingObjects(const std::string& property) const {
    if (!impl_->managed() || impl_->snapshot) {
        throw ObjectStoreError(ObjectStoreErrorCode::invalidValue, "linking objects need a stored record");
    }
    StoreCore& core = *impl_->core;
    core.checkThread();
    const Property* p = impl_->info->schema->property(property);
    if (!p || p->type != PropertyType::linkingObjects) noProperty(impl_->type, property, "linking-objects property");
    const TypeInfo& origin = core.typeInfo(p->objectType);
    const Property* originProperty = origin.schema->property(p->originProperty);
    auto query = std::make_shared<ResultsQuery>();
    query->core = impl_->core;
    query->info = &origin;
    if (originProperty->isList) {
        // Not correlated with t: the owners are found once through the value index,
        // not once per origin record.
        query->constraint.sql = "t.\"_id\" IN (SELECT l.\"owner\" FROM " +
                                quoteIdentifier(origin.listTables.at(originProperty->name)) +
                                " AS l WHERE l.\"value\" = ?)";
    } else {
        query->constraint.sql =
            "t." + quoteIdentifier(origin.columnNames[origin.columnIndex.at(originProperty->name)]) + " = ?";
    }
    query->constraint.parameters.emplace_back(impl_->key);
    return Results(query);
}

// Two separately loaded objects for one stored row are equal. Unmanaged records are equal only if
// they share the same state, whatever values they hold, and a snapshot does not equal the live
// record.
bool Object::operator==(const Object& other) const {
    if (impl_ == other.impl_) return true;
    return impl_->managed() && other.impl_->managed() && impl_->core == other.impl_->core &&
           impl_->snapshot == other.impl_->snapshot && impl_->type == other.impl_->type &&
           impl_->key == other.impl_->key;
}

// ---------------------------------------------------------------- List

namespace {

// What the stored list operations need. core and property are borrowed from the owner, which has
// to outlive this; table is already quoted for SQL.
struct ListPlace {
    StoreCore* core;
    const Property* property;
    std::string table;
};

ListPlace place(const ObjectImpl& owner, const std::string& property) {
    owner.core->checkThread();
    const Property* p = owner.info->schema->property(property);
    auto table = owner.info->listTables.find(property);
    if (!p || table == owner.info->listTables.end()) noProperty(owner.type, property, "list");
    return {owner.core.get(), p, quoteIdentifier(table->second)};
}

[[noreturn]] void outOfRange(std::size_t index) {
    throw ObjectStoreError(ObjectStoreErrorCode::invalidValue,
                           "list index " + std::to_string(index) + " is out of range");
}

}  // namespace

std::size_t List::size() const {
    if (!owner_->managed()) {
        if (auto it = owner_->objectLists.find(property_); it != owner_->objectLists.end()) return it->second.size();
        if (auto it = owner_->valueLists.find(property_); it != owner_->valueLists.end()) return it->second.size();
        return 0;
    }
    ListPlace p = place(*owner_, property_);
    Statement s = p.core->prepare("SELECT count(*) FROM " + p.table + " WHERE \"owner\" = ?");
    s.bind(1, owner_->key);
    // count(*) yields a row even for an empty list, so one step is enough.
    s.step();
    return static_cast<std::size_t>(s.integer(0));
}

std::vector<Object> List::objects() const {
    if (!owner_->managed()) {
        auto it = owner_->objectLists.find(property_);
        return it == owner_->objectLists.end() ? std::vector<Object>{} : it->second;
    }
    ListPlace p = place(*owner_, property_);
    if (p.property->type != PropertyType::object) noProperty(owner_->type, property_, "list of records");
    const SchemaInfo& schema = schemaOf(*owner_);
    auto target = schema.typeInfo.find(p.property->objectType);
    if (target == schema.typeInfo.end()) return {};
    const TypeInfo& info = target->second;
    // The join leaves out entries whose target row does not exist. rowid settles the order of
    // equal positions, as in the other ordered list queries.
    Statement s = p.core->prepare(
        "SELECT " + info.selectColumns + " FROM " + p.table + " AS l JOIN " + quoteIdentifier(info.table) +
        " AS t ON t.\"_id\" = l.\"value\" WHERE l.\"owner\" = ? " + "ORDER BY l.\"position\", l.rowid");
    s.bind(1, owner_->key);
    std::vector<std::pair<std::int64_t, std::vector<Value>>> rows;
    while (s.step()) {
        std::vector<Value> row;
        // Column 0 is the key, so property i is read from column i + 1.
        for (std::size_t i = 0; i < info.columns.size(); ++i)
            row.push_back(s.value(static_cast<int>(i) + 1, info.columns[i]->type));
        rows.emplace_back(s.integer(0), std::move(row));
    }
    std::vector<Object> objects;
    for (auto& [key, row] : rows) {
        objects.emplace_back(
            p.core->makeLoaded(info, key, std::move(row), owner_->snapshot ? owner_->schemaInfo : nullptr));
    }
    return objects;
}

std::vector<Value> List::values() const {
    if (!owner_->managed()) {
        auto it = owner_->valueLists.find(property_);
        return it == owner_->valueLists.end() ? std::vector<Value>{} : it->second;
    }
    ListPlace p = place(*owner_, property_);
    if (p.property->type == PropertyType::object) noProperty(owner_->type, property_, "list of scalars");
    Statement s =
        p.core->prepare("SELECT \"value\" FROM " + p.table + " WHERE \"owner\" = ? ORDER BY \"position\", rowid");
    s.bind(1, owner_->key);
    std::vector<Value> values;
    while (s.step()) values.push_back(s.value(0, p.property->type));
    return values;
}

Object List::objectAt(std::size_t index) const {
    // Loads the whole list for one element; in a loop over indexes, objects() called once saves
    // reading it again each time.
    auto all = objects();
    if (index >= all.size()) outOfRange(index);
    return all[index];
}

Value List::valueAt(std::size_t index) const {
    auto all = values();
    if (index >= all.size()) outOfRange(index);
    return all[index];
}

// Gives the first match when the object is in the list more than once. Unmanaged lists compare
// with operator==, stored ones by key.
std::optional<std::size_t> List::indexOf(const Object& object) const {
    if (!owner_->managed()) {
        auto it = owner_->objectLists.find(property_);
        if (it == owner_->objectLists.end()) return std::nullopt;
        for (std::size_t i = 0; i < it->second.size(); ++i) {
            if (it->second[i] == object) return i;
        }
        return std::nullopt;
    }
    ListPlace p = place(*owner_, property_);
    const auto& impl = object.impl();
    // Keys are comparable only within one store and type; otherwise an unrelated record with the
    // same key would seem to be found.
    if (!impl->managed() || impl->core.get() != p.core || impl->type != p.property->objectType) return std::nullopt;
    Statement s =
        p.core->prepare("SELECT \"value\" FROM " + p.table + " WHERE \"owner\" = ? ORDER BY \"position\", rowid");
    s.bind(1, owner_->key);
    for (std::size_t i = 0; s.step(); ++i) {
        if (s.integer(0) == impl->key) return i;
    }
    return std::nullopt;
}

namespace {

// Puts the element behind the highest position in use. An empty list gives -1 + 1 = 0; positions
// 0, 1 and 4 give 5, since gaps left by removals are not closed.
void appendStored(ObjectImpl& owner, const std::string& property, const Value& element) {
    ListPlace p = place(owner, property);
    StoreCore& core = *p.core;
    Statement s =
        core.prepare("INSERT INTO " + p.table + " (\"owner\", \"position\", \"value\") VALUES (?, " +
                     "COALESCE((SELECT MAX(\"position\") FROM " + p.table + " WHERE \"owner\" = ?), -1) + 1, ?)");
    s.bind(1, owner.key);
    s.bind(2, owner.key);
    s.bind(3, element);
    s.run();
    core.pending.listChanged(owner.type, property, owner.key);
    ++core.generation;
}

// Shared start of the stored list changes. Loading the owner makes the change fail if its record
// is gone, since the list tables are separate from the record's row and would not show that.
void checkWritable(ObjectImpl& owner) {
    if (owner.snapshot) readOnly();
    owner.core->requireChange();
    owner.core->ensureLoaded(owner);
}

}  // namespace

void List::append(const Object& object) {
    if (!owner_->managed()) {
        owner_->objectLists[property_].push_back(object);
        return;
    }
    checkWritable(*owner_);
    ListPlace p = place(*owner_, property_);
    if (p.property->type != PropertyType::object || object.type() != p.property->objectType) {
        throw ObjectStoreError(ObjectStoreErrorCode::invalidValue,
                               "'" + property_ + "' cannot hold a '" + object.type() + "'");
    }
    const std::int64_t key = p.core->addObject(*object.impl(), ObjectStore::UpdatePolicy::error);
    appendStored(*owner_, property_, key);
}

void List::append(Value value) {
    if (!owner_->managed()) {
        if (const Property* p = registeredProperty(owner_->type, property_)) value = coerce(*p, value, true);
        owner_->valueLists[property_].push_back(std::move(value));
        return;
    }
    checkWritable(*owner_);
    ListPlace p = place(*owner_, property_);
    if (p.property->type == PropertyType::object) noProperty(owner_->type, property_, "list of scalars");
    appendStored(*owner_, property_, coerce(*p.property, value, true));
}

void List::remove(std::size_t index) {
    if (!owner_->managed()) {
        if (auto it = owner_->objectLists.find(property_);
            it != owner_->objectLists.end() && index < it->second.size()) {
            it->second.erase(it->second.begin() + static_cast<std::ptrdiff_t>(index));
            return;
        }
        if (auto it = owner_->valueLists.find(property_); it != owner_->valueLists.end() && index < it->second.size()) {
            it->second.erase(it->second.begin() + static_cast<std::ptrdiff_t>(index));
            return;
        }
        outOfRange(index);
    }
    checkWritable(*owner_);
    ListPlace p = place(*owner_, property_);
    // Picks the row by its place in the reading order, not by its position number: removing index
    // 1 from positions 0, 1 and 2 leaves 0 and 2, and index 1 then means position 2.
    Statement s = p.core->prepare("DELETE FROM " + p.table + " WHERE rowid = (SELECT rowid FROM " + p.table +
                                  " WHERE \"owner\" = ? ORDER BY \"position\", rowid LIMIT 1 OFFSET ?)");
    s.bind(1, owner_->key);
    s.bind(2, static_cast<std::int64_t>(index));
    s.run();
    // With an index past the end the inner select finds no row, so nothing is deleted.
    if (sqlite3_changes(p.core->db) == 0) outOfRange(index);
    p.core->pending.listChanged(owner_->type, property_, owner_->key);
    ++p.core->generation;
}

void List::removeAll() {
    if (!owner_->managed()) {
        owner_->objectLists.erase(property_);
        owner_->valueLists.erase(property_);
        return;
    }
    checkWritable(*owner_);
    ListPlace p = place(*owner_, property_);
    Statement s = p.core->prepare("DELETE FROM " + p.table + " WHERE \"owner\" = ?");
    s.bind(1, owner_->key);
    s.run();
    // Clearing an empty list reports no change and leaves the generation alone.
    if (sqlite3_changes(p.core->db) > 0) {
        p.core->pending.listChanged(owner_->type, property_, owner_->key);
        ++p.core->generation;
    }
}

// ---------------------------------------------------------------- Results

const std::string& Results::type() const { return query_->info->schema->name; }

Results Results::filter(const Predicate& predicate) const {
    // Works on a copy, so the Results it was called on stay as they were; filters add up over
    // repeated calls.
    auto query = std::make_shared<ResultsQuery>(*query_);
    query->filters.push_back(predicate);
    // Compile now, so a predicate that does not fit the type fails where it is made.
    SqlFragment fragment;
    int aliasCounter = 0;
    compilePredicate(query->schemaInfo ? *query->schemaInfo : query->core->schemaInfo(), *query->info, "t",
                     predicate.node(), fragment, aliasCounter);
    return Results(query);
}

Results Results::sorted(std::vector<SortDescriptor> descriptors) const {
    auto query = std::make_shared<ResultsQuery>(*query_);
    // Replaces an earlier sort order, unlike filter(), which adds.
    query->sort = std::move(descriptors);
    return Results(query);
}

std::size_t Results::count() const { return query_->core->queryCount(*query_); }

std::vector<Object> Results::objects() const {
    std::vector<Object> objects;
    for (auto& impl : query_->core->queryObjects(*query_)) objects.emplace_back(std::move(impl));
    return objects;
}

std::vector<Value> Results::distinctValues(const std::string& property) const {
    return query_->core->queryDistinct(*query_, property);
}

std::optional<Object> Results::first() const {
    auto found = query_->core->queryObjects(*query_, 0);
    if (found.empty()) return std::nullopt;
    return Object(found.front());
}

std::optional<Object> Results::last() const {
    // Takes two queries: with 5 matches, the record at offset 4 is asked for. The second may still
    // come back empty if records went away in between.
    const std::size_t total = count();
    if (total == 0) return std::nullopt;
    auto found = query_->core->queryObjects(*query_, total - 1);
    if (found.empty()) return std::nullopt;
    return Object(found.front());
}

}  // namespace zelk::platform
