/*
 * Makes the core's bundle on the first call and reads one-line settings from its text resources,
 * with a missing file, a failed read and a blank line all giving no value.
 */
#include "ZelkAppCore/api/CoreBundle.h"

#include <fstream>

namespace zelk::core {

const platform::Bundle::Ptr& bundle() {
    // Never destroyed, like the main bundle: requests still running at exit read it.
    static const auto* const coreBundle = new platform::Bundle::Ptr(platform::Bundle::make({
        .identifier = "com.zelkvpn.ZelkAppCore",
        .name = "ZelkAppCore",
    }));
    return *coreBundle;
}

std::optional<std::string> serviceSetting(const std::string& name) {
    const auto path = bundle()->path(name, "txt");
    if (!path) return std::nullopt;
    std::ifstream file(*path);
    std::string line;
    if (!std::getline(file, line)) return std::nullopt;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // A line of blanks alone, such as two spaces and a carriage return, has been trimmed to
    // nothing by now.
    if (line.empty()) return std::nullopt;
    return line;
}

}  // namespace zelk::core
