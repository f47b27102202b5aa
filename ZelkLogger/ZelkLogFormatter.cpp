/*
 * Turns a log message into one line of text and supplies the two helpers that file naming shares
 * with it: a bundle's display name and a date formatter per thread and format. The formatter
 * appends its parts in a fixed order, whatever the order in which options were combined. Parts
 * with nothing to show leave no gap, because the separating space is written together with the
 * part that follows it.
 */
#include "ZelkLogger/ZelkLogFormatter.h"

#include <memory>
#include <unordered_map>

#include "ZelkLogger/Logger.h"
#include "ZelkLogger/ZelkDDLogMessage.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::logger {

std::optional<std::string> displayName(const platform::Bundle::Ptr& bundle) {
    if (!bundle) return std::nullopt;
    if (bundle->infoDictionary()) {
        if (auto name = bundle->object("CFBundleName")) return name;
    }
    const std::string& identifier = bundle->bundleIdentifier();
    std::size_t end = identifier.size();
    // Walks back over empty pieces. For "a.b.Tool." the dot at 8 leaves nothing after it, so end
    // drops to 8; the next dot is at 3 and characters 4 to 7 give "Tool". For "..." end reaches 0
    // and the loop stops before end - 1 could wrap.
    while (end > 0) {
        const std::size_t dot = identifier.rfind('.', end - 1);
        const std::size_t begin = dot == std::string::npos ? 0 : dot + 1;
        if (begin < end) return identifier.substr(begin, end - begin);
        if (dot == std::string::npos) break;
        end = dot;
    }
    return std::nullopt;
}

const DateFormatter& cachedDateFormatter(const std::string& format) {
    thread_local std::unordered_map<std::string, std::unique_ptr<DateFormatter>> formatters;
    // Kept between calls so that a lookup can reuse the string's storage.
    thread_local std::string key;
    key.assign("logFileDateFormatter.");
    key += format;
    auto it = formatters.find(key);
    if (it == formatters.end()) it = formatters.emplace(key, std::make_unique<DateFormatter>(format)).first;
    // Entries are never removed, so the reference holds until the calling thread ends; it must not
    // outlive that thread.
    return *it->second;
}

ZelkLogFormatter::ZelkLogFormatter(Options outputOptions, std::string dateFormat)
    : outputOptions_(outputOptions), dateFormat_(std::move(dateFormat)) {}

std::optional<std::string> ZelkLogFormatter::formatLogMessage(const platform::LogMessage& message) {
    std::string line;
    line.reserve(message.message().size() + 96);
    auto add = [&line](std::string_view part) {
        if (!line.empty()) line += ' ';
        line += part;
    };
    auto addBracketed = [&line](std::string_view part) {
        if (!line.empty()) line += ' ';
        line += '[';
        line += part;
        line += ']';
    };

    if (outputOptions_.contains(Options::date)) {
        add(cachedDateFormatter(dateFormat_).string(message.timestamp()));
    }
    if (outputOptions_.contains(Options::bundle)) {
        // A message of another type has no bundle to show, so the cast gives null and the tag is
        // left out, as it is for the main bundle.
        if (const auto* own = dynamic_cast<const ZelkDDLogMessage*>(&message)) {
            if (own->bundle() && !own->bundle()->isMain()) {
                if (auto name = displayName(own->bundle())) addBracketed(*name);
            }
        }
    }
    if (outputOptions_.contains(Options::level)) {
        addBracketed(description(message.level()));
    }
    if (outputOptions_.contains(Options::threadName)) {
        const std::string& label = message.queueLabel();
        // A message without a queue label gets no part here, not even a placeholder.
        if (label == platform::DispatchQueue::mainLabel) {
            add("[main]");
        } else if (!label.empty()) {
            add(label);
        }
    }
    bool wroteFile = false;
    if (outputOptions_.contains(Options::fileName) && !message.file().empty()) {
        const std::string& file = message.file();
        const std::size_t slash = file.rfind('/');
        std::string part = slash == std::string::npos ? file : file.substr(slash + 1);
        if (outputOptions_.contains(Options::lineNumber)) {
            part += ':';
            part += std::to_string(message.line());
        }
        addBracketed(part);
        wroteFile = true;
    }
    if (outputOptions_.contains(Options::lineNumber) && !wroteFile && message.line() != 0) {
        addBracketed(std::to_string(message.line()));
    }
    if (outputOptions_.contains(Options::functionName) && message.function() && !message.function()->empty()) {
        add(*message.function());
    }
    add(">");
    // Empty text still adds its space, so the line then ends in "> ".
    add(message.message());
    return line;
}

}  // namespace zelk::logger
