#pragma once

#include <string>

namespace zelk::launcher {

/// The main application's identifier: the launcher's identifier split at every
/// "." with empty pieces dropped, all pieces but the last joined with "." again.
/// An identifier of one piece is the application's identifier as it stands.
std::string mainApplicationIdentifier(const std::string& launcherIdentifier);

}  // namespace zelk::launcher
