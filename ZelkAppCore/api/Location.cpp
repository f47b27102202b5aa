/*
 * Converts coordinates to and from JSON, converts lengths between units and checks IP address
 * texts. Length conversion goes through metres, using one table that also serves the lookup from
 * factor to unit.
 */
#include "ZelkAppCore/api/Location.h"

#include <arpa/inet.h>

#include <array>
#include <regex>

namespace zelk::core {

namespace {
// Metres in one of each unit. The factors must stay distinct, because lengthUnit returns the first
// match.
constexpr std::array<std::pair<LengthUnit, double>, 14> kUnits{{
    {LengthUnit::millimeter, 0.001},
    {LengthUnit::centimeter, 0.01},
    {LengthUnit::decimeter, 0.1},
    {LengthUnit::meter, 1},
    {LengthUnit::dekameter, 10},
    {LengthUnit::hectometer, 100},
    {LengthUnit::kilometer, 1000},
    {LengthUnit::yard, 0.9144},
    {LengthUnit::parsec, 3.085677581306e16},
    {LengthUnit::mile, 1609.344},
    {LengthUnit::foot, 0.3048},
    {LengthUnit::fathom, 1.8288},
    {LengthUnit::inch, 0.0254},
    {LengthUnit::league, 4828.032},
}};
}  // namespace

Location Location::mapModel(const std::optional<LocationItem>& item) {
    // An absent item gives a default Location, not an error.
    if (!item) return Location{};
    return Location{item->lat, item->long_};
}

Location Location::decode(const Decoder& decoder) {
    return Location{decoder.decode<double>("lat"), decoder.decode<double>("lng")};
}

nlohmann::ordered_json Location::toJSON() const {
    nlohmann::ordered_json json;
    json["lat"] = lat;
    json["lng"] = lng;
    return json;
}

double rawValue(LengthUnit unit) {
    for (const auto& [candidate, metres] : kUnits) {
        if (candidate == unit) return metres;
    }
    return 1;
}

std::optional<LengthUnit> lengthUnit(double metres) {
    for (const auto& [unit, value] : kUnits) {
        // Compares exactly, without tolerance: 1609.344 finds mile, 1609.34 finds none.
        if (value == metres) return unit;
    }
    return std::nullopt;
}

Length Length::to(LengthUnit target) const {
    if (target == unit) return *this;
    // Through metres: 5 miles are 5 * 1609.344 / 1000 = 8.04672 kilometres. Equal units return
    // above, which avoids needless rounding.
    return Length(value * rawValue(unit) / rawValue(target), target);
}

bool IPValidator::validate(const std::string& ip) {
    in6_addr address{};
    if (inet_pton(AF_INET6, ip.c_str(), &address) == 1) return true;
    // Never destroyed: answers decoded on other threads may still arrive while the process exits.
    static const auto* const ipv4 = new std::regex(
        "^(([0-9]|[1-9][0-9]|1[0-9]{2}|2[0-4][0-9]|25[0-5])\\.){3}([0-9]|[1-9][0-9]|1[0-9]{2}|2[0-4][0-9]|25[0-5])$");
    return std::regex_search(ip, *ipv4);
}

}  // namespace zelk::core
