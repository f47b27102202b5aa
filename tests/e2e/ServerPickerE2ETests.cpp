/*
 * Runs a server pick on a thread that has no network and checks that the answer arrives through
 * the callback before the call returns, with no request sent. The picker, its counting API and the
 * database are set up on the test's own thread; only the pick runs inside the empty namespace.
 * Results come back through captured locals, which the test body reads after the join.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ZelkAppCore/api/URLRequestHandler.h"
#include "ZelkAppCore/api/UserAuthDataProvider.h"
#include "ZelkAppCore/database/tests/StoreFixture.h"
#include "ZelkAppCore/servers/ServerPicker.h"
#include "ZelkAppCore/servers/tests/ServerTestSupport.h"

using namespace zelk::core;
using zelk::core::testing::CountingAPI;

namespace {

class ServerPickerWithoutNetwork : public zelk::core::testing::StoreFixture {};

Server at(std::int64_t id, double lat, double lng) {
    Server server;
    server.id = id;
    server.countryCode = "DE";
    server.location = {lat, lng};
    return server;
}

}  // namespace

TEST_F(ServerPickerWithoutNetwork, CompletesBeforeReturningAndSendsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    auto provider = std::make_shared<UserAuthDataProvider>(db);
    auto api = std::make_shared<CountingAPI>(URLRequestHandler::make(provider));
    std::vector<ServerPickerStrategy> strategies;
    auto picker = ServerPicker::make(3.0, {0.7, 0.5, 0.3, 7.0, -0.15, 7.0, 0.5, 1.0}, db, api,
                                     [&](ServerPickerStrategy strategy) { strategies.push_back(strategy); });
    const std::vector<Server> candidates{at(1, 50.1, 8.68), at(2, 52.5, 13.4), at(3, 48.86, 2.35)};

    // The outer optional tells whether the callback ran, the inner one whether it brought a
    // server.
    std::optional<std::pair<std::optional<Server>, ServerPickerStats>> outcome;
    bool completedBeforeReturn = false;
    std::string error;
    // A network namespace of its own for this thread only: a loopback that is down and no route.
    std::thread([&] {
        // Moves the calling thread alone, so the rest of the process keeps its network.
        if (::unshare(CLONE_NEWNET) != 0) {
            // Carried out to the test body, since an ASSERT in here would only leave the lambda.
            error = std::string("unshare: ") + std::strerror(errno);
            return;
        }
        picker->pickServer(
            candidates, {ServerRecommendationFilter::countryId(81)},
            [&](std::optional<Server> server, ServerPickerStats stats) { outcome.emplace(server, stats); });
        completedBeforeReturn = outcome.has_value();
    }).join();
    ASSERT_TRUE(error.empty()) << error;

    EXPECT_TRUE(completedBeforeReturn);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->second, (ServerPickerStats{ServerPickerStrategy::noInternet, std::nullopt, std::nullopt}));
    ASSERT_TRUE(outcome->first);
    // Which candidate wins is left open: ids 1 to 3 all pass.
    EXPECT_GE(outcome->first->id, 1);
    EXPECT_LE(outcome->first->id, 3);
    EXPECT_EQ(strategies, std::vector{ServerPickerStrategy::noInternet});
    EXPECT_EQ(api->sent, 0);
    EXPECT_FALSE(picker->pickServerTimer());
    EXPECT_FALSE(picker->dataRequest());
}
