#include "ZelkAppCore/database/DatabaseDefaultLogger.h"

#include <mutex>

namespace zelk::core {

namespace {

class DroppingLogger final : public LoggerDescriber {
public:
    void verbose(const std::string&) override {}
    void debug(const std::string&) override {}
    void info(const std::string&) override {}
    void warning(const std::string&) override {}
    void error(const std::string&) override {}
};

std::mutex gMutex;
LoggerDescriber::Ptr& slot() {
    static auto* logger = new LoggerDescriber::Ptr(std::make_shared<DroppingLogger>());
    return *logger;
}

}  // namespace

LoggerDescriber::Ptr databaseDefaultLogger() {
    std::lock_guard lock(gMutex);
    return slot();
}

void setDatabaseDefaultLogger(LoggerDescriber::Ptr logger) {
    std::lock_guard lock(gMutex);
    slot() = logger ? std::move(logger) : std::make_shared<DroppingLogger>();
}

}  // namespace zelk::core
