// Writes the server list the application ships: a generated list of 6,000
// servers in the service's format (no real data).
#include <fstream>
#include <iostream>

#include "tests/fixtures/ServerListGenerator.h"

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " OUTPUT.json\n";
        return 2;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << zelk::testing::serverListJSON(6000);
    out.close();
    if (!out) {
        std::cerr << argv[0] << ": cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
