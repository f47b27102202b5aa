#include "ZelkAppCore/api/PembleApple.h"

#include <cstdlib>
#include <fstream>

#include "ZelkAppCore/api/CoreBundle.h"
#include "platform/defaults/UserDefaults.h"

namespace zelk::core::PembleApple {

std::string domain() {
    if (const char* value = std::getenv(environmentVariable); value && *value) return value;
    if (auto value = platform::UserDefaults::standard()->string(defaultsKey); value && !value->empty()) return *value;
    // An installed build carries the operator's setting among the core's resources.
    if (auto path = bundle()->path(resourceName, "txt")) {
        std::ifstream file(*path);
        std::string line;
        if (std::getline(file, line)) {
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
            if (!line.empty()) return line;
        }
    }
    return "ERROR:4";
}

}  // namespace zelk::core::PembleApple
