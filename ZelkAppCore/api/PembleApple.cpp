#include "ZelkAppCore/api/PembleApple.h"

#include <cstdlib>

#include "ZelkAppCore/api/CoreBundle.h"
#include "platform/defaults/UserDefaults.h"

namespace zelk::core::PembleApple {

std::string domain() {
    if (const char* value = std::getenv(environmentVariable); value && *value) return value;
    if (auto value = platform::UserDefaults::standard()->string(defaultsKey); value && !value->empty()) return *value;
    // An installed build carries the operator's setting among the core's resources.
    if (auto value = serviceSetting(resourceName)) return *value;
    return "ERROR:4";
}

}  // namespace zelk::core::PembleApple
