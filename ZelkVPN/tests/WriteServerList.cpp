// Writes a generated server list where a service settings folder would hold
// the shipped one: for the screen tests of a first start without network.
//   zelkvpn-write-server-list COUNT FILE
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/fixtures/ServerListGenerator.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s COUNT FILE\n", argv[0]);
        return 2;
    }
    const long count = std::strtol(argv[1], nullptr, 10);
    if (count <= 0) {
        std::fprintf(stderr, "%s: COUNT must be a positive number\n", argv[0]);
        return 2;
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << zelk::testing::serverListJSON(static_cast<std::size_t>(count));
    out.close();
    if (!out) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
        return 1;
    }
    return 0;
}
