#pragma once

#include <memory>
#include <optional>

#include "ZelkLogger/ZelkDDLogMessage.h"
#include "ZelkLogger/ZelkLogFileManager.h"
#include "platform/logging/FileLogger.h"
#include "platform/logging/Log.h"

namespace zelk::logger {

/// What a `Logger` needs of its log object and file logger.
class ZelkDDLogProxyProtocol {
public:
    using Ptr = std::shared_ptr<ZelkDDLogProxyProtocol>;
    virtual ~ZelkDDLogProxyProtocol() noexcept = default;

    /// Hands the message over for writing: asynchronously (returns at once) or
    /// synchronously (returns once it is written).
    virtual void log(bool asynchronous, std::shared_ptr<const ZelkDDLogMessage> message) = 0;
    /// The file being written; picked or created now when none is open. None when
    /// the file logger is gone.
    virtual std::optional<platform::LogFileInfo> currentLogFileInfo() = 0;
    /// Waits until every message handed over so far is written.
    virtual void flush() = 0;
};

/// A private log object with exactly one file logger (level all) over the given
/// manager, formatting with options 15 and "yyyy-MM-dd HH:mm:ss.SSS Z".
class ZelkDDLogProxy final : public ZelkDDLogProxyProtocol {
public:
    explicit ZelkDDLogProxy(std::shared_ptr<ZelkLogFileManager> logFileManager);

    const platform::Log::Ptr& fileDDLog() const { return fileDDLog_; }
    /// Kept alive by the log object for the proxy's whole life.
    const std::weak_ptr<platform::FileLogger>& fileLogger() const { return fileLogger_; }

    void log(bool asynchronous, std::shared_ptr<const ZelkDDLogMessage> message) override;
    std::optional<platform::LogFileInfo> currentLogFileInfo() override;
    void flush() override;

private:
    platform::Log::Ptr fileDDLog_;
    std::weak_ptr<platform::FileLogger> fileLogger_;
};

}  // namespace zelk::logger
