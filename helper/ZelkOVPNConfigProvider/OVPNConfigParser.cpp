/*
 * Reads OpenVPN configuration text into a list of directives and writes such a list back in one
 * uniform form. parse() cuts the text into numbered lines, and parseLines() turns each into
 * tokens, or, where a tag opens a block, takes the lines up to the closing tag as inline content
 * or as the directives of a connection block. Input that is ambiguous or that OpenVPN would read
 * differently is refused with a ParseError naming the line. canonicalText() goes the other way
 * through writeDirectives() and gives nullopt for a list that cannot be written so that it reads
 * back the same.
 */
#include "helper/ZelkOVPNConfigProvider/OVPNConfigParser.h"

#include <algorithm>

namespace zelk::helper {

namespace {

using Directive = OVPNConfigParser::Directive;
using ParseError = OVPNConfigParser::ParseError;

// The text is a view into the caller's configuration, so a Line must not outlive it; directives
// hold copies.
struct Line {
    std::string_view text;
    std::size_t number;  // from 1
};

// isspace() in the C locale, which is what separates OpenVPN's tokens.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// True for empty text too, which closingLine() needs when nothing follows a closing tag.
bool isBlank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return isBlank(c); });
}

std::string_view withoutLeadingBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    return text;
}

[[noreturn]] void refuse(const Line& line, const std::string& why) {
    throw ParseError("line " + std::to_string(line.number) + ": " + why);
}

std::string closingTag(std::string_view tag) { return "</" + std::string(tag) + ">"; }

// What a backslash at `i` stands for. OpenVPN takes only these three escapes
// and drops a line with any other after a warning.
char escapedCharacter(const Line& line, std::size_t i) {
    // A backslash that ends the line has no next character and is refused as well. The caller must
    // step over the character returned here.
    if (i + 1 < line.text.size()) {
        const char next = line.text[i + 1];
        if (next == '\\' || next == '"' || next == ' ') return next;
    }
    refuse(line, "a backslash before something other than a backslash, a double quote or a blank");
}

std::vector<std::string> tokens(const Line& line) {
    const std::string_view text = line.text;
    std::vector<std::string> result;
    std::size_t i = 0;
    for (;;) {
        while (i < text.size() && isBlank(text[i])) ++i;
        // Comment signs count only where a token would start, so a#b stays one parameter.
        if (i == text.size() || text[i] == '#' || text[i] == ';') break;
        std::string token;
        const char first = text[i];
        if (first == '"' || first == '\'') {
            for (++i;; ++i) {
                if (i == text.size()) refuse(line, "a quoted parameter without its closing quote");
                if (text[i] == first) break;
                // Escapes work inside double quotes only; between single quotes a backslash is an
                // ordinary character.
                if (first == '"' && text[i] == '\\') {
                    token += escapedCharacter(line, i);
                    // Together with the loop's own step this passes both characters, so an escaped
                    // quote does not end the token.
                    ++i;
                } else {
                    token += text[i];
                }
            }
            // Moves past the closing quote. An empty pair of quotes still yields a parameter, an
            // empty one.
            ++i;
            // OpenVPN ends a token at its closing quote and starts the next one there.
            if (i < text.size() && !isBlank(text[i])) refuse(line, "text right after a closing quote");
        } else {
            // OpenVPN drops an escaped blank at the start of a token.
            if (first == '\\') refuse(line, "a backslash at the start of a parameter");
            // A quote inside an unquoted token is an ordinary character.
            for (; i < text.size() && !isBlank(text[i]); ++i) {
                if (text[i] == '\\') {
                    token += escapedCharacter(line, i);
                    ++i;
                } else {
                    token += text[i];
                }
            }
        }
        result.push_back(std::move(token));
    }
    if (result.size() > OVPNConfigParser::maxTokens) refuse(line, "more parameters than OpenVPN reads");
    // A first token --dev becomes dev, so both spellings give the same directive name. A bare --
    // has only two characters and stays.
    if (!result.empty() && result.front().size() > 2 && result.front().starts_with("--")) {
        result.front().erase(0, 2);
    }
    return result;
}

