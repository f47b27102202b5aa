// Signs executables: zelk-codesign sign --key KEY --cert CERT [--chain PEM]... FILE...
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/codesign/CodeSignature.h"

namespace {

int usage() {
    std::fputs("usage: zelk-codesign sign --key KEY.pem --cert CERT.pem [--chain CHAIN.pem]... FILE...\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "sign") != 0) return usage();
    zelk::platform::SigningIdentity identity;
    std::vector<std::string> files;
    for (int i = 2; i < argc; ++i) {
        std::string argument = argv[i];
        // Advances i past the operand, so the loop does not read it again as a file. Gives null
        // when the option is the last argument.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (argument == "--key" || argument == "--cert" || argument == "--chain") {
            const char* path = value();
            if (!path) return usage();
            if (argument == "--key") identity.key = path;
            else if (argument == "--cert") identity.certificate = path;
            else identity.chain.emplace_back(path);
        } else if (argument == "--") {
            // Names after -- are files even when they begin with a dash.
            files.insert(files.end(), argv + i + 1, argv + argc);
            break;
        } else if (argument.starts_with("-")) {
            return usage();
        } else {
            files.push_back(argument);
        }
    }
    // Repeating --key or --cert keeps the last path, while each --chain adds one in order.
    if (identity.key.empty() || identity.certificate.empty() || files.empty()) return usage();

    for (const auto& file : files) {
        try {
            zelk::platform::signFile(file, identity);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "zelk-codesign: %s: %s\n", file.c_str(), error.what());
            // Stops at the first failure: with files A, B and C and a failure on B, A stays signed
            // and C is untouched. Status 1 tells this from the 2 of a usage error.
            return 1;
        }
    }
    return 0;
}
