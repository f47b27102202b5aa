// Loaded from an extracted package: reports where the core library was loaded
// from and what it finds in its resources (the service settings among them),
// one "key=value" line each.
#include <dlfcn.h>

#include <iostream>

#include "ZelkAppCore/account/UserSession.h"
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
    // The account web site's host, a service setting: which addresses get a trusted pass.
    for (const char* address : {"https://account.example.invalid/billing", "https://example.invalid/billing"}) {
        const auto url = zelk::platform::URL::make(address);
        std::cout << "trustedPass " << address << "="
                  << (url && zelk::core::UserSession::acceptsTrustedPass(*url) ? "yes" : "no") << '\n';
    }
    return 0;
}
