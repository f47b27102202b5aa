#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/bundle/Bundle.h"
#include "platform/logging/LogMessage.h"

namespace zelk::logger {

/// A message of a `Logger`: the base message with the bundle of the logger that made it.
/// Its level follows from the flag, its file is always empty.
class ZelkDDLogMessage final : public platform::LogMessage {
public:
    ZelkDDLogMessage(std::string message, platform::LogFlag flag, std::int64_t context, std::string function,
                     std::size_t line, std::optional<platform::LogTag> tag,
                     std::optional<std::chrono::system_clock::time_point> timestamp, platform::Bundle::Ptr bundle);

    const platform::Bundle::Ptr& bundle() const { return bundle_; }

    /// The level a message of this flag carries: error 1, warning 3, info 7,
    /// debug 15, verbose 31; any other flag gives all.
    static platform::LogLevel levelFor(platform::LogFlag flag);

    /// The same object, or equal tag, text, flag, level, context, file, function,
    /// line, timestamp, bundle, thread id, thread name and queue label.
    bool operator==(const ZelkDDLogMessage& other) const;

private:
    platform::Bundle::Ptr bundle_;
};

}  // namespace zelk::logger
