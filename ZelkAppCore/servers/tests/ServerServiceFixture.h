#pragma once

// A store with every protocol supported, the real executor over the shared fake
// service, and the virtual clock.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "ZelkAppCore/api/DomainRotation.h"
#include "ZelkAppCore/api/URLRequestHandler.h"
#include "ZelkAppCore/api/UserAuthDataProvider.h"
#include "ZelkAppCore/api/tests/PinnedServiceEnvironment.h"
#include "ZelkAppCore/database/tests/ServerEntries.h"
#include "ZelkAppCore/servers/tests/ServerTestSupport.h"
#include "platform/dispatch/Clock.h"
#include "tests/service/FakeService.h"
#include "tests/service/ServerRoutes.h"

namespace zelk::core::testing {

class ServerServiceFixture : public ServerStoreFixture {
protected:
    void SetUp() override {
        ServerStoreFixture::SetUp();
        resetServiceAndDomains();
        provider = std::make_shared<UserAuthDataProvider>(db);
        handler = URLRequestHandler::make(provider);
        handler->setRetryDelay(0);
        api = std::make_shared<CountingAPI>(handler);
    }

    void TearDown() override {
        api.reset();
        platform::RunLoop::drain();
        ServerStoreFixture::TearDown();
    }

    static zelk::tests::FakeService& service() { return zelk::tests::FakeService::shared(); }

    /// Runs the main queue, and the retries due at this virtual instant, until `done`; false after `limit`.
    bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
        return platform::RunLoop::runUntil(
            [&] {
                clock->advance(std::chrono::seconds(0));
                return done();
            },
            limit);
    }

    /// A name for answers held back, used once in the process.
    static std::string holdName() {
        static std::atomic<int> next{0};
        return std::to_string(::getpid()) + "-" + std::to_string(++next);
    }

    static std::vector<ServerDecodable> decoded(const nlohmann::json& list) {
        return JSONCodable::decodeObject<std::vector<ServerDecodable>>(list, false);
    }

    platform::ScopedVirtualClock clock;
    UserAuthDataProvider::Ptr provider;
    URLRequestHandler::Ptr handler;
    std::shared_ptr<CountingAPI> api;
};

}  // namespace zelk::core::testing
