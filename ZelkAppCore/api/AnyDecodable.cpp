/*
 * Turns one parsed JSON node into plain C++ values by switching on the node's type. Arrays and
 * objects call decode again for their children and store the bare std::any of each child, not an
 * AnyDecodable, so a reader casts a nested element straight to its plain type.
 */
#include "ZelkAppCore/api/AnyDecodable.h"

namespace zelk::core {

AnyDecodable AnyDecodable::decode(const Decoder& decoder) {
    const nlohmann::json& value = decoder.value();
    switch (value.type()) {
        case nlohmann::json::value_t::null: return AnyDecodable(Null{});
        case nlohmann::json::value_t::boolean: return AnyDecodable(value.get<bool>());
        case nlohmann::json::value_t::number_integer: return AnyDecodable(value.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: {
            const auto number = value.get<std::uint64_t>();
            // The parser reports non-negative whole numbers as unsigned; those that fit become
            // signed, so 5 is held as std::int64_t while 9223372036854775808 stays std::uint64_t.
            if (number <= static_cast<std::uint64_t>(INT64_MAX)) return AnyDecodable(static_cast<std::int64_t>(number));
            return AnyDecodable(number);
        }
        case nlohmann::json::value_t::number_float: return AnyDecodable(value.get<double>());
        case nlohmann::json::value_t::string: return AnyDecodable(value.get<std::string>());
        case nlohmann::json::value_t::array: {
            List list;
            for (std::size_t i = 0; i < value.size(); ++i) {
                Decoder element(value[i], decoder.hasMultipleDateFormats(), decoder.codingPath());
                list.push_back(decode(element).value);
            }
            return AnyDecodable(std::move(list));
        }
        case nlohmann::json::value_t::object: {
            Map map;
            for (const auto& [key, element] : value.items()) {
                map.emplace(key,
                            decode(Decoder(element, decoder.hasMultipleDateFormats(), decoder.codingPath())).value);
            }
            return AnyDecodable(std::move(map));
        }
        // The library also has binary and discarded kinds, which are not JSON values; they leave
        // the switch and reach the throw.
        default: break;
    }
    throw JSONCodable::DecodeError::cantDecode(std::make_exception_ptr(DecodingError(
        DecodingError::Kind::dataCorrupted, decoder.codingPath(), "AnyDecodable value cannot be decoded")));
}

}  // namespace zelk::core
