// Loaded from an extracted package: reports where the core library was loaded
// from and what it finds in its resources, one "key=value" line each.
#include <dlfcn.h>

#include <iostream>

#include "ZelkAppCore/api/CertificatePinning.h"
#include "ZelkAppCore/api/CoreBundle.h"
#include "ZelkAppCore/api/PembleApple.h"

int main() {
    Dl_info info{};
    const void* coreSymbol = reinterpret_cast<const void*>(&zelk::core::bundle);
    if (dladdr(coreSymbol, &info) == 0 || info.dli_fname == nullptr) {
        std::cerr << "the core library's file is unknown\n";
        return 1;
    }
    const auto& names = zelk::core::URLRequestVerifier::pinnedCertificateNames();
    const auto certificates = zelk::core::SSLCertificateValidator::loadCertificates(*zelk::core::bundle(), names);
    std::cout << "core=" << info.dli_fname << '\n'
              << "resources=" << zelk::core::bundle()->resourceDirectory().string() << '\n'
              << "certificates=" << certificates.size() << '/' << names.size() << '\n'
              << "domain=" << zelk::core::PembleApple::domain() << '\n';
    return 0;
}
