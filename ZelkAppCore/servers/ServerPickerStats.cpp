/*
 * Turns a pick's strategy into text and back, and a pick's statistics into JSON and back. Both
 * text directions search the same table, so they cannot disagree about a name. toJSON and decode
 * share their three keys, and the strategy passes through the table on either path.
 */
#include "ZelkAppCore/servers/ServerPickerStats.h"

#include <array>
#include <utility>

namespace zelk::core {

namespace {

// A strategy added to the enum needs a row here and a larger array size. Without its row, rawValue
// falls through to its last return and serverPickerStrategy cannot give the strategy back.
constexpr std::array<std::pair<ServerPickerStrategy, const char*>, 6> kRawValues{{
    {ServerPickerStrategy::recommended, "recommended"},
    {ServerPickerStrategy::error, "error"},
    {ServerPickerStrategy::empty, "empty"},
    {ServerPickerStrategy::timeout, "timeout"},
    {ServerPickerStrategy::direct, "direct"},
    {ServerPickerStrategy::noInternet, "noInternet"},
}};

}  // namespace

const char* rawValue(ServerPickerStrategy strategy) {
    for (const auto& [value, text] : kRawValues) {
        if (value == strategy) return text;
    }
    return "";
}

std::optional<ServerPickerStrategy> serverPickerStrategy(const std::string& rawValue) {
    for (const auto& [value, text] : kRawValues) {
        if (rawValue == text) return value;
    }
    return std::nullopt;
}

nlohmann::ordered_json ServerPickerStats::toJSON() const {
    nlohmann::ordered_json json;
    json["usedStrategy"] = rawValue(usedStrategy);
    if (serverCountFromAPI) json["serverCountFromAPI"] = *serverCountFromAPI;
    if (apiResponseDuration) json["apiResponseDuration"] = *apiResponseDuration;
    return json;
}

ServerPickerStats ServerPickerStats::decode(const Decoder& decoder) {
    const auto text = decoder.decode<std::string>("usedStrategy");
    const auto strategy = serverPickerStrategy(text);
    // The dereference of strategy below relies on dataCorrupted not returning. The error is raised
    // at the nested key, so that it points at "usedStrategy" and not at the whole object.
    if (!strategy)
        decoder.nested("usedStrategy")
            .dataCorrupted("Cannot initialize ServerPickerStrategy from invalid String value " + text);
    return {*strategy, decoder.decodeIfPresent<std::int64_t>("serverCountFromAPI"),
            decoder.decodeIfPresent<double>("apiResponseDuration")};
}

}  // namespace zelk::core