bool isTagName(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// The tag of a line that opens a block; none for a directive line.
std::optional<std::string> openingTag(const std::vector<std::string>& tokens, const Line& line) {
    // The tokens must not be empty; parseLines() skips such lines before it calls this.
    const std::string& first = tokens.front();
    if (!first.starts_with('<')) return std::nullopt;
    // The checks run in this order so that size() - 2 cannot wrap: a token that both starts and
    // ends with its bracket has at least two characters. A stray closing tag is refused here too,
    // as its slash is not part of a plain name.
    if (tokens.size() != 1 || !first.ends_with('>') ||
        !isTagName(std::string_view(first).substr(1, first.size() - 2))) {
        refuse(line, "a tag that is not alone on its line or not a plain block name");
    }
    return first.substr(1, first.size() - 2);
}

// Index of the line that closes the block opened at `open`. OpenVPN ends a
// block at the first line that begins, after blanks, with the closing tag.
std::size_t closingLine(const std::vector<Line>& lines, std::size_t open, std::size_t end, const std::string& tag) {
    const std::string closing = closingTag(tag);
    // Works on the raw lines, not on tokens, so comment signs and quotes inside a block have no
    // meaning here.
    for (std::size_t i = open + 1; i < end; ++i) {
        const std::string_view text = withoutLeadingBlanks(lines[i].text);
        if (text.starts_with(closing)) {
            if (!isBlank(text.substr(closing.size()))) refuse(lines[i], "text after a closing tag");
            return i;
        }
        // Such a line does not end the block by the rule above. It is refused instead of being
        // kept as content, and isReadableBlockContent() applies the same limit when writing.
        if (text.find(closing) != std::string_view::npos) refuse(lines[i], "a closing tag after other text");
    }
    refuse(lines[open], "a block without its closing tag");
}

// Handles the lines from begin up to but not including end. It calls itself for a connection block
// with blocksAllowed false, so the nesting stops at one level.
std::vector<Directive> parseLines(const std::vector<Line>& lines, std::size_t begin, std::size_t end,
                                  bool blocksAllowed) {
    std::vector<Directive> directives;
    for (std::size_t i = begin; i < end; ++i) {
        auto lineTokens = tokens(lines[i]);
        if (lineTokens.empty()) continue;
        const auto tag = openingTag(lineTokens, lines[i]);
        if (!tag) {
            // Written without brackets, the word would give a directive with the name of a
            // connection block but none of its contents.
            if (lineTokens.front() == OVPNConfigParser::connectionTag) {
                refuse(lines[i], "a connection directive outside a block");
            }
            directives.push_back({std::move(lineTokens), std::nullopt, {}});
            continue;
        }
        if (!blocksAllowed) refuse(lines[i], "a block inside a connection block");
        const std::size_t close = closingLine(lines, i, end, *tag);
        Directive directive{{*tag}, std::nullopt, {}};
        if (*tag == OVPNConfigParser::connectionTag) {
            directive.connectionDirectives = parseLines(lines, i + 1, close, false);
        } else {
            std::string content;
            // Content is kept as it stands, with a line feed after each line, also where the
            // block's lines are not valid directives. A block without lines gives an empty string,
            // which differs from the nullopt of a plain directive.
            for (std::size_t j = i + 1; j < close; ++j) (content += lines[j].text) += '\n';
            directive.inlineContent = std::move(content);
        }
        directives.push_back(std::move(directive));
        // Jumps to the closing tag; the loop's own step then goes on with the line after it.
        i = close;
    }
    return directives;
}

// Whether OpenVPN reads `content` back unchanged inside a `<tag>` block.
bool isReadableBlockContent(std::string_view tag, std::string_view content) {
    if (content.empty()) return true;
    // Without a line feed at the end the closing tag would land on the last content line. This
    // check also guarantees that the search below finds an end for each line.
    if (!content.ends_with('\n') || content.find('\0') != std::string_view::npos) return false;
    const std::string closing = closingTag(tag);
    std::size_t start = 0;
    while (start < content.size()) {
        const std::size_t end = content.find('\n', start);
        const std::string_view line = content.substr(start, end - start);
        if (line.size() > OVPNConfigParser::maxLineLength || line.find(closing) != std::string_view::npos) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

bool hasControlCharacter(std::string_view text) {
    // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be negative
    // there and count as control characters.
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; });
}

// Appends to out as it goes, so after false it may hold a part of the text and must be dropped.
bool writeDirectives(const std::vector<Directive>& directives, bool blocksAllowed, std::string& out) {
    for (const auto& directive : directives) {
        // The name is written without quotes, so it must be a plain one. A leading hyphen is
        // refused because tokens() removes a leading double hyphen when reading.
        if (directive.arguments.empty() || !isTagName(directive.name()) || directive.name().starts_with('-')) {
            return false;
        }
        const std::string& name = directive.name();
        if (directive.isConnectionBlock() || directive.inlineContent) {
            std::string content;
            if (directive.isConnectionBlock()) {
                if (directive.inlineContent || !writeDirectives(directive.connectionDirectives, false, content)) {
                    return false;
                }
            } else {
                if (!directive.connectionDirectives.empty()) return false;
                content = *directive.inlineContent;
            }
            // This is also where a block inside a connection block fails, since the inner call has
            // blocksAllowed false.
            if (!blocksAllowed || directive.arguments.size() != 1 || !isReadableBlockContent(name, content)) {
                return false;
            }
            out.append("<").append(name).append(">\n").append(content).append(closingTag(name)).append("\n");
        } else {
            if (directive.arguments.size() > OVPNConfigParser::maxTokens || !directive.connectionDirectives.empty()) {
                return false;
            }
            std::string line = name;
            for (std::size_t i = 1; i < directive.arguments.size(); ++i) {
                const std::string& argument = directive.arguments[i];
                // tokens() would accept a tab between quotes, so a list that parse() returned can
                // still be refused here.
                if (hasControlCharacter(argument)) return false;
                // Each argument is quoted, needed or not, which keeps blanks, comment signs and
                // empty arguments intact. The argument a"b\c is written as "a\"b\\c", and tokens()
                // reads it back unchanged.
                line += " \"";
                for (char c : argument) {
                    if (c == '\\' || c == '"') line += '\\';
                    line += c;
                }
                line += '"';
            }
            // Measured after quoting, because escapes add length: ten backslashes take twenty
            // characters. The line feed does not count, as in parse().
            if (line.size() > OVPNConfigParser::maxLineLength) return false;
            out += line + "\n";
        }
    }
    return true;
}

}  // namespace

std::vector<OVPNConfigParser::Directive> OVPNConfigParser::parse(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) throw ParseError("a NUL byte");
    // OpenVPN skips a byte order mark at the start of the file, and only there.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    // Lines end at line feeds only; a last line may have none.
    std::vector<Line> lines;
    for (std::size_t start = 0; start < text.size();) {
        // Without a further line feed find() gives npos, which min() turns into the end of the
        // text. Text that ends in a line feed gets no extra empty line.
        const std::size_t end = std::min(text.size(), text.find('\n', start));
        // Carriage returns stay in the line: tokens() treats them as blanks outside quotes, while
        // inline content keeps them.
        lines.push_back({text.substr(start, end - start), lines.size() + 1});
        if (lines.back().text.size() > maxLineLength) refuse(lines.back(), "a line too long");
        start = end + 1;
    }
    return parseLines(lines, 0, lines.size(), true);
}

std::optional<std::string> OVPNConfigParser::canonicalText(const std::vector<Directive>& directives) {
    std::string out;
    // The partly filled text is dropped on failure, so a caller gets the whole configuration or
    // nothing.
    if (!writeDirectives(directives, true, out)) return std::nullopt;
    return out;
}

}  // namespace zelk::helper
