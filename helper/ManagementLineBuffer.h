#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelk::helper {

/// Collects the bytes that the management interface sends, across reads, and
/// hands out whole lines: a line split between two reads, or a character
/// split between two reads, waits for the rest.
///
/// Lines end at LF, CR, CR LF, U+2028 or U+2029. A line that is not valid
/// UTF-8 is dropped. The interface's password prompt, which ends in no line
/// end, is handed out on its own as soon as it is complete.
class ManagementLineBuffer {
public:
    static constexpr std::string_view passwordPrompt = "ENTER PASSWORD:";

    struct Item {
        enum class Kind { line, passwordPrompt };
        Kind kind;
        std::string text;

        bool operator==(const Item&) const = default;
    };

    /// Adds bytes; returns the items they complete, in order.
    std::vector<Item> append(std::string_view bytes);

    /// Bytes of an unfinished line.
    const std::string& pending() const { return pending_; }

private:
    std::string pending_;
    bool lastWasCarriageReturn_ = false;
};

}  // namespace zelk::helper
