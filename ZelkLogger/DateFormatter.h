#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace zelk::logger {

/// Formats dates with a date pattern in the process's local time zone, with the
/// Gregorian calendar and ASCII digits (the "en_US_POSIX" locale). Pattern letters:
/// y (yy: two digits), M, d, H, m, s (padded to the letter count), S (fraction of
/// the second, one digit per letter), Z..ZZZ ("+0100") and ZZZZZ ("+01:00");
/// text between single quotes is literal ('' is a quote); other characters are copied.
/// Not for use by several threads at once (it remembers the last second it broke down).
class DateFormatter {
public:
    explicit DateFormatter(std::string dateFormat);

    const std::string& dateFormat() const { return dateFormat_; }
    const std::string& locale() const { return locale_; }

    std::string string(std::chrono::system_clock::time_point date) const;

private:
    struct Token {
        char field = 0;  // 0 for literal text
        int count = 0;
        std::string literal;
    };

    std::string dateFormat_;
    std::string locale_ = "en_US_POSIX";
    std::vector<Token> tokens_;
    mutable std::int64_t cachedSecond_ = INT64_MIN;
    mutable std::tm cachedTime_{};
};

}  // namespace zelk::logger
