/*
 * Turns a predicate tree into an SQL condition with bound parameters. Constants, AND, OR and NOT
 * are written directly; a comparison follows its key path one property at a time, opening an
 * EXISTS subquery for each hop to other records, and ends in a test of a scalar or a link.
 * Everything is appended to one fragment from left to right, so parameters must be pushed in the
 * order their question marks appear. What cannot be compiled throws invalidPredicate.
 */
#include "platform/objectstore/detail/Internal.h"

namespace zelk::platform::detail {

namespace {

[[noreturn]] void invalid(const std::string& detail) {
    throw ObjectStoreError(ObjectStoreErrorCode::invalidPredicate, detail);
}

// Used on both the column and the placeholder, as a comparison works only when both sides are
// folded alike.
std::string folded(const std::string& expression, bool caseInsensitive) {
    return caseInsensitive ? "zelk_casefold(" + expression + ")" : expression;
}

/// A test of one scalar (a column or a list element) against the comparison's value.
void compileScalarTest(const Property& property, const std::string& column, const PredicateNode& node,
                       SqlFragment& out) {
    using Op = PredicateNode::Operator;
    const std::string where = "'" + property.name + "'";
    // A nil test is complete in the SQL text and pushes no parameter.
    if (isNone(node.value)) {
        if (node.op == Op::equal) out.sql += "(" + column + " IS NULL)";
        else if (node.op == Op::notEqual) out.sql += "(" + column + " IS NOT NULL)";
        else invalid("only == and != compare " + where + " with nil");
        return;
    }
    const bool textual = property.type == PropertyType::string;
    if ((node.op == Op::contains || node.op == Op::beginsWith || node.caseInsensitive) && !textual) {
        invalid(where + " is not text");
    }
    if (property.type == PropertyType::data && node.op != Op::equal && node.op != Op::notEqual) {
        invalid("only == and != compare data of " + where);
    }
    Value value;
    // The caller gave a bad predicate rather than a bad stored value, so the conversion's own
    // error is replaced by invalidPredicate.
    try {
        value = coerce(property, node.value, true);
    } catch (const ObjectStoreError&) {
        invalid(where + " cannot be compared with " + describe(node.value));
    }
    const std::string lhs = folded(column, node.caseInsensitive);
    const std::string rhs = folded("?", node.caseInsensitive);
    std::string test;
    switch (node.op) {
        case Op::equal: test = lhs + " IS " + rhs; break;
        case Op::notEqual: test = lhs + " IS NOT " + rhs; break;
        case Op::less: test = lhs + " < " + rhs; break;
        case Op::lessOrEqual: test = lhs + " <= " + rhs; break;
        case Op::greater: test = lhs + " > " + rhs; break;
        case Op::greaterOrEqual: test = lhs + " >= " + rhs; break;
        // Unlike LIKE, instr has no wildcards: % and _ in the value match themselves.
        case Op::contains: test = "instr(" + lhs + ", " + rhs + ") > 0"; break;
        case Op::beginsWith:
            // The placeholder stands twice in this test, so the value is pushed here and again
            // after the switch. For "Zü" the length is 2 and the column's first two characters are
            // compared with it.
            test = "substr(" + lhs + ", 1, length(" + rhs + ")) = " + rhs;
            out.parameters.push_back(value);
            break;
    }
    out.parameters.push_back(value);
    // Two-valued logic: a comparison with a missing value is false, and its negation true.
    // IS and IS NOT never give NULL; left bare, they can use an index.
    if (node.op == Op::equal || node.op == Op::notEqual) out.sql += "(" + test + ")";
    else out.sql += "COALESCE((" + test + "), 0)";
}

// Compiles `keyPath[step]` for the record that `alias` stands for; `step` must be within the path.
// For owner.name, with `owner` a link to Person, step 0 writes EXISTS (SELECT 1 FROM "Person" AS
// t1 WHERE t1."_id" = t."owner" AND, step 1 writes the test of t1."name", and step 0 then closes
// the parenthesis.
void compileStep(const SchemaInfo& schema, const TypeInfo& type, const std::string& alias, const PredicateNode& node,
                 std::size_t step, SqlFragment& out, int& aliasCounter) {
    const std::string& name = node.keyPath[step];
    const Property* property = type.schema->property(name);
    if (!property) invalid("'" + type.schema->name + "' has no property '" + name + "'");
    const bool last = step + 1 == node.keyPath.size();

    auto targetInfo = [&](const std::string& targetType) -> const TypeInfo& {
        auto it = schema.typeInfo.find(targetType);
        if (it == schema.typeInfo.end()) invalid("unknown type '" + targetType + "'");
        return it->second;
    };

    if (property->isColumn() && !property->isLink()) {
        if (!last) invalid("'" + name + "' is not a link or list");
        compileScalarTest(*property, alias + "." + quoteIdentifier(type.columnNames[type.columnIndex.at(name)]), node,
                          out);
        return;
    }
    // One counter serves the whole predicate, so nested subqueries never reuse a name and can
    // still refer to the outer alias. The third hop gets t3 and l3.
    const int n = ++aliasCounter;
    std::string t = std::to_string(n), l = t;
    t.insert(0, 1, 't');
    l.insert(0, 1, 'l');
    if (property->isLink()) {
        const std::string column = alias + "." + quoteIdentifier(type.columnNames[type.columnIndex.at(name)]);
        // The column holds the target's `_id`, so a nil test needs no subquery.
        if (last) {
            if (!isNone(node.value) ||
                (node.op != PredicateNode::Operator::equal && node.op != PredicateNode::Operator::notEqual)) {
                invalid("the link '" + name + "' compares only with nil");
            }
            out.sql += "(" + column + (node.op == PredicateNode::Operator::equal ? " IS NULL)" : " IS NOT NULL)");
            return;
        }
        const TypeInfo& target = targetInfo(property->objectType);
        // A nil link finds no row and makes the whole test false, even for owner.name == nil; a
        // negation around it is then true.
        out.sql += "EXISTS (SELECT 1 FROM " + quoteIdentifier(target.table) + " AS " + t + " WHERE " + t +
                   ".\"_id\" = " + column + " AND ";
        compileStep(schema, target, t, node, step + 1, out, aliasCounter);
        out.sql += ")";
        return;
    }
    if (property->isList) {
        const std::string listTable = quoteIdentifier(type.listTables.at(name));
        if (property->type != PropertyType::object) {
            if (!last) invalid("'" + name + "' is a list of scalars");
            // True when at least one element passes, hence false for an empty list. For [1, 2], a
            // test of != 1 holds because of the 2.
            out.sql += "EXISTS (SELECT 1 FROM " + listTable + " AS " + l + " WHERE " + l + ".\"owner\" = " + alias +
                       ".\"_id\" AND ";
            compileScalarTest(*property, l + ".\"value\"", node, out);
            out.sql += ")";
            return;
        }
        if (last) invalid("the list '" + name + "' needs a property of its records");
        const TypeInfo& target = targetInfo(property->objectType);
        // The list table stores the records' keys in "value"; the join reaches their columns for
        // the rest of the path.
        out.sql += "EXISTS (SELECT 1 FROM " + listTable + " AS " + l + " JOIN " + quoteIdentifier(target.table) +
                   " AS " + t + " ON " + t + ".\"_id\" = " + l + ".\"value\" WHERE " + l + ".\"owner\" = " + alias +
                   ".\"_id\" AND ";
        compileStep(schema, target, t, node, step + 1, out, aliasCounter);
        out.sql += ")";
        return;
    }
    // Linking objects.
    if (last) invalid("'" + name + "' needs a property of its records");
    // The path runs backwards here: the subquery looks for records of the origin type that refer
    // to this one, through their list table or their link column.
    const TypeInfo& origin = targetInfo(property->objectType);
    const Property* originProperty = origin.schema->property(property->originProperty);
    if (!originProperty) invalid("unknown origin of '" + name + "'");
    if (originProperty->isList) {
        out.sql += "EXISTS (SELECT 1 FROM " + quoteIdentifier(origin.listTables.at(originProperty->name)) + " AS " + l +
                   " JOIN " + quoteIdentifier(origin.table) + " AS " + t + " ON " + t + ".\"_id\" = " + l +
                   ".\"owner\" WHERE " + l + ".\"value\" = " + alias + ".\"_id\" AND ";
    } else {
        out.sql += "EXISTS (SELECT 1 FROM " + quoteIdentifier(origin.table) + " AS " + t + " WHERE " + t + "." +
                   quoteIdentifier(origin.columnNames[origin.columnIndex.at(originProperty->name)]) + " = " + alias +
                   ".\"_id\" AND ";
    }
    compileStep(schema, origin, t, node, step + 1, out, aliasCounter);
    out.sql += ")";
}

}  // namespace

// Appends to `out`, so the caller may already have written text and parameters there. A
// conjunction of n == 1 and a true constant becomes ((t."n" IS ?) AND 1), with 1 as its parameter.
void compilePredicate(const SchemaInfo& schema, const TypeInfo& type, const std::string& alias,
                      const PredicateNode& node, SqlFragment& out, int& aliasCounter) {
    using Kind = PredicateNode::Kind;
    switch (node.kind) {
        case Kind::constant: out.sql += node.constant ? "1" : "0"; return;
        case Kind::negation:
            // NOT is an exact complement only because every test written above gives 0 or 1; a
            // NULL from a new kind of test would stay NULL when negated.
            out.sql += "NOT (";
            compilePredicate(schema, type, alias, *node.children.front(), out, aliasCounter);
            out.sql += ")";
            return;
        case Kind::conjunction:
        case Kind::disjunction:
            // An empty group would leave "()", which is not SQL. No conditions to meet is true, no
            // alternatives is false.
            if (node.children.empty()) {
                out.sql += node.kind == Kind::conjunction ? "1" : "0";
                return;
            }
            out.sql += "(";
            for (std::size_t i = 0; i < node.children.size(); ++i) {
                if (i) out.sql += node.kind == Kind::conjunction ? " AND " : " OR ";
                compilePredicate(schema, type, alias, *node.children[i], out, aliasCounter);
            }
            out.sql += ")";
            return;
        case Kind::comparison: compileStep(schema, type, alias, node, 0, out, aliasCounter); return;
    }
}

}  // namespace zelk::platform::detail
