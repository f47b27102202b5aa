#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace zelk::core {

/// The text in normalisation form C, so canonically equal names compare equal by
/// code point (byte by byte, in UTF-8); the text itself when it cannot be normalised.
std::string nfc(const std::string& text);

/// The values sorted by `name(value)` in plain text order (normalised, by code point;
/// no locale), equal names keeping their order.
template <class T, class Name>
std::vector<T> sortedByName(std::vector<T> values, Name name) {
    std::vector<std::pair<std::string, T>> keyed;
    keyed.reserve(values.size());
    for (auto& value : values) keyed.emplace_back(nfc(name(value)), std::move(value));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<T> result;
    result.reserve(keyed.size());
    for (auto& [key, value] : keyed) result.push_back(std::move(value));
    return result;
}

/// The values sorted by their `name` field, as above.
template <class T>
std::vector<T> sortedByName(std::vector<T> values) {
    return sortedByName(std::move(values), [](const T& value) { return value.name; });
}

}  // namespace zelk::core
