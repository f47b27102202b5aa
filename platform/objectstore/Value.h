#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace zelk::platform {

using Bytes = std::vector<std::uint8_t>;
using Timestamp = std::chrono::system_clock::time_point;

/// A stored scalar: none, Boolean, integer, floating point, text, data or date.
using Value = std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes, Timestamp>;

/// Property values by name, as given to new records.
using ValueMap = std::map<std::string, Value>;

inline bool isNone(const Value& value) { return std::holds_alternative<std::monostate>(value); }

/// A short readable form of a value, for predicate texts and error details.
std::string describe(const Value& value);

}  // namespace zelk::platform
