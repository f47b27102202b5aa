#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ZelkAppCore/api/JSONCodable.h"

namespace zelk::core {

/// Any JSON value, decoded into plain values: `Null`, bool, std::int64_t,
/// std::uint64_t (whole numbers above the signed range), double, std::string,
/// `List` or `Map` of such values; or the empty value (no content).
struct AnyDecodable {
    /// The null marker, distinct from the empty value.
    struct Null {
        bool operator==(const Null&) const = default;
    };
    using List = std::vector<std::any>;
    using Map = std::map<std::string, std::any>;

    AnyDecodable() = default;
    /// Holds the given value (the empty value when none).
    explicit AnyDecodable(std::any held) : value(std::move(held)) {}

    std::any value;

    /// Throws JSONCodable::DecodeError::cantDecode (a data-corrupted error) for
    /// a value of no JSON kind.
    static AnyDecodable decode(const Decoder& decoder);
};

}  // namespace zelk::core
