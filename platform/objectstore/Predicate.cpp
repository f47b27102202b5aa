/*
 * Turns a query text such as age >= %@ AND name BEGINSWITH 'A', with its arguments, into a tree of
 * PredicateNode, and turns such trees back into text. Predicate::format runs a Parser that splits
 * the whole text into tokens and then descends through one method per precedence level, using up
 * arguments from left to right as it meets placeholders. andPredicate, orPredicate and the
 * constant predicates build nodes directly. predicateFormat walks a tree through render, which
 * leaves the values to describe. A text that does not parse ends in an ObjectStoreError with
 * invalidPredicate; names and value types are not checked here against a schema.
 */
#include "platform/objectstore/Predicate.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/objectstore/ObjectStoreError.h"
#include "platform/objectstore/detail/Internal.h"

namespace zelk::platform {

using detail::PredicateNode;
using NodePtr = std::shared_ptr<const PredicateNode>;

namespace {

// Never returns, so parseValue can end in this call without a return of its own. The message
// quotes the format with its placeholders, not the arguments put in for them.
[[noreturn]] void syntaxError(const std::string& format, const std::string& detail) {
    throw ObjectStoreError(ObjectStoreErrorCode::invalidPredicate, detail + " in \"" + format + "\"");
}

// The kind keeps a quoted 'AND' (text) apart from the keyword AND (word). Quotes and escapes are
// already removed from a text token, while a modifier stays attached, as in CONTAINS[c].
struct Token {
    enum class Kind { word, op, text, number, placeholder, open, close, end } kind = Kind::end;
    std::string text;
};

// Recursive descent with one token of lookahead. parseOr calls parseAnd, which calls parseNot, so
// NOT binds tighter than AND, and AND tighter than OR; a parenthesis starts again at parseOr. One
// instance serves one parse() call, because position_ and nextArgument_ only move forward.
class Parser {
public:
    Parser(const std::string& format, std::vector<Value> arguments)
        : format_(format), arguments_(std::move(arguments)) {
        // Runs over the whole text before any parsing, so a bad character near the end is reported
        // ahead of a grammar error near the start.
        tokenize();
    }

    NodePtr parse() {
        NodePtr node = parseOr();
        // parseOr stops at the first token it cannot use. Without this check, a == 1 b would be
        // accepted with the b ignored.
        if (peek().kind != Token::Kind::end) syntaxError(format_, "unexpected '" + peek().text + "'");
        // Catches surplus arguments; parseValue catches missing ones. Together they make the two
        // counts match exactly.
        if (nextArgument_ != arguments_.size()) syntaxError(format_, "more arguments than placeholders");
        return node;
    }

private:
    void tokenize() {
        std::size_t i = 0;
        const std::string& s = format_;
        while (i < s.size()) {
            const char c = s[i];
            if (std::isspace(static_cast<unsigned char>(c))) {
                ++i;
            } else if (c == '(') {
                tokens_.push_back({Token::Kind::open, "("});
                ++i;
            } else if (c == ')') {
                tokens_.push_back({Token::Kind::close, ")"});
                ++i;
            } else if (c == '%') {
                // The letter is checked here but has no later effect: parseValue takes the next
                // argument whatever its type, so %d and %@ act alike.
                if (i + 1 < s.size() && (s[i + 1] == '@' || s[i + 1] == 'd' || s[i + 1] == 'i' || s[i + 1] == 'f')) {
                    tokens_.push_back({Token::Kind::placeholder, s.substr(i, 2)});
                    i += 2;
                } else {
                    syntaxError(format_, "unknown placeholder");
                }
            } else if (c == '\'' || c == '"') {
                std::string text;
                std::size_t j = i + 1;
                for (; j < s.size() && s[j] != c; ++j) {
                    // A backslash makes the next character literal, so 'it\'s' gives it's, and \n
                    // gives a plain n. Skipping it here also keeps an escaped quote from ending
                    // the loop.
                    if (s[j] == '\\' && j + 1 < s.size()) ++j;
                    text += s[j];
                }
                if (j >= s.size()) syntaxError(format_, "unterminated text");
                tokens_.push_back({Token::Kind::text, text});
                i = j + 1;
            } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                       (c == '-' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
                // A minus gets here only with a digit right after it. Digits and dots follow,
                // without an exponent: -1.5 is one token, while a minus followed by a space is an
                // unexpected character.
                std::size_t j = i + 1;
                while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '.')) ++j;
                tokens_.push_back({Token::Kind::number, s.substr(i, j - i)});
                i = j;
            } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '@') {
                // Dots stay inside the word, so a key path such as owner.name is one token that
                // parseComparison splits later.
                std::size_t j = i + 1;
                while (j < s.size() &&
                       (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_' || s[j] == '.' || s[j] == '@')) {
                    ++j;
                }
                std::string word = s.substr(i, j - i);
                // Operator modifiers such as CONTAINS[c].
                if (j < s.size() && s[j] == '[') {
                    // The bracket must touch the word: in CONTAINS [c] the bracket would start a
                    // token of its own and be refused. What stands between the brackets is judged
                    // in parseComparison.
                    const std::size_t close = s.find(']', j);
                    if (close == std::string::npos) syntaxError(format_, "unterminated modifier");
                    word += s.substr(j, close - j + 1);
                    j = close + 1;
                }
                tokens_.push_back({Token::Kind::word, word});
                i = j;
            } else {
                // The first match wins, so the two-character operators must come before their
                // one-character beginnings. With < listed first, <= would be split into < and =.
                static const char* operators[] = {"==", "!=", "<>", "<=", ">=", "&&", "||", "=", "<", ">", "!"};
                bool matched = false;
                for (const char* op : operators) {
                    const std::string text = op;
                    if (s.compare(i, text.size(), text) == 0) {
                        std::string opText = text;
                        std::size_t j = i + text.size();
                        if (j < s.size() && s[j] == '[') {
                            const std::size_t close = s.find(']', j);
                            if (close == std::string::npos) syntaxError(format_, "unterminated modifier");
                            opText += s.substr(j, close - j + 1);
                            j = close + 1;
                        }
                        tokens_.push_back({Token::Kind::op, opText});
                        i = j;
                        matched = true;
                        break;
                    }
                }
                if (!matched) syntaxError(format_, std::string("unexpected character '") + c + "'");
            }
        }
        // The end mark means tokens_ is never empty and peek() always has an element. Its text is
        // what error messages show when the input stops too early.
        tokens_.push_back({Token::Kind::end, "end of text"});
    }

