/*
 * Checks descriptions of record types and compiles them into the SQL statements and lookup tables
 * kept for each type. Property factories build the descriptions, the Schema constructor runs them
 * through validate, and buildSchemaInfo then derives the shared, read-only info that copies of a
 * Schema point to. The process-wide registry gathers types under a mutex and builds its Schema on
 * the first request after a change. The detail functions quote names, write values as SQL, fit
 * values to property types, and turn a schema into line-based text and back.
 */
#include "platform/objectstore/Schema.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/objectstore/ObjectStoreError.h"
#include "platform/objectstore/detail/Internal.h"

namespace zelk::platform {

namespace {

Property make(std::string name, PropertyType type, Value defaultValue) {
    Property property;
    property.name = std::move(name);
    property.type = type;
    property.defaultValue = std::move(defaultValue);
    return property;
}

// Refusing a leading underscore keeps property names apart from the "_id" column. With only
// letters, digits and underscores allowed, a name cannot contain the dot that joins type and
// property, nor the spaces and "-" that have a meaning in the text of serializeSchema. The casts
// to unsigned char are needed because the character functions are undefined for negative values.
bool isIdentifier(const std::string& name) {
    if (name.empty() || name.front() == '_' || std::isdigit(static_cast<unsigned char>(name.front()))) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

[[noreturn]] void invalid(const std::string& detail) {
    throw ObjectStoreError(ObjectStoreErrorCode::invalidSchema, detail);
}

bool sameProperty(const Property& a, const Property& b) {
    return a.name == b.name && a.type == b.type && a.isList == b.isList && a.optional == b.optional &&
           a.indexed == b.indexed && a.objectType == b.objectType && a.originProperty == b.originProperty &&
           a.defaultValue == b.defaultValue;
}

// The sizes are compared before std::equal, which takes its length from the first range alone and
// would run past the end of a shorter second one. Properties are compared by position, so the same
// properties in another order make a different type.
bool sameType(const ObjectSchema& a, const ObjectSchema& b) {
    return a.name == b.name && a.primaryKey == b.primaryKey && a.properties.size() == b.properties.size() &&
           std::equal(a.properties.begin(), a.properties.end(), b.properties.begin(), sameProperty);
}

// Throws invalidSchema at the first broken rule. All type names are collected before any property
// is looked at, so a type may link to one that stands later in the list, or to itself.
void validate(const std::vector<ObjectSchema>& types) {
    std::set<std::string> names;
    for (const auto& type : types) {
        if (!isIdentifier(type.name)) invalid("'" + type.name + "' is not a valid type name");
        if (!names.insert(type.name).second) invalid("type '" + type.name + "' is declared twice");
    }
    for (const auto& type : types) {
        std::set<std::string> properties;
        for (const auto& property : type.properties) {
            const std::string where = type.name + "." + property.name;
            if (!isIdentifier(property.name)) invalid("'" + where + "' is not a valid property name");
            if (!properties.insert(property.name).second) invalid("'" + where + "' is declared twice");
            if (property.type == PropertyType::object) {
                if (!names.count(property.objectType))
                    invalid("'" + where + "' names unknown type '" + property.objectType + "'");
            } else if (property.type == PropertyType::linkingObjects) {
                auto origin = std::find_if(types.begin(), types.end(),
                                           [&](const ObjectSchema& t) { return t.name == property.objectType; });
                const Property* originProperty =
                    origin == types.end() ? nullptr : origin->property(property.originProperty);
                // Links and lists of records share PropertyType::object, so both qualify as an
                // origin, while a list of scalars does not. For example, linkingObjects("servers",
                // "ServerItem", "categories") inside ServerCategory passes only if
                // ServerItem.categories is an object property whose target is ServerCategory.
                if (!originProperty || originProperty->type != PropertyType::object ||
                    originProperty->objectType != type.name) {
                    invalid("'" + where + "' names no link or list of '" + property.objectType + "' to '" + type.name +
                            "'");
                }
            }
            // Only scalar columns have their default checked. A default of none is let through
            // because initialValue replaces it with the type's zero value.
            if (!isNone(property.defaultValue) && property.isColumn() && !property.isLink()) {
                try {
                    // Called only for its check; the converted value is dropped. An integer
                    // default on a real property therefore passes.
                    detail::coerce(property, property.defaultValue);
                } catch (const ObjectStoreError&) {
                    // The invalidValue error of coerce is replaced, so callers see invalidSchema
                    // for every rule broken here.
                    invalid("the default of '" + where + "' has another kind");
                }
            }
        }
        if (type.primaryKey) {
            const Property* key = type.property(*type.primaryKey);
            if (!key) invalid("primary key '" + *type.primaryKey + "' of '" + type.name + "' is not a property");
            if (key->isList || key->optional ||
                (key->type != PropertyType::integer && key->type != PropertyType::string)) {
                invalid("primary key of '" + type.name + "' must be a non-optional integer or text");
            }
        }
    }
}

// These letters are part of the text that serializeSchema writes and must mirror typeFromCode.
// Changing one would make text written earlier unreadable or give it another meaning. Note that
// 'd' stands for data and 't' for date.
char typeCode(PropertyType type) {
    switch (type) {
        case PropertyType::integer: return 'i';
        case PropertyType::boolean: return 'b';
        case PropertyType::real: return 'r';
        case PropertyType::string: return 's';
        case PropertyType::data: return 'd';
        case PropertyType::date: return 't';
        case PropertyType::object: return 'o';
        case PropertyType::linkingObjects: return 'l';
    }
    // Reached only by a value outside the enumeration; typeFromCode refuses this character.
    return '?';
}

PropertyType typeFromCode(char code) {
    switch (code) {
        case 'i': return PropertyType::integer;
        case 'b': return PropertyType::boolean;
        case 'r': return PropertyType::real;
        case 's': return PropertyType::string;
        case 'd': return PropertyType::data;
        case 't': return PropertyType::date;
        case 'o': return PropertyType::object;
        case 'l': return PropertyType::linkingObjects;
        default: throw ObjectStoreError(ObjectStoreErrorCode::invalidFile, "unreadable schema description");
    }
}

}  // namespace

// ---------------------------------------------------------------- Property

Property Property::integer(std::string name, std::int64_t defaultValue) {
    return make(std::move(name), PropertyType::integer, defaultValue);
}
Property Property::boolean(std::string name, bool defaultValue) {
    return make(std::move(name), PropertyType::boolean, defaultValue);
}
Property Property::real(std::string name, double defaultValue) {
    return make(std::move(name), PropertyType::real, defaultValue);
}
Property Property::string(std::string name, std::string defaultValue) {
    return make(std::move(name), PropertyType::string, std::move(defaultValue));
}
Property Property::data(std::string name) { return make(std::move(name), PropertyType::data, Bytes{}); }
Property Property::date(std::string name, Timestamp defaultValue) {
    return make(std::move(name), PropertyType::date, defaultValue);
}

// Marked optional because a link may point to nothing; a new record starts with none.
Property Property::link(std::string name, std::string targetType) {
    Property property = make(std::move(name), PropertyType::object, {});
    property.objectType = std::move(targetType);
    property.optional = true;
    return property;
}

Property Property::list(std::string name, std::string targetType) {
    Property property = make(std::move(name), PropertyType::object, {});
    property.objectType = std::move(targetType);
    property.isList = true;
    return property;
}

// The element type is stored as the property's own type, and isList alone tells it from a scalar
// column. Record elements are refused because they need a target type, which this factory does not
// take.
Property Property::primitiveList(std::string name, PropertyType elementType) {
    if (elementType == PropertyType::object || elementType == PropertyType::linkingObjects) {
        invalid("a list of scalars needs a scalar element type");
    }
    Property property = make(std::move(name), elementType, {});
    property.isList = true;
    return property;
}

Property Property::linkingObjects(std::string name, std::string originType, std::string originProperty) {
    Property property = make(std::move(name), PropertyType::linkingObjects, {});
    property.objectType = std::move(originType);
    property.originProperty = std::move(originProperty);
    return property;
}

// The default is cleared as well, so integer("n", 5).makeOptional() starts as none and not as 5.
// Lists and linking objects keep theirs because they have no column.
Property Property::makeOptional() const {
    Property copy = *this;
    copy.optional = true;
    if (copy.isColumn()) copy.defaultValue = {};
    return copy;
}

Property Property::makeIndexed() const {
    Property copy = *this;
    copy.indexed = true;
    return copy;
}

Value Property::initialValue() const {
    // For these properties none is a real value, so it must not be replaced by a zero below.
    if (optional || isLink()) return defaultValue;
    if (!isNone(defaultValue)) return defaultValue;
    switch (type) {
        case PropertyType::integer: return std::int64_t{0};
        case PropertyType::boolean: return false;
        case PropertyType::real: return 0.0;
        case PropertyType::string: return std::string{};
        case PropertyType::data: return Bytes{};
        case PropertyType::date: return Timestamp{};
        // Lists of records and linking objects have no zero value and yield none.
        default: return {};
    }
}

// The pointer refers into this object's own vector, so it is valid only while the ObjectSchema
// lives and its properties are not changed.
const Property* ObjectSchema::property(const std::string& propertyName) const {
    for (const auto& property : properties) {
        if (property.name == propertyName) return &property;
    }
    return nullptr;
}

// ---------------------------------------------------------------- Schema

Schema::Schema() : info_(detail::buildSchemaInfo({})) {}

Schema::Schema(std::vector<ObjectSchema> types) {
    // Must come first: buildSchemaInfo does no checks of its own and relies on names being unique
    // and well formed.
    validate(types);
    info_ = detail::buildSchemaInfo(std::move(types));
}

const std::vector<ObjectSchema>& Schema::types() const { return info_->types; }

// Returns null for an unknown name. The result points into the shared info, so it stays valid as
// long as some copy of this Schema holds that info.
const ObjectSchema* Schema::find(const std::string& name) const {
    auto it = info_->typeInfo.find(name);
    return it == info_->typeInfo.end() ? nullptr : it->second.schema;
}

// ---------------------------------------------------------------- registry

namespace {
// The mutex guards both other fields. A null schema means that none has been built since the last
// type was added.
struct Registry {
    std::mutex mutex;
    std::vector<ObjectSchema> types;
    std::shared_ptr<const Schema> schema;
};
// The local static is created on first use, whichever static initialiser comes first, and the heap
// object is not destroyed, so code running at exit can still reach it.
Registry& registry() {
    static auto* instance = new Registry;  // used from static initialisers and at exit
    return *instance;
}
}  // namespace

// Links are not checked here, since the target type may register later; that happens when schema()
// builds the whole set.
void ObjectSchemaRegistry::registerType(ObjectSchema type) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& existing : r.types) {
        if (existing.name == type.name) {
            // Returning before the reset keeps the cached schema, so callers go on getting the
            // same object.
            if (sameType(existing, type)) return;
            invalid("type '" + type.name + "' is registered twice with different properties");
        }
    }
    r.types.push_back(std::move(type));
    // Drops only the registry's reference. Callers that already hold the earlier schema keep it
    // unchanged, without the new type.
    r.schema.reset();
}

