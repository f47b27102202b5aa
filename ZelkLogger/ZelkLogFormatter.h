#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ZelkLogger/DateFormatter.h"
#include "platform/bundle/Bundle.h"
#include "platform/logging/Log.h"

namespace zelk::logger {

/// The name a bundle goes by in file names and lines: its "CFBundleName", else
/// the last non-empty piece of its identifier split at ".", else none.
std::optional<std::string> displayName(const platform::Bundle::Ptr& bundle);

/// The calling thread's date formatter for the format, made on first use and kept
/// under "logFileDateFormatter.<format>" for the thread's lifetime.
const DateFormatter& cachedDateFormatter(const std::string& format);

/// Lays out one line: date, bundle tag, level, queue, file, line, function, ">" and
/// the text, each part present only when its option is set and it has something to show.
class ZelkLogFormatter final : public platform::LogFormatter {
public:
    /// Option set over one unsigned byte.
    struct Options {
        std::uint8_t rawValue = 0;

        static const Options date;
        static const Options bundle;
        static const Options level;
        static const Options threadName;
        static const Options fileName;
        static const Options lineNumber;
        static const Options functionName;

        constexpr Options() = default;
        constexpr explicit Options(std::uint8_t raw) : rawValue(raw) {}
        constexpr bool contains(Options member) const { return (rawValue & member.rawValue) == member.rawValue; }
        constexpr Options operator|(Options other) const {
            return Options(static_cast<std::uint8_t>(rawValue | other.rawValue));
        }
        constexpr bool operator==(const Options&) const = default;
    };

    ZelkLogFormatter(Options outputOptions, std::string dateFormat);

    Options outputOptions() const { return outputOptions_; }
    const std::string& dateFormat() const { return dateFormat_; }

    /// The line's text; never none.
    std::optional<std::string> formatLogMessage(const platform::LogMessage& message) override;

private:
    Options outputOptions_;
    std::string dateFormat_;
};

inline constexpr ZelkLogFormatter::Options ZelkLogFormatter::Options::date{1};
inline constexpr ZelkLogFormatter::Options ZelkLogFormatter::Options::bundle{2};
inline constexpr ZelkLogFormatter::Options ZelkLogFormatter::Options::level{4};
inline constexpr ZelkLogFormatter::Options ZelkLogFormatter::Options::threadName{8};
inline constexpr ZelkLogFormatter::Options ZelkLogFormatter::Options::fileName{16};
inline constexpr ZelkLogFormatter::Options ZelkLogFormatter::Options::lineNumber{32};
inline constexpr ZelkLogFormatter::Options ZelkLogFormatter::Options::functionName{64};

}  // namespace zelk::logger
