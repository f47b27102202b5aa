#pragma once

#include <optional>
#include <string>

#include "platform/objectstore/Predicate.h"

namespace zelk::core {

/// What kind of record or property a search text is matched against.
enum class SearchPredicate : int {
    country = 0,         // "country CONTAINS[c] %@"
    server = 1,          // "name CONTAINS[c] %@" OR "flag CONTAINS[c] %@"
    category = 2,        // "name CONTAINS[c] %@"
    categoryServer = 3,  // "ANY categories.name CONTAINS[c] %@ "
    serverList = 4,      // "flag CONTAINS[c] %@"
    categorySearch = 5,  // "name CONTAINS[c] %@"
    city = 6,            // "name CONTAINS[c] %@"
    cityServer = 7,      // "cityName CONTAINS[c] %@"
    technology = 8,      // "ANY technologies.identifier == %@"
};

std::optional<SearchPredicate> searchPredicateFromRawValue(int rawValue);
constexpr int rawValue(SearchPredicate predicate) { return static_cast<int>(predicate); }

/// Turns search text into store predicates. The text is always a bound argument:
/// quotes, "%", "_" and backslashes in it match literally, and letters match in
/// any case, beyond ASCII too.
struct RealmSearchHelper {
    /// The predicate of one term, the text used unchanged.
    static platform::Predicate termPredicate(const std::string& text, SearchPredicate predicate);

    /// The conjunction of one term per word of the search text (split at blanks, which
    /// are also trimmed from both ends; tabs and line breaks stay inside words), plus
    /// `additionalTerm` unchanged when given; none when there is no term.
    static std::optional<platform::Predicate> compoundPredicate(
        const std::optional<std::string>& searchText, SearchPredicate predicate,
        const std::optional<std::string>& additionalTerm = std::nullopt);
};

}  // namespace zelk::core
