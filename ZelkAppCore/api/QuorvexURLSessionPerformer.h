#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "ZelkAppCore/api/ReachabilityNotifying.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/http/ParameterEncoding.h"
#include "platform/http/Session.h"

namespace zelk::core {

/// Delivers analytics hits as form-encoded POSTs, fire and forget: a hit that
/// times out while online is sent again at once, one that fails while offline
/// is kept and sent again when the network comes back. Both are bounded.
class QuorvexURLSessionPerformer : public std::enable_shared_from_this<QuorvexURLSessionPerformer> {
public:
    using Ptr = std::shared_ptr<QuorvexURLSessionPerformer>;

    struct Options {
        /// The collection endpoint; empty: `defaultEndpoint()`.
        std::string endpoint;
        /// Seconds a hit may stall before it times out.
        double timeoutInterval = 60;
        /// Immediate resends of one hit after time-outs.
        unsigned maxImmediateRetries = 3;
        /// Hits kept while offline; the oldest goes when a new one comes.
        std::size_t maxQueuedRequests = 100;
        /// Where the notifier is started; none: at once, before `make` returns.
        platform::DispatchQueue::Ptr startNotifierOn;
    };

    /// The setting ZELK_QUORVEX_ENDPOINT, else "https://quorvex.zelkvpn.com/appevent".
    static std::string defaultEndpoint();

    /// Starts the notifier (a failure is ignored), on the queue the options name if any,
    /// and listens for the network coming back.
    static Ptr make(ReachabilityNotifying::Ptr reachabilityNotifier);
    static Ptr make(ReachabilityNotifying::Ptr reachabilityNotifier, Options options);
    ~QuorvexURLSessionPerformer();

    /// Builds and sends one hit; returns at once.
    void perform(const platform::Parameters& parameters);

    /// The body of a hit: "name=value" pairs joined by "&", form-escaped.
    static platform::Bytes formBody(const platform::Parameters& parameters);

    /// Hits kept for the network's return (waits for the performer's queue).
    std::size_t queuedRequestCount() const;

private:
    QuorvexURLSessionPerformer(ReachabilityNotifying::Ptr reachabilityNotifier, Options options);
    struct Hit {
        platform::URLRequest request;
        unsigned immediateRetries = 0;
    };
    void send(Hit hit);
    void handleCompletion(Hit hit, const std::optional<platform::HTTPError>& error);
    void resendQueuedRequests();

    /// The queue and the session, made on first use: each has threads of its own, and
    /// the application makes a performer per tracker at start-up.
    const platform::DispatchQueue::Ptr& queue() const;
    const platform::Session::Ptr& session() const;
    void makeQueueAndSession() const;

    ReachabilityNotifying::Ptr reachabilityNotifier_;
    Options options_;
    mutable std::once_flag made_;
    mutable std::atomic<bool> hasQueue_{false};
    mutable platform::DispatchQueue::Ptr queue_;
    mutable platform::Session::Ptr session_;
    std::deque<Hit> requestsToRetry_;  // touched on queue_ only
};

}  // namespace zelk::core
