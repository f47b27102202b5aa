#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/api/JSONCodable.h"

namespace zelk::core {

/// A latitude and longitude pair.
template <class T>
concept LocationModelProtocol = requires(const T& model) {
    { model.lat } -> std::convertible_to<double>;
    { model.lng } -> std::convertible_to<double>;
};

/// The stored location record of a server (the database keeps these fields).
struct LocationItem {
    double lat = 0;
    double long_ = 0;
};

/// A position; the core's default one unless given. JSON: {"lat": ..., "lng": ...}.
struct Location {
    double lat = 37.647275;
    double lng = -84.553558;

    /// The record's position, or the default one without a record.
    static Location mapModel(const std::optional<LocationItem>& item);

    static Location decode(const Decoder& decoder);
    nlohmann::ordered_json toJSON() const;
    bool operator==(const Location&) const = default;
};
static_assert(LocationModelProtocol<Location>);

/// Units of length; the raw value is the length of one unit in metres.
enum class LengthUnit {
    millimeter,
    centimeter,
    decimeter,
    meter,
    dekameter,
    hectometer,
    kilometer,
    yard,
    parsec,
    mile,
    foot,
    fathom,
    inch,
    league,
};

double rawValue(LengthUnit unit);
/// The unit whose raw value equals `metres` exactly, or none.
std::optional<LengthUnit> lengthUnit(double metres);

/// A distance in a unit.
struct Length {
    double value = 0;
    LengthUnit unit = LengthUnit::meter;

    Length() = default;
    Length(double amount, LengthUnit lengthUnit) : value(amount), unit(lengthUnit) {}
    /// The same length in `unit`.
    Length to(LengthUnit target) const;
};

/// The kind of network connection in use.
enum class ConnectionType { none, wifi, cellular, ethernet };

/// Checks addresses typed by users or downloaded.
struct IPValidator {
    /// True for an IPv6 text or a dotted-quad IPv4 text of four decimal numbers
    /// 0 to 255 without leading zeros; false for anything else.
    static bool validate(const std::string& ip);
};

}  // namespace zelk::core
