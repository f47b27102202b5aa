/*
 * Connects a private log object to one file logger, then forwards messages, flushes and queries
 * about the current file to them.
 */
#include "ZelkLogger/ZelkDDLogProxy.h"

#include "ZelkLogger/ZelkLogFormatter.h"

namespace zelk::logger {

ZelkDDLogProxy::ZelkDDLogProxy(std::shared_ptr<ZelkLogFileManager> logFileManager)
    : fileDDLog_(std::make_shared<platform::Log>()) {
    auto fileLogger = std::make_shared<platform::FileLogger>(std::move(logFileManager));
    fileLogger->setLogFormatter(
        std::make_shared<ZelkLogFormatter>(ZelkLogFormatter::Options::date | ZelkLogFormatter::Options::bundle |
                                               ZelkLogFormatter::Options::level | ZelkLogFormatter::Options::threadName,
                                           "yyyy-MM-dd HH:mm:ss.SSS Z"));
    // Must come before the next line, which moves the local pointer into the log object; after
    // that this weak pointer is the proxy's own way to the file logger.
    fileLogger_ = fileLogger;
    fileDDLog_->addLogger(std::move(fileLogger), platform::LogLevel::all);
}

void ZelkDDLogProxy::log(bool asynchronous, std::shared_ptr<const ZelkDDLogMessage> message) {
    fileDDLog_->log(asynchronous, std::move(message));
}

std::optional<platform::LogFileInfo> ZelkDDLogProxy::currentLogFileInfo() {
    // The locked pointer keeps the file logger alive until the query returns.
    auto fileLogger = fileLogger_.lock();
    if (!fileLogger) return std::nullopt;
    return fileLogger->currentLogFileInfo();
}

void ZelkDDLogProxy::flush() { fileDDLog_->flush(); }

}  // namespace zelk::logger
