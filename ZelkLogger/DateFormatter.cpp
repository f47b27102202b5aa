/*
 * Turns a time point into text in two stages. The constructor parses the pattern once into tokens,
 * either literal text or a field letter with its repeat count, and string() walks those tokens,
 * filling each field from the broken-down local time. The broken-down time is kept between calls
 * and refreshed when the whole second changes, so a const call still writes to shared members.
 */
#include "ZelkLogger/DateFormatter.h"

namespace zelk::logger {

namespace {

bool isPatternLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Digits come out lowest first into a buffer and are copied back reversed. The sign is not counted
// in the width: 7 with width 3 gives "007", -5 with width 2 gives "-05". A value longer than the
// width is written in full.
void appendPadded(std::string& out, long value, int width) {
    if (value < 0) {
        out += '-';
        value = -value;
    }
    char digits[24];
    int length = 0;
    // Runs at least once, so that zero still yields a digit.
    do {
        digits[length++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    for (int i = length; i < width; ++i) out += '0';
    while (length > 0) out += digits[--length];
}

}  // namespace

DateFormatter::DateFormatter(std::string dateFormat) : dateFormat_(std::move(dateFormat)) {
    const std::string& f = dateFormat_;
    std::string literal;
    auto flushLiteral = [&] {
        if (!literal.empty()) tokens_.push_back({0, 0, std::move(literal)});
        // A moved-from string has unspecified content, so it is emptied before more text is
        // gathered.
        literal.clear();
    };
    for (std::size_t i = 0; i < f.size();) {
        const char c = f[i];
        if (c == '\'') {
            if (i + 1 < f.size() && f[i + 1] == '\'') {
                literal += '\'';
                i += 2;
                continue;
            }
            // Quoted text up to the closing quote; '' inside stands for one quote.
            for (++i; i < f.size(); ++i) {
                if (f[i] == '\'') {
                    if (i + 1 < f.size() && f[i + 1] == '\'') {
                        literal += '\'';
                        ++i;
                        continue;
                    }
                    // Steps past the closing quote. Without one, the rest of the pattern has been
                    // taken as literal text.
                    ++i;
                    break;
                }
                literal += f[i];
            }
            continue;
        }
        if (!isPatternLetter(c)) {
            literal += c;
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < f.size() && f[end] == c) ++end;
        const int count = static_cast<int>(end - i);
        switch (c) {
            case 'y':
            case 'M':
            case 'd':
            case 'H':
            case 'm':
            case 's':
            case 'S':
            case 'Z':
                flushLiteral();
                tokens_.push_back({c, count, {}});
                break;
            // Letters without a meaning here join the pending literal, keeping their repeat count.
            default: literal.append(f, i, end - i); break;
        }
        i = end;
    }
    flushLiteral();
}

std::string DateFormatter::string(std::chrono::system_clock::time_point date) const {
    using namespace std::chrono;
    // Rounds down, not toward zero, so the fraction stays non-negative before 1970: -0.25 s
    // becomes second -1 with 750000000 ns.
    const auto second = floor<seconds>(date);
    const auto fraction = duration_cast<nanoseconds>(date - second).count();
    const std::int64_t epochSecond = second.time_since_epoch().count();
    if (epochSecond != cachedSecond_) {
        const std::time_t t = static_cast<std::time_t>(epochSecond);
        ::localtime_r(&t, &cachedTime_);
        cachedSecond_ = epochSecond;
    }
    const std::tm& tm = cachedTime_;

    std::string out;
    out.reserve(dateFormat_.size() + 8);
    for (const auto& token : tokens_) {
        switch (token.field) {
            case 0: out += token.literal; break;
            case 'y': {
                const long year = tm.tm_year + 1900L;
                if (token.count == 2) {
                    appendPadded(out, year % 100, 2);
                } else {
                    appendPadded(out, year, token.count);
                }
                break;
            }
            case 'M': appendPadded(out, tm.tm_mon + 1, token.count); break;
            case 'd': appendPadded(out, tm.tm_mday, token.count); break;
            case 'H': appendPadded(out, tm.tm_hour, token.count); break;
            case 'm': appendPadded(out, tm.tm_min, token.count); break;
            case 's': appendPadded(out, tm.tm_sec, token.count); break;
            case 'S': {
                const int digits = token.count > 9 ? 9 : token.count;
                long value = static_cast<long>(fraction);
                // Drops the low digits without rounding: for "SSS", 123456789 is divided six times
                // and gives 123.
                for (int i = digits; i < 9; ++i) value /= 10;
                appendPadded(out, value, digits);
                for (int i = digits; i < token.count; ++i) out += '0';
                break;
            }
            case 'Z': {
                // Seconds east of UTC. With the sign taken off first, -12600 gives "-0330", or
                // "-03:30" from five letters on.
                long offset = tm.tm_gmtoff;
                out += offset < 0 ? '-' : '+';
                if (offset < 0) offset = -offset;
                appendPadded(out, offset / 3600, 2);
                if (token.count >= 5) out += ':';
                appendPadded(out, (offset % 3600) / 60, 2);
                break;
            }
            default: break;
        }
    }
    return out;
}

}  // namespace zelk::logger
