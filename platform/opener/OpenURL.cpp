#include "platform/opener/OpenURL.h"

#include <unistd.h>

#include <cctype>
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

std::optional<std::string> OpenURL::findOpener() {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path && *path ? path : std::string(Process::fixedPath));
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // A relative entry would depend on the working directory: skip it.
        if (dir.empty() || dir.front() != '/') continue;
        const std::string candidate = dir + "/xdg-open";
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

bool OpenURL::startDetached(const std::vector<std::string>& arguments, Finished finished) {
    SpawnOptions options;
    options.arguments = arguments;
    // The user's own session: display, bus and XDG settings go along.
    for (char** entry = environ; entry && *entry; ++entry) options.environment.emplace_back(*entry);
    try {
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
