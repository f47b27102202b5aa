/*
 * Builds store queries from what a user types. The text is cut into words, each word becomes one
 * term for the chosen kind of search, and all terms are joined with AND, so a record must match
 * every word, in whatever order.
 */
#include "ZelkAppCore/database/SearchPredicate.h"

#include <vector>

namespace zelk::core {

using platform::Predicate;

std::optional<SearchPredicate> searchPredicateFromRawValue(int rawValue) {
    // The bounds mirror the first and last enum values; a new kind needs the upper one raised too.
    if (rawValue < 0 || rawValue > 8) return std::nullopt;
    return static_cast<SearchPredicate>(rawValue);
}

Predicate RealmSearchHelper::termPredicate(const std::string& text, SearchPredicate predicate) {
    switch (predicate) {
        case SearchPredicate::country: return Predicate::format("country CONTAINS[c] %@", {text});
        case SearchPredicate::server:
            return Predicate::orPredicate(
                {Predicate::format("name CONTAINS[c] %@", {text}), Predicate::format("flag CONTAINS[c] %@", {text})});
        case SearchPredicate::category:
        case SearchPredicate::categorySearch:
        case SearchPredicate::city: return Predicate::format("name CONTAINS[c] %@", {text});
        // One matching category is enough per term, so two words may be matched by two different
        // categories of a server.
        case SearchPredicate::categoryServer: return Predicate::format("ANY categories.name CONTAINS[c] %@ ", {text});
        case SearchPredicate::serverList: return Predicate::format("flag CONTAINS[c] %@", {text});
        case SearchPredicate::cityServer: return Predicate::format("cityName CONTAINS[c] %@", {text});
        // Unlike the other kinds, this compares the whole identifier and respects letter case.
        case SearchPredicate::technology: return Predicate::format("ANY technologies.identifier == %@", {text});
    }
    // Reached only by a value cast from outside the enum; it matches no record.
    return Predicate::falsePredicate();
}

std::optional<Predicate> RealmSearchHelper::compoundPredicate(const std::optional<std::string>& searchText,
                                                              SearchPredicate predicate,
                                                              const std::optional<std::string>& additionalTerm) {
    std::vector<Predicate> terms;
    if (searchText) {
        const std::size_t first = searchText->find_first_not_of(' ');
        if (first != std::string::npos) {
            const std::string trimmed = searchText->substr(first, searchText->find_last_not_of(' ') - first + 1);
            std::size_t start = 0;
            while (start <= trimmed.size()) {
                std::size_t end = trimmed.find(' ', start);
                if (end == std::string::npos) end = trimmed.size();
                // Two blanks in a row give an empty piece, which is skipped: "new  york" yields
                // "new" and "york".
                if (end > start) terms.push_back(termPredicate(trimmed.substr(start, end - start), predicate));
                start = end + 1;
            }
        }
    }
    if (additionalTerm) terms.push_back(termPredicate(*additionalTerm, predicate));
    // None means there is nothing to filter by, which differs from a predicate that matches
    // nothing.
    if (terms.empty()) return std::nullopt;
    return Predicate::andPredicate(std::move(terms));
}

}  // namespace zelk::core
