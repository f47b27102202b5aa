#pragma once

#include "platform/bundle/Bundle.h"

namespace zelk::core {

/// The core framework's own bundle ("com.zelkvpn.ZelkAppCore"): its logger
/// writes under this name and its resources (pinned certificates) lie in it.
const platform::Bundle::Ptr& bundle();

}  // namespace zelk::core
