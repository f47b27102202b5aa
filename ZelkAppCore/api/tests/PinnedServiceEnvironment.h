#pragma once

// The shared fake service for a test binary, with its root certificate pinned
// in the core bundle's resources before anything reads the bundle. Log files
// and caches stay inside the binary's own scratch folder.

#include <gtest/gtest.h>

#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ZelkAppCore/api/CoreBundle.h"
#include "ZelkAppCore/api/DomainRotation.h"
#include "ZelkAppCore/api/PembleApple.h"
#include "tests/service/FakeService.h"
#include "tests/support/TestSupport.h"

namespace zelk::core::testing {

/// This test process's scratch folder, removed when the tests end.
inline const std::filesystem::path& processDirectory() {
    static const std::filesystem::path directory = zelk::testsupport::makeUniqueDirectory(
        std::filesystem::temp_directory_path(), "zelk-" + std::string(program_invocation_short_name));
    return directory;
}

/// The API domains of the fake service: no domain provider, no suffix, nothing blocked.
inline void resetDomains() {
    DomainSuffix::shared().setDomainProvider(nullptr);
    DomainSuffix::shared().setSuffix(std::nullopt);
    DomainSuffix::shared().setIsSuffixBlocked(false);
}

/// What each test starts from: the fake service without routes and with an
/// empty log, and its API domains.
inline void resetServiceAndDomains() {
    auto& service = zelk::tests::FakeService::shared();
    service.clearRoutes();
    service.clearLog();
    resetDomains();
}

class PinnedServiceEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        namespace fs = std::filesystem;
        auto& service = zelk::tests::FakeService::shared();
        service.exportEnvironment();
        ::setenv(PembleApple::environmentVariable, (std::string("URL:") + zelk::tests::FakeService::testDomain).c_str(),
                 1);
        const fs::path resources = processDirectory() / "resources";
        fs::create_directories(resources / "com.zelkvpn.ZelkAppCore");
        fs::copy_file(service.rootCertificateDER(), resources / "com.zelkvpn.ZelkAppCore" / "CH_Root_Zelk.crt",
                      fs::copy_options::overwrite_existing);
        ::setenv("ZELK_RESOURCE_DIR", resources.c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (processDirectory() / "cache").c_str(), 1);
        ASSERT_EQ(bundle()->path("CH_Root_Zelk", "crt"), resources / "com.zelkvpn.ZelkAppCore" / "CH_Root_Zelk.crt");
    }
    void TearDown() override {
        // The log writer may still be appending to the caches folder inside it.
        std::error_code ignored;
        for (int attempt = 0; attempt < 3 && std::filesystem::exists(processDirectory(), ignored); ++attempt) {
            std::filesystem::remove_all(processDirectory(), ignored);
        }
    }
};

}  // namespace zelk::core::testing
