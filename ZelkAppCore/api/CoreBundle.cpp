#include "ZelkAppCore/api/CoreBundle.h"

namespace zelk::core {

const platform::Bundle::Ptr& bundle() {
    static const platform::Bundle::Ptr coreBundle = platform::Bundle::make({
        .identifier = "com.zelkvpn.ZelkAppCore",
        .name = "ZelkAppCore",
    });
    return coreBundle;
}

}  // namespace zelk::core
