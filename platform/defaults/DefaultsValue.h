#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace zelk::platform {

class DefaultsValue;

using DefaultsDate = std::chrono::system_clock::time_point;
using DefaultsData = std::vector<std::uint8_t>;
using DefaultsList = std::vector<DefaultsValue>;
using DefaultsDictionary = std::map<std::string, DefaultsValue>;

using DefaultsVariant =
    std::variant<std::string, std::int64_t, double, bool, DefaultsDate, DefaultsData, DefaultsList, DefaultsDictionary>;

/// One value of the user defaults: text, integer, double, Boolean, date, data,
/// list or dictionary (lists and dictionaries nest). It is a std::variant, so
/// std::get, std::get_if, std::holds_alternative and std::visit work on it.
class DefaultsValue : public DefaultsVariant {
public:
    using DefaultsVariant::DefaultsVariant;
    using DefaultsVariant::operator=;

    DefaultsValue() : DefaultsVariant(std::string()) {}
    DefaultsValue(const char* text) : DefaultsVariant(std::string(text)) {}
    DefaultsValue(int number) : DefaultsVariant(static_cast<std::int64_t>(number)) {}

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(*this);
    }
    template <class T>
    const T* getIf() const {
        return std::get_if<T>(this);
    }

    friend bool operator==(const DefaultsValue& a, const DefaultsValue& b) {
        return static_cast<const DefaultsVariant&>(a) == static_cast<const DefaultsVariant&>(b);
    }
};

}  // namespace zelk::platform
