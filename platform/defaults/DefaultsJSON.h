#pragma once

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/defaults/DefaultsValue.h"

namespace zelk::platform {

/// JSON that does not hold a coded defaults value.
struct DefaultsJSONError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// A defaults value as JSON. Values JSON has no type for are one-key objects:
/// {"$date": nanoseconds since 1970}, {"$data": base64}, {"$double": "nan"|"inf"|"-inf"};
/// a dictionary key that starts with '$' is written with one more '$' in front,
/// so no dictionary reads back as a tag.
nlohmann::json defaultsValueToJSON(const DefaultsValue& value);
/// Reads what defaultsValueToJSON wrote; throws DefaultsJSONError for anything else
/// (null, unknown tags, integers beyond 64 bits, bad base64).
DefaultsValue defaultsValueFromJSON(const nlohmann::json& json);

std::string base64Encode(const DefaultsData& bytes);
/// Throws DefaultsJSONError for text that is not padded standard base64.
DefaultsData base64Decode(const std::string& text);

}  // namespace zelk::platform
