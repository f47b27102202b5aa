#pragma once

#include <sqlcipher/sqlite3.h>

#include <string>

namespace zelk::platform::detail {

/// Unicode simple case folding of UTF-8 text, code point by code point; bytes
/// that are not UTF-8 are kept. "Zürich" and "ZÜRICH" both fold to "zürich".
std::string caseFold(const unsigned char* text, int length);

/// Registers `zelk_casefold(text)` on a connection.
int registerCaseFold(sqlite3* db);

}  // namespace zelk::platform::detail