    const Token& peek() const { return tokens_[position_]; }
    // Stays on the end mark instead of moving past it, so repeated calls at the end of the text
    // remain in range.
    Token take() { return tokens_[position_ == tokens_.size() - 1 ? position_ : position_++]; }

    static std::string upper(std::string text) {
        // The cast matters because std::toupper is undefined for negative values other than EOF,
        // which a plain char can hold for non-ASCII bytes.
        for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    }
    // Keywords match in any letter case, but the word passed in must itself be upper case.
    bool isWord(const char* word) const { return peek().kind == Token::Kind::word && upper(peek().text) == word; }
    bool isOp(const char* op) const { return peek().kind == Token::Kind::op && peek().text == op; }

    // Operands of one level go into one flat node: a OR b OR c gives a disjunction with three
    // children, and a OR b AND c gives two, the second being a conjunction.
    NodePtr parseOr() {
        std::vector<NodePtr> children{parseAnd()};
        while (isWord("OR") || isOp("||")) {
            take();
            children.push_back(parseAnd());
        }
        // A single operand is handed up unwrapped, so a lone comparison passes through all levels
        // without extra nodes.
        if (children.size() == 1) return children.front();
        auto node = std::make_shared<PredicateNode>();
        node->kind = PredicateNode::Kind::disjunction;
        node->children = std::move(children);
        return node;
    }

    NodePtr parseAnd() {
        std::vector<NodePtr> children{parseNot()};
        while (isWord("AND") || isOp("&&")) {
            take();
            children.push_back(parseNot());
        }
        if (children.size() == 1) return children.front();
        auto node = std::make_shared<PredicateNode>();
        node->kind = PredicateNode::Kind::conjunction;
        node->children = std::move(children);
        return node;
    }

    NodePtr parseNot() {
        if (isWord("NOT") || isOp("!")) {
            take();
            auto node = std::make_shared<PredicateNode>();
            node->kind = PredicateNode::Kind::negation;
            // Calls itself rather than parseNot's next level, which allows NOT NOT a == 1. In NOT
            // a == 1 AND b == 2 the negation covers only the first comparison.
            node->children = {parseNot()};
            return node;
        }
        return parsePrimary();
    }

    NodePtr parsePrimary() {
        if (peek().kind == Token::Kind::open) {
            take();
            NodePtr inner = parseOr();
            if (peek().kind != Token::Kind::close) syntaxError(format_, "missing ')'");
            take();
            return inner;
        }
        if (isWord("TRUEPREDICATE") || isWord("FALSEPREDICATE")) {
            auto node = std::make_shared<PredicateNode>();
            // kind keeps its default here, as in truePredicate and falsePredicate; all three
            // depend on that default being the constant kind.
            node->constant = upper(take().text) == "TRUEPREDICATE";
            return node;
        }
        return parseComparison();
    }

