/*
 * Splits a byte stream into lines and password prompts, keeping the unfinished rest for the next
 * call. The kept bytes start at a line start, and each call scans them again from there, so a
 * separator or prompt cut by a read is recognised once its last byte arrives. A carriage return at
 * the very end counts as a line end at once, and a flag makes the next call skip a line feed that
 * belongs to it.
 */
#include "helper/ManagementLineBuffer.h"

#include "helper/ZelkOVPNConfigProvider/Utf8Text.h"

namespace zelk::helper {

std::vector<ManagementLineBuffer::Item> ManagementLineBuffer::append(std::string_view bytes) {
    // A CR LF split between two reads is one line end.
    if (lastWasCarriageReturn_ && !bytes.empty()) {
        // After "ab\r" and then "\ncd\n" the items are "ab" and "cd"; without this an empty line
        // would come between them.
        if (pending_.empty() && bytes.front() == '\n') bytes.remove_prefix(1);
        lastWasCarriageReturn_ = false;
    }
    pending_.append(bytes);

    std::vector<Item> items;
    std::size_t lineStart = 0;
    std::size_t i = 0;
    const std::size_t size = pending_.size();
    while (i <= size) {
        // The prompt counts only at the start of a line; the same words further along stay part of
        // that line.
        if (i == lineStart && pending_.compare(lineStart, passwordPrompt.size(), passwordPrompt) == 0) {
            items.push_back({Item::Kind::passwordPrompt, std::string(passwordPrompt)});
            lineStart = i = lineStart + passwordPrompt.size();
            continue;
        }
        if (i == size) break;
        std::size_t terminator = 0;
        const char c = pending_[i];
        if (c == '\n') {
            terminator = 1;
        } else if (c == '\r') {
            if (i + 1 < size) {
                terminator = pending_[i + 1] == '\n' ? 2 : 1;
            } else {
                terminator = 1;
                lastWasCarriageReturn_ = true;
            }
        } else if (i + 3 <= size &&
                   (pending_.compare(i, 3, "\xE2\x80\xA8") == 0 || pending_.compare(i, 3, "\xE2\x80\xA9") == 0)) {
            terminator = 3;
        }
        if (terminator == 0) {
            ++i;
            continue;
        }
        std::string line = pending_.substr(lineStart, i - lineStart);
        if (text::isValidUtf8(line)) items.push_back({Item::Kind::line, std::move(line)});
        i += terminator;
        lineStart = i;
    }
    pending_.erase(0, lineStart);
    return items;
}

}  // namespace zelk::helper
