/*
 * Derives the application's identifier from the launcher's by leaving out the last piece.
 */
#include "ZelkVPN/launcher/MainIdentifier.h"

#include <sstream>
#include <vector>

namespace zelk::launcher {

std::string mainApplicationIdentifier(const std::string& launcherIdentifier) {
    std::vector<std::string> pieces;
    std::istringstream in(launcherIdentifier);
    for (std::string piece; std::getline(in, piece, '.');) {
        if (!piece.empty()) pieces.push_back(std::move(piece));
    }
    if (pieces.size() < 2) return pieces.empty() ? std::string() : pieces.front();
    std::string joined = pieces.front();
    // "com.zelkvpn.osx.ZelkVPNLauncher" has four pieces; indices 1 and 2 are added, giving
    // "com.zelkvpn.osx".
    for (std::size_t i = 1; i + 1 < pieces.size(); ++i) joined += "." + pieces[i];
    return joined;
}

}  // namespace zelk::launcher
