#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ZelkAppCore/api/JSONCodable.h"

namespace zelk::core {

/// How a server was chosen.
enum class ServerPickerStrategy { recommended, error, empty, timeout, direct, noInternet };

/// "recommended", "error", "empty", "timeout", "direct", "noInternet".
const char* rawValue(ServerPickerStrategy strategy);
std::optional<ServerPickerStrategy> serverPickerStrategy(const std::string& rawValue);

/// How a pick went: its strategy, and for an answer of the service the number of
/// servers it held and the seconds it took.
struct ServerPickerStats {
    ServerPickerStrategy usedStrategy = ServerPickerStrategy::recommended;
    std::optional<std::int64_t> serverCountFromAPI;
    std::optional<double> apiResponseDuration;

    /// The optional keys are written only when present.
    nlohmann::ordered_json toJSON() const;
    /// "usedStrategy" is required and must be a known text.
    static ServerPickerStats decode(const Decoder& decoder);

    bool operator==(const ServerPickerStats&) const = default;
};

}  // namespace zelk::core
