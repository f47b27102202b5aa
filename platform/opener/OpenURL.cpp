/*
 * Starts desktop helper programs for links and reports how they ended. The web and mailto paths
 * first check the link's text, then look for the helper on PATH, and finally spawn it with the
 * link as a separate argument. A detached thread keeps the child alive as an object, waits for it
 * and calls the callback, so callers get an immediate answer about the start and a later one about
 * the outcome.
 */
#include "platform/opener/OpenURL.h"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <thread>

#include "platform/process/Process.h"

extern char** environ;

namespace zelk::platform {

namespace {

bool startsWithNoCase(const std::string& text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        // Only `text` is lowered, so `prefix` has to be given in lower case. The cast keeps bytes
        // above 127 from reaching tolower as negative values, which it does not accept.
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

}  // namespace

bool OpenURL::isWebLink(const std::string& link) {
    if (link.find('\0') != std::string::npos) return false;
    return (startsWithNoCase(link, "http://") || startsWithNoCase(link, "https://")) &&
           link.find("://") + 3 < link.size();
}

std::optional<std::string> OpenURL::findOpener() { return findOnPath("xdg-open"); }

std::optional<std::string> OpenURL::findOnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path && *path ? path : std::string(Process::fixedPath));
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // A relative entry would depend on the working directory: skip it.
        if (dir.empty() || dir.front() != '/') continue;
        const std::string candidate = dir + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

bool OpenURL::open(const std::string& link, Finished finished) {
    return isWebLink(link) && startOpener(link, std::move(finished));
}

bool OpenURL::startOpener(const std::string& link, Finished finished) {
    const auto opener = findOpener();
    return opener && startDetached({*opener, link}, std::move(finished));
}

bool OpenURL::isMailtoLink(const std::string& link) {
    return link.find('\0') == std::string::npos && startsWithNoCase(link, "mailto:");
}

bool OpenURL::openMailto(const std::string& link, Finished finished) {
    if (!isMailtoLink(link)) return false;
    const auto opener = findOpener();
    if (!opener) return false;
    const auto query = findOnPath("xdg-mime");
    if (!query) return false;
    SpawnOptions options;
    options.arguments = {*query, "query", "default", "x-scheme-handler/mailto"};
    for (char** entry = environ; entry && *entry; ++entry) options.environment.emplace_back(*entry);
    options.output = Stream::pipe();
    try {
        auto process = std::make_shared<Process>(Process::spawn(options));
        std::thread([process, opener = *opener, link, finished = std::move(finished)]() mutable {
            const auto answer = process->communicate(std::chrono::seconds(10), {}, 4096);
            // Exit status 0 is not enough, as blank output names no handler.
            const bool handled =
                answer.status.success() && answer.output.find_first_not_of(" \t\r\n") != std::string::npos;
            if (!handled) {
                if (finished) finished(false);
                return;
            }
            // The callback is passed as a copy, so it can still be called here when the start
            // fails; after a successful start the reaping thread calls it instead.
            if (!startDetached({opener, link}, finished) && finished) finished(false);
        }).detach();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool OpenURL::startDetached(const std::vector<std::string>& arguments, Finished finished) {
    SpawnOptions options;
    options.arguments = arguments;
    // The user's own session: display, bus and XDG settings go along.
    for (char** entry = environ; entry && *entry; ++entry) options.environment.emplace_back(*entry);
    try {
        // The thread shares ownership because Process's destructor kills a running child, which
        // would otherwise happen as soon as this function returned.
        auto process = std::make_shared<Process>(Process::spawn(options));
        std::thread([process, finished = std::move(finished)] {
            const bool succeeded = process->wait().success();
            if (finished) finished(succeeded);
        }).detach();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace zelk::platform
