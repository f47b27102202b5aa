#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/api/JSONCodable.h"

namespace zelk::core {

/// One entry of the service's server list. Read strictly: every member the list
/// promises must be there with its JSON type, else the entry (and with it the
/// whole list) fails to decode. Unknown keys are ignored everywhere.
struct ServerDecodable {
    struct Category {
        struct TypeProperty {
            std::string identifier;
            static TypeProperty decode(const Decoder& decoder);
        };
        std::int64_t id = 0;
        std::string title;
        TypeProperty type;
        static Category decode(const Decoder& decoder);
    };

    struct Location {
        struct Country {
            struct City {
                std::int64_t id = 0;
                std::string name;
                double latitude = 0;
                double longitude = 0;
                std::string dnsName;
                static City decode(const Decoder& decoder);
            };
            std::int64_t id = 0;
            std::string name;
            std::string code;
            City city;
            static Country decode(const Decoder& decoder);
        };
        std::int64_t id = 0;
        double longitude = 0;
        double latitude = 0;
        Country country;
        static Location decode(const Decoder& decoder);
    };

    struct Value {
        std::int64_t id = 0;
        std::string value;
        static Value decode(const Decoder& decoder);
    };

    struct Specification {
        std::int64_t id = 0;
        std::string title;
        std::string identifier;
        std::vector<Value> values;
        static Specification decode(const Decoder& decoder);
    };

    struct Technology {
        enum class Status { online, offline, maintenance };
        /// The case of "online", "offline" or "maintenance" (exact letters), or none.
        static std::optional<Status> statusFromRawValue(const std::string& rawValue);
        static std::string rawValue(Status status);

        struct TesselPublicKey {
            std::string name;
            std::string value;
            static TesselPublicKey decode(const Decoder& decoder);
        };

        std::int64_t id = 0;
        std::string identifier;
        std::string name;
        Status status = Status::offline;
        /// The value of the first "metadata" element named "public_key"; none when
        /// "metadata" is missing, malformed or names no key.
        std::optional<std::string> publicKey;
        static Technology decode(const Decoder& decoder);
    };

    std::int64_t id = 0;
    Date createdAt;
    std::vector<Category> categories;
    std::string name;
    std::string station;
    std::string hostname;
    std::optional<std::int64_t> load;
    std::vector<Location> locations;
    std::vector<Specification> specifications;
    std::vector<Technology> technologies;

    static ServerDecodable decode(const Decoder& decoder);
};

}  // namespace zelk::core
