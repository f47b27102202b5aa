#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/objectstore/ObjectStoreError.h"
#include "platform/objectstore/Predicate.h"
#include "platform/objectstore/Value.h"

namespace zelk::platform {

namespace detail {
struct ObjectImpl;
struct ResultsQuery;
}  // namespace detail

class List;
class Results;

/// One record. A record made with `Object(type)` is unmanaged: it only holds the
/// values set on it (properties never set take their schema defaults when it is
/// added). Once added to a store (ObjectStore::add) the same object, and every copy
/// of it, is managed: reads come from the store (as of this thread's latest write or
/// transaction start; a commit of another thread shows from the next transaction or
/// query on), and changes (`set`, `setLink`, list changes) are written at once and
/// need a write transaction. Copies share one record (reference semantics). A managed
/// record is used only on the thread whose store it belongs to.
class Object {
public:
    explicit Object(std::string type, ValueMap values = {});

    const std::string& type() const;
    bool isManaged() const;
    /// True once the record was deleted from its store.
    bool isInvalidated() const;

    /// A scalar property's value. Throws ObjectStoreError (invalidProperty,
    /// invalidatedObject) when it cannot be read.
    Value value(const std::string& property) const;
    /// A scalar property as a C++ type: std::int64_t, bool, double, std::string,
    /// Bytes, Timestamp, or std::optional of one of them for optional properties.
    template <class T>
    T get(const std::string& property) const;

    void set(const std::string& property, Value value);

    /// The record a link points to, or none.
    std::optional<Object> link(const std::string& property) const;
    /// Points a link at a record (added to the store first when unmanaged) or clears it.
    void setLink(const std::string& property, const std::optional<Object>& target);

    /// A list property (of records or of scalars).
    List list(const std::string& property) const;

    /// The records whose link or list names this one (a linking-objects property).
    Results linkingObjects(const std::string& property) const;

    /// Same record: the same stored row, or the same unmanaged object.
    bool operator==(const Object& other) const;
    bool operator!=(const Object& other) const { return !(*this == other); }

    explicit Object(std::shared_ptr<detail::ObjectImpl> impl) : impl_(std::move(impl)) {}
    const std::shared_ptr<detail::ObjectImpl>& impl() const { return impl_; }

private:
    std::shared_ptr<detail::ObjectImpl> impl_;
};

/// An ordered list property of a record: records or scalars. Positions count from 0.
class List {
public:
    std::size_t size() const;
    bool empty() const { return size() == 0; }

    Object objectAt(std::size_t index) const;
    Value valueAt(std::size_t index) const;
    std::vector<Object> objects() const;
    std::vector<Value> values() const;
    std::optional<std::size_t> indexOf(const Object& object) const;
    bool contains(const Object& object) const { return indexOf(object).has_value(); }

    /// Appends a record (added to the store first when unmanaged) or a scalar.
    void append(const Object& object);
    void append(Value value);
    void remove(std::size_t index);
    void removeAll();

    List(std::shared_ptr<detail::ObjectImpl> owner, std::string property)
        : owner_(std::move(owner)), property_(std::move(property)) {}

private:
    std::shared_ptr<detail::ObjectImpl> owner_;
    std::string property_;
};

struct SortDescriptor {
    std::string property;
    bool ascending = true;
};

/// The records of one type that match the filters, in the store's order (the
/// order of addition) or sorted. A query, evaluated each time it is read, on the
/// thread of its store.
class Results {
public:
    const std::string& type() const;

    /// Narrowed by one more predicate (all filters must match).
    Results filter(const Predicate& predicate) const;
    Results filter(const std::string& format, std::vector<Value> arguments = {}) const {
        return filter(Predicate::format(format, std::move(arguments)));
    }
    /// Sorted by the properties given (later ones break ties); texts compare by
    /// their Unicode scalar values; equal records keep the store's order.
    Results sorted(std::vector<SortDescriptor> descriptors) const;
    Results sorted(const std::string& property, bool ascending = true) const {
        return sorted(std::vector<SortDescriptor>{{property, ascending}});
    }

    std::size_t count() const;
    bool empty() const { return count() == 0; }
    std::vector<Object> objects() const;
    /// The different values of a scalar property among the records, in no set
    /// order, read without loading the records. Throws ObjectStoreError
    /// (invalidProperty) for a property that is not a scalar of the type.
    std::vector<Value> distinctValues(const std::string& property) const;
    std::optional<Object> first() const;
    std::optional<Object> last() const;

    explicit Results(std::shared_ptr<const detail::ResultsQuery> query) : query_(std::move(query)) {}
    const detail::ResultsQuery& query() const { return *query_; }

private:
    std::shared_ptr<const detail::ResultsQuery> query_;
};

}  // namespace zelk::platform

namespace zelk::platform {

namespace detail {
template <class T>
struct ValueAs {
    static T from(const Value& value, const std::string& property) {
        if (const T* typed = std::get_if<T>(&value)) return *typed;
        throw ObjectStoreError(ObjectStoreErrorCode::invalidValue,
                               "property '" + property + "' holds another kind of value");
    }
};
template <class T>
struct ValueAs<std::optional<T>> {
    static std::optional<T> from(const Value& value, const std::string& property) {
        if (isNone(value)) return std::nullopt;
        return ValueAs<T>::from(value, property);
    }
};
}  // namespace detail

template <class T>
T Object::get(const std::string& property) const {
    return detail::ValueAs<T>::from(value(property), property);
}

}  // namespace zelk::platform