    // Reads an optional ANY or SOME, a key path, an operator and a value, in that order. The path
    // must be on the left, so 5 == age is refused.
    NodePtr parseComparison() {
        auto node = std::make_shared<PredicateNode>();
        node->kind = PredicateNode::Kind::comparison;
        if (isWord("ANY") || isWord("SOME")) {
            take();
            node->any = true;
        }
        if (peek().kind != Token::Kind::word) syntaxError(format_, "expected a key path, found '" + peek().text + "'");
        std::string path = take().text;
        std::size_t start = 0;
        while (true) {
            const std::size_t dot = path.find('.', start);
            std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            // Refuses paths such as a..b or a trailing dot, so no stored step is an empty name.
            if (part.empty()) syntaxError(format_, "empty key path step");
            node->keyPath.push_back(part);
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        // SELF.name becomes name. A path of SELF alone is kept, since removing it would leave no
        // step at all.
        if (node->keyPath.size() > 1 && upper(node->keyPath.front()) == "SELF")
            node->keyPath.erase(node->keyPath.begin());

        Token opToken = take();
        // Words are allowed because CONTAINS and BEGINSWITH are word tokens; other words and
        // operators such as && are refused further down.
        if (opToken.kind != Token::Kind::op && opToken.kind != Token::Kind::word) {
            syntaxError(format_, "expected an operator, found '" + opToken.text + "'");
        }
        std::string op = opToken.text;
        // For CONTAINS[c] the bracket is at 8, giving the operator CONTAINS and the modifier [c].
        // Only this exact lower-case form passes; [cd] is refused. It is accepted after symbols
        // too, as in ==[c].
        const std::size_t bracket = op.find('[');
        if (bracket != std::string::npos) {
            const std::string modifier = op.substr(bracket);
            op = op.substr(0, bracket);
            if (modifier == "[c]") {
                node->caseInsensitive = true;
            } else {
                syntaxError(format_, "unsupported modifier " + modifier);
            }
        }
        op = upper(op);
        using Op = PredicateNode::Operator;
        if (op == "==" || op == "=") node->op = Op::equal;
        else if (op == "!=" || op == "<>") node->op = Op::notEqual;
        else if (op == "<") node->op = Op::less;
        else if (op == "<=") node->op = Op::lessOrEqual;
        else if (op == ">") node->op = Op::greater;
        else if (op == ">=") node->op = Op::greaterOrEqual;
        else if (op == "CONTAINS") node->op = Op::contains;
        else if (op == "BEGINSWITH") node->op = Op::beginsWith;
        else syntaxError(format_, "unsupported operator '" + opToken.text + "'");

        node->value = parseValue();
        return node;
    }

    // Accepts placeholders and literals only, so a comparison of two key paths such as a == b
    // fails here.
    Value parseValue() {
        Token token = take();
        switch (token.kind) {
            case Token::Kind::placeholder:
                if (nextArgument_ >= arguments_.size()) syntaxError(format_, "more placeholders than arguments");
                // Arguments are bound by position: the first placeholder in the text gets
                // arguments_[0].
                return arguments_[nextArgument_++];
            case Token::Kind::text: return token.text;
            case Token::Kind::number:
                // The dot decides the type: 3 becomes an int64 and 3.0 a double.
                if (token.text.find('.') != std::string::npos) return std::strtod(token.text.c_str(), nullptr);
                return static_cast<std::int64_t>(std::strtoll(token.text.c_str(), nullptr, 10));
            case Token::Kind::word: {
                const std::string word = upper(token.text);
                if (word == "NIL" || word == "NULL") return std::monostate{};
                if (word == "TRUE" || word == "YES") return true;
                if (word == "FALSE" || word == "NO") return false;
                break;
            }
            default: break;
        }
        syntaxError(format_, "expected a value, found '" + token.text + "'");
    }

    // A reference, not a copy: the caller's string must outlive the parser. Predicate::format
    // meets this by using the parser within one expression.
    const std::string& format_;
    std::vector<Value> arguments_;
    std::vector<Token> tokens_;
    std::size_t position_ = 0;
    std::size_t nextArgument_ = 0;
};

// Gives one spelling per operator, so a predicate written with = or <> is rendered with == or !=.
const char* operatorText(PredicateNode::Operator op) {
    using Op = PredicateNode::Operator;
    switch (op) {
        case Op::equal: return "==";
        case Op::notEqual: return "!=";
        case Op::less: return "<";
        case Op::lessOrEqual: return "<=";
        case Op::greater: return ">";
        case Op::greaterOrEqual: return ">=";
        case Op::contains: return "CONTAINS";
        case Op::beginsWith: return "BEGINSWITH";
    }
    return "?";
}

// Appends the text of a node to out. nested is true for a child of another node and decides
// whether a conjunction or disjunction needs parentheses.
void render(const PredicateNode& node, std::string& out, bool nested) {
    using Kind = PredicateNode::Kind;
    switch (node.kind) {
        case Kind::constant: out += node.constant ? "TRUEPREDICATE" : "FALSEPREDICATE"; return;
        case Kind::negation:
            out += "NOT ";
            render(*node.children.front(), out, true);
            return;
        case Kind::conjunction:
        case Kind::disjunction: {
            // Joining nothing follows the usual logic: an empty AND is true, an empty OR is false.
            // andPredicate and orPredicate can build such nodes from an empty list; the parser
            // cannot.
            if (node.children.empty()) {
                out += node.kind == Kind::conjunction ? "TRUEPREDICATE" : "FALSEPREDICATE";
                return;
            }
            // Parentheses keep the grouping: an OR of a and (b AND c) renders as a OR (b AND c).
            // The outermost node gets none, and a node with one child adds nothing of its own.
            if (nested && node.children.size() > 1) out += "(";
            for (std::size_t i = 0; i < node.children.size(); ++i) {
                if (i) out += node.kind == Kind::conjunction ? " AND " : " OR ";
                render(*node.children[i], out, true);
            }
            if (nested && node.children.size() > 1) out += ")";
            return;
        }
        case Kind::comparison:
            if (node.any) out += "ANY ";
            for (std::size_t i = 0; i < node.keyPath.size(); ++i) {
                if (i) out += ".";
                out += node.keyPath[i];
            }
            out += " ";
            out += operatorText(node.op);
            if (node.caseInsensitive) out += "[c]";
            out += " ";
            out += describe(node.value);
            return;
    }
}

}  // namespace

