#pragma once

#include <optional>
#include <string>

#include "platform/bundle/Bundle.h"

namespace zelk::core {

/// The core framework's own bundle ("com.zelkvpn.ZelkAppCore"): its logger
/// writes under this name and its resources (pinned certificates) lie in it.
const platform::Bundle::Ptr& bundle();

/// A service setting that an installation carries among the core's resources
/// as the one-line text file `<name>.txt`: its first line without trailing
/// blanks; none when the file is missing or that line is empty.
std::optional<std::string> serviceSetting(const std::string& name);

}  // namespace zelk::core
