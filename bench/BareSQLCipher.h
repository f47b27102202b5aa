#pragma once

// Bare SQLCipher for the floors of the store's benchmarks: a file opened with
// the key the store derives from its own, and prepared statements.

#ifndef SQLITE_HAS_CODEC
#define SQLITE_HAS_CODEC 1
#endif
#include <openssl/evp.h>
#include <sqlcipher/sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace zelk::bench {

/// SQLCipher's raw key for the store's key, as the store derives it.
inline std::string sqlcipherKey(const std::string& storeKey) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(storeKey.data(), storeKey.size(), digest, &length, EVP_sha256(), nullptr) != 1) std::abort();
    static const char* digits = "0123456789ABCDEF";
    std::string key = "x'";
    for (unsigned int i = 0; i < length; ++i) {
        key += digits[digest[i] >> 4];
        key += digits[digest[i] & 15];
    }
    return key + "'";
}

inline void check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

/// The file at `path`, made when missing, keyed as the store keys it, in WAL mode.
inline sqlite3* openKeyed(const std::filesystem::path& path, const std::string& storeKey) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        sqlite3_close_v2(db);
        throw std::runtime_error("cannot open " + path.string());
    }
    const std::string key = sqlcipherKey(storeKey);
    if (sqlite3_key_v2(db, "main", key.data(), static_cast<int>(key.size())) != SQLITE_OK ||
        sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK) {
        const std::string error = sqlite3_errmsg(db);
        sqlite3_close_v2(db);
        throw std::runtime_error("cannot key " + path.string() + ": " + error);
    }
    return db;
}

/// A prepared statement, bound and run again and again.
struct Statement {
    Statement(sqlite3* database, const char* sql) : db(database) {
        check(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), db);
    }
    ~Statement() { sqlite3_finalize(s); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int i, std::int64_t v) {
        sqlite3_bind_int64(s, i, v);
        return *this;
    }
    Statement& bind(int i, double v) {
        sqlite3_bind_double(s, i, v);
        return *this;
    }
    Statement& bind(int i, const std::string& v) {
        sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
        return *this;
    }
    Statement& bind(int i, const std::optional<std::string>& v) {
        if (v) return bind(i, *v);
        sqlite3_bind_null(s, i);
        return *this;
    }
    /// Runs a write; answers the row it inserted.
    std::int64_t run() {
        check(sqlite3_step(s), db);
        sqlite3_reset(s);
        return sqlite3_last_insert_rowid(db);
    }
    /// Steps a query: true while it has a row.
    bool next() {
        const int rc = sqlite3_step(s);
        check(rc, db);
        return rc == SQLITE_ROW;
    }
    /// Makes a query ready to run again.
    void reset() { sqlite3_reset(s); }

    std::int64_t integer(int column) const { return sqlite3_column_int64(s, column); }
    double real(int column) const { return sqlite3_column_double(s, column); }
    std::string text(int column) const {
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
        return bytes ? std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(s, column))) : std::string();
    }
    std::optional<std::string> optionalText(int column) const {
        if (sqlite3_column_type(s, column) == SQLITE_NULL) return std::nullopt;
        return text(column);
    }

    sqlite3* db;
    sqlite3_stmt* s = nullptr;
};

}  // namespace zelk::bench
