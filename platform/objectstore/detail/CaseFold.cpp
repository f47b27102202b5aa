/*
 * Folds UTF-8 text so that strings differing in case alone compare equal, and offers this to SQL
 * queries as a function on each connection it is registered on. The SQL callback passes its
 * argument's bytes to the folding loop and hands the result back to SQLite.
 */
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <string>

#include "platform/objectstore/detail/CaseFold.h"

namespace zelk::platform::detail {

std::string caseFold(const unsigned char* text, int length) {
    std::string folded;
    // A first guess: a folded code point may need more or fewer bytes.
    folded.reserve(static_cast<std::size_t>(length));
    int i = 0;
    while (i < length) {
        const int start = i;
        UChar32 c;
        U8_NEXT(text, i, length, c);
        // Moves `i` past at least one byte even for a malformed sequence, so the loop ends.
        if (c < 0) {
            // Not UTF-8: keep the bytes as they are.
            folded.append(reinterpret_cast<const char*>(text + start), static_cast<std::size_t>(i - start));
            continue;
        }
        const UChar32 f = u_foldCase(c, U_FOLD_CASE_DEFAULT);
        uint8_t buffer[U8_MAX_LENGTH];
        int written = 0;
        U8_APPEND_UNSAFE(buffer, written, f);
        folded.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(written));
    }
    return folded;
}

namespace {

void caseFoldFunction(sqlite3_context* context, int, sqlite3_value** arguments) {
    if (sqlite3_value_type(arguments[0]) == SQLITE_NULL) {
        sqlite3_result_null(context);
        return;
    }
    // Text first, then the size: a number is converted to text here, so 42 counts 2 bytes.
    const unsigned char* text = sqlite3_value_text(arguments[0]);
    const int length = sqlite3_value_bytes(arguments[0]);
    std::string folded = caseFold(text, length);
    // SQLITE_TRANSIENT makes SQLite copy the text, as `folded` dies on return.
    sqlite3_result_text(context, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
}

}  // namespace

int registerCaseFold(sqlite3* db) {
    return sqlite3_create_function_v2(db, "zelk_casefold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                      caseFoldFunction, nullptr, nullptr, nullptr);
}

}  // namespace zelk::platform::detail
