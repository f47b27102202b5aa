#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/objectstore/Value.h"

namespace zelk::platform {

namespace detail {
struct SchemaInfo;
struct SchemaAccess;
}  // namespace detail

enum class PropertyType {
    integer,  // 64-bit signed
    boolean,
    real,            // 64-bit floating point
    string,          // UTF-8 text
    data,            // bytes
    date,            // Timestamp
    object,          // a link (always optional) or, with `isList`, a list of records
    linkingObjects,  // computed: the records of `objectType` whose `originProperty` holds this one
};

/// One property of a record type. Build them with the factory functions:
///   Property::integer("id"), Property::string("publicKey").makeOptional(),
///   Property::link("location", "LocationItem"), Property::list("categories", "ServerCategory"),
///   Property::primitiveList("wifiExceptionSSIDs", PropertyType::string),
///   Property::linkingObjects("servers", "ServerItem", "categories").
struct Property {
    std::string name;
    PropertyType type = PropertyType::integer;
    bool isList = false;
    bool optional = false;
    bool indexed = false;
    std::string objectType;      // target type of a link or list; origin type of linking objects
    std::string originProperty;  // linking objects only
    Value defaultValue;          // value of a new record; none means the type's zero value

    static Property integer(std::string name, std::int64_t defaultValue = 0);
    static Property boolean(std::string name, bool defaultValue = false);
    static Property real(std::string name, double defaultValue = 0.0);
    static Property string(std::string name, std::string defaultValue = {});
    static Property data(std::string name);
    static Property date(std::string name, Timestamp defaultValue = {});
    static Property link(std::string name, std::string targetType);
    static Property list(std::string name, std::string targetType);
    static Property primitiveList(std::string name, PropertyType elementType);
    static Property linkingObjects(std::string name, std::string originType, std::string originProperty);

    /// A copy that may hold none (and holds none in a new record).
    Property makeOptional() const;
    /// A copy that is indexed for faster look-ups.
    Property makeIndexed() const;

    bool isLink() const { return type == PropertyType::object && !isList; }
    /// Stored in a column of the record's own table (scalars and links).
    bool isColumn() const { return !isList && type != PropertyType::linkingObjects; }
    /// The value a new record holds when none is given.
    Value initialValue() const;
};

/// A record type: its name, optional primary key (an integer or text property) and properties.
struct ObjectSchema {
    std::string name;
    std::optional<std::string> primaryKey;
    std::vector<Property> properties;

    const Property* property(const std::string& propertyName) const;
};

/// A set of record types. Checked at construction: names are identifiers not
/// starting with "_", primary keys are non-optional integer or text properties,
/// links and lists name types of the set, linking objects name a link or list
/// of their origin type that points back.
class Schema {
public:
    Schema();
    explicit Schema(std::vector<ObjectSchema> types);

    const std::vector<ObjectSchema>& types() const;
    const ObjectSchema* find(const std::string& name) const;

    /// Compiled lookup tables (built at construction, shared by copies and connections).
    const detail::SchemaInfo& info() const { return *info_; }

private:
    friend struct detail::SchemaAccess;
    std::shared_ptr<const detail::SchemaInfo> info_;
};

/// The record types that exist in the process: each type registers itself once
/// (usually through a static ObjectSchemaRegistration), and a store configuration
/// that names no explicit types takes all of them.
class ObjectSchemaRegistry {
public:
    /// Adds a type. Registering an identical type again is ignored; a different
    /// type under a registered name throws ObjectStoreError(invalidSchema).
    static void registerType(ObjectSchema type);
    /// Every registered type, as one checked schema (the same object until the next registration).
    static std::shared_ptr<const Schema> schema();
};

/// Registers a record type during static initialisation:
///   static const ObjectSchemaRegistration registration{ObjectSchema{...}};
struct ObjectSchemaRegistration {
    explicit ObjectSchemaRegistration(ObjectSchema type) { ObjectSchemaRegistry::registerType(std::move(type)); }
};

}  // namespace zelk::platform
