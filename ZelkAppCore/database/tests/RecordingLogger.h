/*
 * Collects log messages in memory so that a test can assert on what was logged. The five level
 * overrides go through add, which appends under the mutex, while count and mentions search the
 * copy returned by lines and so hold no lock while scanning.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ZelkAppCore/api/LoggerDescriber.h"

namespace zelk::core::testing {

/// Keeps every message with its level ("verbose", "debug", "info", "warning", "error").
class RecordingLogger final : public LoggerDescriber {
public:
    struct Line {
        std::string level;
        std::string message;
    };

    void verbose(const std::string& message) override { add("verbose", message); }
    void debug(const std::string& message) override { add("debug", message); }
    void info(const std::string& message) override { add("info", message); }
    void warning(const std::string& message) override { add("warning", message); }
    void error(const std::string& message) override { add("error", message); }

    // Returns a copy made under the lock, so messages logged later neither appear in it nor
    // invalidate it.
    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    /// How many messages of the level start with `prefix`.
    int count(const std::string& level, const std::string& prefix) const {
        int found = 0;
        // rfind at position 0 matches at the start alone: "to 53" does not count a message ending
        // in "to 53". An empty prefix counts the whole level.
        for (const auto& line : lines()) found += line.level == level && line.message.rfind(prefix, 0) == 0;
        return found;
    }
    bool mentions(const std::string& text) const {
        for (const auto& line : lines()) {
            if (line.message.find(text) != std::string::npos) return true;
        }
        return false;
    }

private:
    void add(const char* level, const std::string& message) {
        std::lock_guard lock(mutex_);
        lines_.push_back({level, message});
    }
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

}  // namespace zelk::core::testing
