#pragma once

#include <string>
#include <vector>

#include "platform/netext/TunnelProvider.h"

namespace zelk::platform::netext_detail {

/// The profiles as the JSON text of the store file.
std::string encodeProfiles(const std::vector<VPNProfile>& profiles);
/// Reads the store file's text; throws std::runtime_error when it is not one.
std::vector<VPNProfile> decodeProfiles(const std::string& text);

}  // namespace zelk::platform::netext_detail
