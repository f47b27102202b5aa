/*
 * Runs one download at a time to its end for a test and sorts the received file by status code.
 * The constructor prepares the temporary folder and the session, and each call then runs the main
 * queue until the response handler has stored the answer. Where the file goes and whether an error
 * is reported are decided separately, so a 404 can give both a file and an error.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <utility>

#include "platform/http/Session.h"
#include "tests/support/MainQueue.h"

namespace zelk::platform::testing {

/// Downloads through an ephemeral session whose temporary folder is `temporary`
/// (made here): the body of a 2xx answer moves to `accepted`, any other to
/// `rejected`. Each download waits on the main queue for its answer.
class DownloadsByStatus {
public:
    // Members are initialised in the order of their declaration, so the folder exists and
    // configuration_ is complete before the session is made from it.
    DownloadsByStatus(const std::filesystem::path& temporary, std::filesystem::path accepted,
                      std::filesystem::path rejected)
        : configuration_(withTemporaryDirectory(temporary)),
          session_(Session::make(configuration_)),
          accepted_(std::move(accepted)),
          rejected_(std::move(rejected)) {}

    const SessionConfiguration& configuration() const { return configuration_; }

    DownloadResponse operator()(URLRequestConvertible::Ptr request) {
        // The paths are captured by copy, so the closure does not depend on the lifetime of this
        // object.
        auto byStatus = [accepted = accepted_, rejected = rejected_](const std::filesystem::path&,
                                                                     const HTTPURLResponse& response) {
            const bool ok = response.statusCode >= 200 && response.statusCode <= 299;
            return DownloadDestination{ok ? accepted : rejected, {true, true}};
        };
        std::optional<DownloadResponse> answer;
        session_->download(std::move(request), byStatus)->validate().response([&](const DownloadResponse& response) {
            answer = response;
        });
        EXPECT_TRUE(testsupport::runMainQueueUntil([&] { return answer.has_value(); }));
        // After a time-out the expectation above has already marked the test as failed; the empty
        // response lets the caller go on.
        return answer.value_or(DownloadResponse{});
    }

private:
    static SessionConfiguration withTemporaryDirectory(const std::filesystem::path& temporary) {
        SessionConfiguration configuration = SessionConfiguration::ephemeral();
        configuration.temporaryDirectory = temporary;
        std::filesystem::create_directories(temporary);
        return configuration;
    }

    SessionConfiguration configuration_;
    Session::Ptr session_;
    std::filesystem::path accepted_;
    std::filesystem::path rejected_;
};

}  // namespace zelk::platform::testing
