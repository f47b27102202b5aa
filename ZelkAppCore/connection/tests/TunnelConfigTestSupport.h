#pragma once

// The tunnel configuration's tests: the shared fake service pinned in the core's
// resources, the shipped templates and Sentrel list beside it, and per test a data
// folder, a defaults store and an API client of their own.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ZelkAppCore/api/CoreBundle.h"
#include "ZelkAppCore/api/CoreLogger.h"
#include "ZelkAppCore/api/DomainRotation.h"
#include "ZelkAppCore/api/URLRequestHandler.h"
#include "ZelkAppCore/api/UserAuthDataProvider.h"
#include "ZelkAppCore/api/ZelkAPI.h"
#include "ZelkAppCore/api/tests/PinnedServiceEnvironment.h"
#include "ZelkAppCore/database/ApplicationSupport.h"
#include "platform/bundle/Bundle.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/DispatchQueue.h"
#include "tests/service/FakeService.h"
#include "tests/service/TunnelConfigRoutes.h"
#include "tests/support/MainQueue.h"
#include "tests/support/TestSupport.h"

namespace zelk::core::testing {

inline constexpr const char* kMainBundleIdentifier = "com.zelkvpn.TunnelConfigTests";

/// The core bundle's resource folder of this test process.
inline std::filesystem::path coreResources() { return processDirectory() / "resources" / "com.zelkvpn.ZelkAppCore"; }

/// Puts the shipped "Templates" folder and "sentrel.json" into the core's resources
/// again, replacing whatever a test left there.
inline void restoreShippedResources() {
    namespace fs = std::filesystem;
    const fs::path shipped = ZELK_CONNECTION_RESOURCES;
    fs::remove_all(coreResources() / "Templates");
    fs::copy(shipped / "Templates", coreResources() / "Templates", fs::copy_options::recursive);
    fs::copy_file(shipped / "sentrel.json", coreResources() / "sentrel.json", fs::copy_options::overwrite_existing);
}

class TunnelConfigEnvironment final : public PinnedServiceEnvironment {
public:
    void SetUp() override {
        PinnedServiceEnvironment::SetUp();
        platform::Bundle::setMain(platform::Bundle::make({.identifier = kMainBundleIdentifier, .name = "Tests"}));
        restoreShippedResources();
    }
    void TearDown() override {
        coreLogger()->proxy()->flush();
        PinnedServiceEnvironment::TearDown();
    }
};

/// Counts the completions of the downloads it passes to the real client.
class CountingAPI final : public API {
public:
    explicit CountingAPI(API::Ptr inner) : inner_(std::move(inner)) {}

    platform::DataRequest::Ptr requestData(platform::URLRequestConvertible::Ptr request,
                                           platform::DispatchQueue::Ptr queue,
                                           DataCompletion completionHandler) override {
        return inner_->requestData(std::move(request), std::move(queue), std::move(completionHandler));
    }
    void download(platform::URLRequestConvertible::Ptr request, const std::filesystem::path& destination,
                  std::function<void(bool)> onComplete) override {
        ++startedDownloads;
        inner_->download(std::move(request), destination, [this, onComplete = std::move(onComplete)](bool ok) {
            ++completedDownloads;
            onComplete(ok);
        });
    }
    /// Downloads started, and those completed (counted on the main queue).
    int startedDownloads = 0;
    int completedDownloads = 0;

protected:
    platform::DataRequest::Ptr requestDecodable(platform::URLRequestConvertible::Ptr, platform::DispatchQueue::Ptr,
                                                Decode, DecodableCompletion) override {
        throw std::logic_error("not used by these tests");
    }

private:
    API::Ptr inner_;
};

/// What one test works in: its own data folder ($XDG_DATA_HOME), defaults store and
/// API client; the fake service's routes and log cleared.
class TunnelConfigScope {
public:
    TunnelConfigScope() {
        resetServiceAndDomains();
        setApplicationSupportDirectoryOverride(dataHome());
        platform::UserDefaults::setStandard(
            std::make_shared<platform::UserDefaults>(kMainBundleIdentifier, directory_ / "config"));
        auto handler = URLRequestHandler::make(std::make_shared<UserAuthDataProvider>(nullptr));
        // The client repeats a failed request five times.
        handler->setRetryDelay(0.01);
        api = std::make_shared<CountingAPI>(ZelkAPI::make(std::move(handler)));
    }
    ~TunnelConfigScope() {
        // Downloads still under way end before the client and the folder go.
        EXPECT_TRUE(
            testsupport::runMainQueueUntil([this] { return api->completedDownloads == api->startedDownloads; }));
        api.reset();
        platform::RunLoop::drain();
        platform::UserDefaults::setStandard(nullptr);
        setApplicationSupportDirectoryOverride(std::nullopt);
        restoreShippedResources();
    }
    TunnelConfigScope(const TunnelConfigScope&) = delete;
    TunnelConfigScope& operator=(const TunnelConfigScope&) = delete;

    static tests::FakeService& service() { return tests::FakeService::shared(); }
    std::filesystem::path dataHome() const { return directory_ / "data"; }
    /// $XDG_DATA_HOME/<bundle id>.
    std::filesystem::path appFolder() const { return dataHome() / kMainBundleIdentifier; }
    std::filesystem::path templatesFolder() const { return appFolder() / "Templates"; }

    /// Writes the file, making its folders.
    static void put(const std::filesystem::path& file, std::string_view content) {
        std::filesystem::create_directories(file.parent_path());
        testsupport::writeFile(file, content);
    }

    /// Every file below the data folder, relative to it.
    std::vector<std::string> dataFiles() const {
        std::vector<std::string> files;
        std::error_code ec;
        for (std::filesystem::recursive_directory_iterator it(dataHome(), ec), end; !ec && it != end;
             it.increment(ec)) {
            if (!it->is_directory()) files.push_back(std::filesystem::relative(it->path(), dataHome()).string());
        }
        std::sort(files.begin(), files.end());
        return files;
    }

    /// The log text written from now on.
    class LogWatch {
    public:
        LogWatch() : start_(text().size()) {}
        std::string added() const { return text().substr(start_); }
        static std::string text() {
            coreLogger()->proxy()->flush();
            return testsupport::readFile(logger::Logger::currentLogFileURL());
        }

    private:
        std::size_t start_;
    };

    std::shared_ptr<CountingAPI> api;

private:
    testsupport::TemporaryDirectory directory_{"zelk-tunnel-config"};
};

}  // namespace zelk::core::testing
