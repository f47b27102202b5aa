// Switches start at login on for an installed application, as its General pane does:
//   zelkvpn-login-item-on PROGRAM
// PROGRAM is the installed application; its launcher lies beside it.
#include <cstdio>
#include <filesystem>

#include "ZelkVPN/installation/LaunchAgentManager.h"
#include "platform/bundle/Bundle.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PROGRAM\n", argv[0]);
        return 2;
    }
    zelk::platform::Bundle::setMain(zelk::platform::Bundle::make({.identifier = "com.zelkvpn.osx"}));
    zelk::app::LaunchAgentManager::setEnvironment(
        zelk::app::LaunchAgentManager::Environment{.bundlePath = std::filesystem::absolute(argv[1])});
    return zelk::app::LaunchAgentManager::setStartOnBoot(true) ? 0 : 1;
}
