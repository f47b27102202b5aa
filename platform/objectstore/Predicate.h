#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/objectstore/Value.h"

namespace zelk::platform {

namespace detail {
struct PredicateNode;
}

/// A filter of records, written as a predicate text with placeholders:
///   Predicate::format("name CONTAINS[c] %@", {text})
///   Predicate::format("isClosed == false && expiresAt >= %@", {now})
///   Predicate::format("ANY categories.name CONTAINS[c] %@ ", {word})
/// Every value, whether a placeholder argument or a literal in the text, reaches
/// the storage engine as a bound parameter; nothing of a value becomes query text,
/// and CONTAINS / BEGINSWITH have no wildcard characters, so any text matches literally.
///
/// Grammar: comparisons `[ANY|SOME] keyPath OP[c] value`, with OP one of
/// == = != <> < <= > >= CONTAINS BEGINSWITH, joined by AND/&&, OR/||, NOT/!,
/// parentheses, TRUEPREDICATE and FALSEPREDICATE. Values: the placeholders %@ %d %i %f,
/// nil/NULL, true/false/YES/NO, numbers, 'quoted' or "quoted" texts.
/// Key paths may go through links and lists (a list step means "any element").
/// [c] compares case-insensitively with Unicode simple case folding.
class Predicate {
public:
    /// Parses `format`, taking one argument per placeholder in order.
    /// Throws ObjectStoreError(invalidPredicate) on a syntax error or an argument count that differs.
    static Predicate format(const std::string& format, std::vector<Value> arguments = {});
    /// All of the predicates (an empty list matches every record).
    static Predicate andPredicate(std::vector<Predicate> predicates);
    /// Any of the predicates (an empty list matches no record).
    static Predicate orPredicate(std::vector<Predicate> predicates);
    static Predicate truePredicate();
    static Predicate falsePredicate();

    /// The predicate as text, values written in place (for logs and tests; never executed).
    std::string predicateFormat() const;

    const detail::PredicateNode& node() const { return *node_; }

private:
    explicit Predicate(std::shared_ptr<const detail::PredicateNode> node) : node_(std::move(node)) {}
    std::shared_ptr<const detail::PredicateNode> node_;
};

}  // namespace zelk::platform