std::shared_ptr<const Schema> ObjectSchemaRegistry::schema() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Built under the lock from a copy of the list, so the registry can go on growing. If
    // validation throws, the cache stays null and the next call tries again, which succeeds once,
    // say, a missing link target has been registered.
    if (!r.schema) r.schema = std::make_shared<const Schema>(r.types);
    return r.schema;
}

// ---------------------------------------------------------------- detail

namespace detail {

// Doubles embedded quotes, so a"b becomes "a""b". Quoting is also what makes a list table such as
// ServerItem.categories a single name instead of a table inside a database called ServerItem.
std::string quoteIdentifier(const std::string& name) {
    std::string quoted = "\"";
    for (char c : name) {
        quoted += c;
        if (c == '"') quoted += '"';
    }
    return quoted + "\"";
}

// Type names cannot contain a dot, so a list table cannot clash with the table of a type.
// buildSchemaInfo looks up its renames under keys of this same form.
std::string listTableName(const std::string& type, const std::string& property) { return type + "." + property; }

// Booleans, dates and links fall to the default; dates fit there because sqlLiteral writes them as
// whole nanoseconds.
std::string affinity(PropertyType type) {
    switch (type) {
        case PropertyType::real: return "REAL";
        case PropertyType::string: return "TEXT";
        case PropertyType::data: return "BLOB";
        default: return "INTEGER";
    }
}

// Writes a value as SQL text, with one overload for each alternative of Value; adding an
// alternative to Value needs an overload here too.
std::string sqlLiteral(const Value& value) {
    struct Visitor {
        std::string operator()(std::monostate) const { return "NULL"; }
        std::string operator()(bool b) const { return b ? "1" : "0"; }
        std::string operator()(std::int64_t i) const { return std::to_string(i); }
        std::string operator()(double d) const {
            // SQL has no literal for infinity or NaN.
            if (!std::isfinite(d)) return "NULL";
            char buffer[64];
            // Seventeen significant digits are enough to read back exactly the same double; 0.1
            // becomes 0.10000000000000001.
            std::snprintf(buffer, sizeof buffer, "%.17g", d);
            std::string text = buffer;
            // Keeps whole numbers floating point: 1.0 prints as "1" and would be read as an
            // integer without the suffix. 1e20 prints as "1e+20" and needs none.
            if (text.find_first_of(".eE") == std::string::npos) text += ".0";
            return text;
        }
        // Doubles single quotes, so O'Brien becomes 'O''Brien'.
        std::string operator()(const std::string& s) const {
            std::string quoted = "'";
            for (char c : s) {
                quoted += c;
                if (c == '\'') quoted += '\'';
            }
            return quoted + "'";
        }
        // Two digits per byte, high half first: the bytes 10 and 255 become x'0aff'.
        std::string operator()(const Bytes& bytes) const {
            static const char* digits = "0123456789abcdef";
            std::string hex = "x'";
            for (auto b : bytes) {
                hex += digits[b >> 4];
                hex += digits[b & 15];
            }
            return hex + "'";
        }
        // Nanoseconds since the clock's epoch, so one second after it becomes 1000000000.
        std::string operator()(Timestamp t) const {
            return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
        }
    };
    return std::visit(Visitor{}, value);
}

// Returns the value in the form the property stores, or throws invalidValue. With forListElement
// set, the value is judged as one element of the list, and none is refused even if the property is
// optional.
Value coerce(const Property& property, const Value& value, bool forListElement) {
    const std::string where = "property '" + property.name + "'";
    if (isNone(value)) {
        if ((property.optional && !forListElement) || (property.isLink() && !forListElement)) return value;
        throw ObjectStoreError(ObjectStoreErrorCode::invalidValue, where + " cannot hold none");
    }
    switch (property.type) {
        case PropertyType::integer:
            if (std::holds_alternative<std::int64_t>(value)) return value;
            break;
        case PropertyType::boolean:
            if (std::holds_alternative<bool>(value)) return value;
            break;
        case PropertyType::real:
            if (std::holds_alternative<double>(value)) return value;
            // The only conversion made: integer 3 becomes 3.0. Integers beyond 2^53 may be
            // rounded. The reverse is refused, so 3.0 does not fit an integer property.
            if (auto i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
            break;
        case PropertyType::string:
            if (std::holds_alternative<std::string>(value)) return value;
            break;
        case PropertyType::data:
            if (std::holds_alternative<Bytes>(value)) return value;
            break;
        case PropertyType::date:
            if (std::holds_alternative<Timestamp>(value)) return value;
            break;
        // Links, lists of records and linking objects end here, so any value other than none is
        // refused for them.
        default: break;
    }
    throw ObjectStoreError(ObjectStoreErrorCode::invalidValue, where + " cannot hold " + describe(value));
}

// Compiles the types into one TypeInfo each. The map of renames goes from "Type.property" to the
// column or list table name actually used in the SQL; properties not in it use their own names.
std::shared_ptr<SchemaInfo> buildSchemaInfo(std::vector<ObjectSchema> types,
                                            const std::map<std::string, std::string>& renamed) {
    auto info = std::make_shared<SchemaInfo>();
    // The types must be in their final place before the loop, because schema, columns and lists
    // keep pointers into this vector. Changing it afterwards would leave them dangling.
    info->types = std::move(types);
    // Covers what serializeSchema writes, so neither a different default value nor a rename
    // changes the fingerprint.
    info->fingerprint = serializeSchema(info->types);
    for (const auto& type : info->types) {
        TypeInfo& t = info->typeInfo[type.name];
        t.schema = &type;
        t.table = type.name;
        // Starts with the type itself; the direct targets of its links and lists are added below,
        // each once. Targets of targets are not followed.
        t.relatedTypes.push_back(type.name);
        // The record id is selected first, so the value of columns[i] is at position i + 1 of a
        // result row.
        t.selectColumns = "t.\"_id\"";
        for (const auto& property : type.properties) {
            const std::string qualified = type.name + "." + property.name;
            auto rename = renamed.find(qualified);
            if (property.isColumn()) {
                const std::string column = rename == renamed.end() ? property.name : rename->second;
                // Taken before the push_back calls, so the size is the index this property is
                // about to get. columns and columnNames must grow together for it to fit both.
                t.columnIndex[property.name] = t.columns.size();
                if (type.primaryKey && *type.primaryKey == property.name) t.primaryKeyColumn = t.columns.size();
                t.columns.push_back(&property);
                t.columnNames.push_back(column);
                t.selectColumns += ", t." + quoteIdentifier(column);
                if (property.isLink()) {
                    // Files the link under its target type, so that all places that can refer to a
                    // record of that type can be found from it. The flag is false for a column in
                    // the record's own table and true for the "value" column of a list table.
                    info->inbound[property.objectType].push_back({t.table, column, false, type.name, property.name});
                }
            } else if (property.isList) {
                const std::string table =
                    rename == renamed.end() ? listTableName(type.name, property.name) : rename->second;
                t.lists.push_back(&property);
                t.listTables[property.name] = table;
                if (property.type == PropertyType::object) {
                    info->inbound[property.objectType].push_back({table, "value", true, type.name, property.name});
                }
            }
            if (property.type == PropertyType::object &&
                std::find(t.relatedTypes.begin(), t.relatedTypes.end(), property.objectType) == t.relatedTypes.end()) {
                t.relatedTypes.push_back(property.objectType);
            }
        }
        const std::string table = quoteIdentifier(t.table);
        // An INSERT with empty parentheses is not valid SQL, and with no columns there is nothing
        // for an UPDATE to set.
        if (t.columns.empty()) {
            t.insertSql = "INSERT INTO " + table + " DEFAULT VALUES";
        } else {
            std::string names, marks, assignments;
            // For columns id and name this gives ("id", "name") VALUES (?, ?) and SET "id" = ?,
            // "name" = ?. Parameters are bound in the order of columns, and the UPDATE takes the
            // record id as one more at the end.
            for (std::size_t i = 0; i < t.columnNames.size(); ++i) {
                const std::string separator = i ? ", " : "";
                names += separator + quoteIdentifier(t.columnNames[i]);
                marks += separator + "?";
                assignments += separator + quoteIdentifier(t.columnNames[i]) + " = ?";
            }
            t.insertSql = "INSERT INTO " + table + " (" + names + ") VALUES (" + marks + ")";
            t.updateSql = "UPDATE " + table + " SET " + assignments + " WHERE \"_id\" = ?";
        }
        if (t.primaryKeyColumn) {
            t.primaryKeyLookupSql = "SELECT " + t.selectColumns + " FROM " + table + " AS t WHERE t." +
                                    quoteIdentifier(t.columnNames[*t.primaryKeyColumn]) + " = ?";
        }
        // A list is stored as one row per element. Inserting binds owner, position and value in
        // that order; clearing removes all elements of one owner.
        for (const auto& [property, listTable] : t.listTables) {
            t.listInsertSql[property] =
                "INSERT INTO " + quoteIdentifier(listTable) + " (\"owner\", \"position\", \"value\") VALUES (?, ?, ?)";
            t.listClearSql[property] = "DELETE FROM " + quoteIdentifier(listTable) + " WHERE \"owner\" = ?";
        }
    }
    return info;
}

// Writes a "type" line followed by a "prop" line for each property. An optional text property
// called name becomes "prop name s 0 1 0 - -": code, list, optional and indexed flags, target
// type, origin property. Empty fields are written as "-" because parseSchema splits at spaces and
// would lose them. Default values are left out.
std::string serializeSchema(const std::vector<ObjectSchema>& types) {
    std::ostringstream out;
    for (const auto& type : types) {
        out << "type " << type.name << ' ' << (type.primaryKey ? *type.primaryKey : "-") << '\n';
        for (const auto& p : type.properties) {
            out << "prop " << p.name << ' ' << typeCode(p.type) << ' ' << p.isList << ' ' << p.optional << ' '
                << p.indexed << ' ' << (p.objectType.empty() ? "-" : p.objectType) << ' '
                << (p.originProperty.empty() ? "-" : p.originProperty) << '\n';
        }
    }
    return out.str();
}

// Reads the text of serializeSchema; fields and their order must match it. Defaults come back as
// none, and the result is not run through validate here.
std::vector<ObjectSchema> parseSchema(const std::string& text) {
    std::vector<ObjectSchema> types;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind == "type") {
            ObjectSchema type;
            std::string key;
            fields >> type.name >> key;
            if (key != "-") type.primaryKey = key;
            types.push_back(std::move(type));
        } else if (kind == "prop" && !types.empty()) {
            Property p;
            std::string code, objectType, origin;
            fields >> p.name >> code >> p.isList >> p.optional >> p.indexed >> objectType >> origin;
            // A missing field, or a flag other than 0 or 1, puts the stream in a failed state. The
            // code is read as a string so that one longer than a single letter is noticed.
            if (!fields || code.size() != 1) {
                throw ObjectStoreError(ObjectStoreErrorCode::invalidFile, "unreadable schema description");
            }
            p.type = typeFromCode(code[0]);
            if (objectType != "-") p.objectType = objectType;
            if (origin != "-") p.originProperty = origin;
            types.back().properties.push_back(std::move(p));
        } else if (!kind.empty()) {
            throw ObjectStoreError(ObjectStoreErrorCode::invalidFile, "unreadable schema description");
        }
    }
    return types;
}

// Wraps an info that is already built, such as one with renames, which the public constructor has
// no parameter for. No validation takes place, and the pointer must not be null because
// Schema::info() dereferences it.
Schema SchemaAccess::fromInfo(std::shared_ptr<const SchemaInfo> info) {
    Schema schema;
    schema.info_ = std::move(info);
    return schema;
}

}  // namespace detail

}  // namespace zelk::platform
