#pragma once

// For the galleries whose screens talk to the fake service: the service trusted and
// pinned before anything reads the bundles, and a signed-in user in the gallery's store.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ZelkAppCore/account/UserSession.h"
#include "ZelkAppCore/account/ZelkUser.h"
#include "ZelkAppCore/api/PembleApple.h"
#include "ZelkAppCore/api/URLRequestHandler.h"
#include "ZelkAppCore/api/UserAuthDataProvider.h"
#include "ZelkAppCore/api/ZelkAPI.h"
#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/tests/StoreGallerySupport.h"
#include "tests/service/FakeService.h"
#include "tests/support/TestSupport.h"

namespace zelk::app::gallery {

/// Exports the fake service's environment and makes a resource folder of the gallery's
/// own the resource folder: the staged application resources (ZELK_RESOURCE_DIR) linked,
/// `ownFiles` (name → text) written in their place, the core's pinned root the fake's.
class FakeServiceResources {
public:
    explicit FakeServiceResources(std::string_view prefix, const std::map<std::string, std::string>& ownFiles = {})
        : folder_(prefix) {
        namespace fs = std::filesystem;
        auto& service = zelk::tests::FakeService::shared();
        service.exportEnvironment();
        ::setenv(core::PembleApple::environmentVariable,
                 (std::string("URL:") + zelk::tests::FakeService::testDomain).c_str(), 1);
        const char* staged = std::getenv("ZELK_RESOURCE_DIR");
        if (!staged) {
            std::fprintf(stderr, "ZELK_RESOURCE_DIR must name the staged resources\n");
            return;
        }
        const fs::path own = folder_.path() / applicationBundleIdentifier;
        fs::create_directories(own);
        for (const auto& entry : fs::directory_iterator(fs::path(staged) / applicationBundleIdentifier)) {
            if (ownFiles.count(entry.path().filename().string()) == 0) {
                fs::create_symlink(entry.path(), own / entry.path().filename());
            }
        }
        for (const auto& [name, text] : ownFiles) testsupport::writeFile(own / name, text);
        fs::create_directories(folder_.path() / "com.zelkvpn.ZelkAppCore");
        fs::copy_file(service.rootCertificateDER(), folder_.path() / "com.zelkvpn.ZelkAppCore" / "CH_Root_Zelk.crt");
        ::setenv("ZELK_RESOURCE_DIR", folder_.path().c_str(), 1);
        ready_ = true;
    }

    bool ready() const { return ready_; }

private:
    testsupport::TemporaryDirectory folder_;
    bool ready_ = false;
};

/// The user "ann" (4207) stored and signed in, with tokens the fake service takes.
struct SignedInUser {
    core::UserSession::Ptr session;
    core::API::Ptr api;
};

inline SignedInUser signInGalleryUser(StoreGallery& setUp, const std::string& email = {}) {
    core::ZelkUser user{std::vector<core::UserService>{}};
    user.id = 4207;
    user.username = "ann";
    if (!email.empty()) user.email = email;
    setUp.db->saveUser(user);
    auto session = core::UserSession::make(nullptr, nullptr, setUp.db, nullptr);
    auto provider = std::make_shared<core::UserAuthDataProvider>(setUp.db);
    provider->setUserAuthData(core::UserAuthData{"gallery-ACCESS", "gallery-RENEW", std::nullopt});
    return {std::move(session), core::ZelkAPI::make(core::URLRequestHandler::make(provider))};
}

}  // namespace zelk::app::gallery
