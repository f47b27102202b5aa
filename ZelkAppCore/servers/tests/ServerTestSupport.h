/*
 * Test doubles for the server code: an API that counts traffic while the real ZelkAPI does the
 * work, and an application state that a test sets by hand. The counters are atomic and the state
 * is guarded by a mutex, so a test can use them while other threads do.
 */
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "ZelkAppCore/api/ZelkAPI.h"
#include "ZelkAppCore/servers/AppStateReading.h"

namespace zelk::core::testing {

/// The real executor, counting the raw requests sent and the answers delivered.
class CountingAPI final : public ZelkAPI {
public:
    using ZelkAPI::ZelkAPI;

    platform::DataRequest::Ptr requestData(platform::URLRequestConvertible::Ptr request,
                                           platform::DispatchQueue::Ptr queue,
                                           DataCompletion completionHandler) override {
        // Counted before forwarding, so a request still waiting for its answer shows as sent being
        // ahead of delivered.
        ++sent;
        return ZelkAPI::requestData(std::move(request), std::move(queue),
                                    [this, completionHandler = std::move(completionHandler)](auto result) {
                                        completionHandler(std::move(result));
                                        // Counted after the handler returns, so once delivered
                                        // reaches n, n handlers have run to their end.
                                        ++delivered;
                                    });
    }

    std::atomic<int> sent{0};
    std::atomic<int> delivered{0};
};

/// The application state and intended server a test sets.
class TestAppState final : public AppStateReading {
public:
    AppStateManagerConstants::AppState appState() const override {
        std::lock_guard lock(mutex_);
        return state_;
    }
    std::optional<Server> intendedServer() const override {
        std::lock_guard lock(mutex_);
        return server_;
    }
    // Replaces both values under one lock. Without an id the intended server is cleared; with one,
    // a default Server is made with only its id set.
    void set(AppStateManagerConstants::AppState state, std::optional<std::int64_t> serverID) {
        std::lock_guard lock(mutex_);
        state_ = state;
        server_.reset();
        if (serverID) {
            server_.emplace();
            server_->id = *serverID;
        }
    }

private:
    mutable std::mutex mutex_;
    AppStateManagerConstants::AppState state_{AppStateManagerConstants::AppState::Case::disconnected};
    std::optional<Server> server_;
};

}  // namespace zelk::core::testing
