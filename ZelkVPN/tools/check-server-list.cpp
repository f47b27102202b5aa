// Checks a server list as the application reads the one it ships: prints how
// many servers it holds, or (exit status 1) which file cannot serve and why.
#include <exception>
#include <iostream>

#include "ZelkVPN/connection/PrebundledServersService.h"

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " SERVER-LIST.json\n";
        return 2;
    }
    try {
        const auto servers = zelk::app::PrebundledServersService::readServerList(argv[1]);
        std::cout << argv[1] << ": " << servers.size() << " servers\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
}
