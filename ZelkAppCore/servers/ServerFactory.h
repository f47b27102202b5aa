#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ZelkAppCore/database/ServerRecords.h"
#include "ZelkAppCore/servers/ServerDecodable.h"

namespace zelk::core {

struct ServerFactory {
    /// A new, unstored server record of a list entry: its first location, the legacy
    /// groups as categories and the online technologies, each in the order received.
    /// The entry must have a location (callers skip those without).
    static ServerItem create(const ServerDecodable& from);

    /// The number after the last "#" of the first line that has one with a
    /// character before it and a digit after it; none when there is no such
    /// "#", or its digits are not ASCII or do not fit.
    static std::optional<std::int64_t> countryNumber(const std::string& name);
    /// A country code as servers and countries store it: in lower case, so a server's
    /// `flag` finds its country by `code`.
    static std::string flag(std::string code);
    /// The first value of the first "version" specification, else "1.0.0".
    static std::string version(const ServerDecodable& from);
};

}  // namespace zelk::core