// Text, booleans, integers and nil come out in a form that parseValue reads. Bytes and timestamps
// come out in a display form that it refuses.
std::string describe(const Value& value) {
    struct Visitor {
        std::string operator()(std::monostate) const { return "nil"; }
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(std::int64_t i) const { return std::to_string(i); }
        std::string operator()(double d) const {
            char buffer[64];
            // 17 significant digits are enough to tell any two doubles apart, so 0.1 shows as
            // 0.10000000000000001. A whole number loses its point: 2.0 shows as 2.
            std::snprintf(buffer, sizeof buffer, "%.17g", d);
            return buffer;
        }
        std::string operator()(const std::string& s) const {
            std::string quoted = "\"";
            for (char c : s) {
                // Escapes exactly the two characters that the tokenizer would otherwise misread
                // between double quotes, so the text survives being parsed again.
                if (c == '"' || c == '\\') quoted += '\\';
                quoted += c;
            }
            return quoted + "\"";
        }
        std::string operator()(const Bytes& bytes) const {
            // Gives the size and not the contents: three bytes show as <3 bytes>.
            std::string text = std::to_string(bytes.size());
            text.insert(0, 1, '<');
            return text.append(" bytes>");
        }
        std::string operator()(Timestamp t) const {
            return "date(" +
                   std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()) +
                   "ns)";
        }
    };
    return std::visit(Visitor{}, value);
}

// The parser is a temporary that lives until the tree is built. The finished tree holds the
// argument values themselves, so predicateFormat shows them where the placeholders stood.
Predicate Predicate::format(const std::string& format, std::vector<Value> arguments) {
    return Predicate(Parser(format, std::move(arguments)).parse());
}

// Puts the existing nodes under a new one instead of rebuilding them. The given order is kept, and
// a conjunction among the inputs stays a child of its own rather than being merged.
Predicate Predicate::andPredicate(std::vector<Predicate> predicates) {
    auto node = std::make_shared<PredicateNode>();
    node->kind = PredicateNode::Kind::conjunction;
    for (auto& predicate : predicates) node->children.push_back(predicate.node_);
    return Predicate(node);
}

Predicate Predicate::orPredicate(std::vector<Predicate> predicates) {
    auto node = std::make_shared<PredicateNode>();
    node->kind = PredicateNode::Kind::disjunction;
    for (auto& predicate : predicates) node->children.push_back(predicate.node_);
    return Predicate(node);
}

Predicate Predicate::truePredicate() {
    auto node = std::make_shared<PredicateNode>();
    node->constant = true;
    return Predicate(node);
}

Predicate Predicate::falsePredicate() {
    auto node = std::make_shared<PredicateNode>();
    node->constant = false;
    return Predicate(node);
}

// Starts with nested false, so the whole text is not wrapped in parentheses.
std::string Predicate::predicateFormat() const {
    std::string out;
    render(*node_, out, false);
    return out;
}

}  // namespace zelk::platform
