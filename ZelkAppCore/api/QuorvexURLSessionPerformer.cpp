/*
 * Sends analytics hits by POST and decides after a failure whether to repeat, keep or drop them.
 * perform() hands a Hit to send(), whose answer reaches handleCompletion() on the performer's
 * serial queue. A time-out while online can go straight back to send(); a failure while offline
 * puts the hit in requestsToRetry_, which the notifier's reachable callback drains through
 * resendQueuedRequests(). That list has no lock, since only work on the serial queue touches it.
 */
#include "ZelkAppCore/api/QuorvexURLSessionPerformer.h"

#include <cstdlib>

namespace zelk::core {

std::string QuorvexURLSessionPerformer::defaultEndpoint() {
    if (const char* endpoint = std::getenv("ZELK_QUORVEX_ENDPOINT"); endpoint && *endpoint) return endpoint;
    return "https://quorvex.zelkvpn.com/appevent";
}

QuorvexURLSessionPerformer::Ptr QuorvexURLSessionPerformer::make(ReachabilityNotifying::Ptr reachabilityNotifier,
                                                                 Options options) {
    Ptr performer(new QuorvexURLSessionPerformer(std::move(reachabilityNotifier), std::move(options)));
    if (performer->options_.endpoint.empty()) performer->options_.endpoint = defaultEndpoint();
    // The performer owns the notifier and the notifier keeps the callback, so a strong capture
    // would form a cycle and neither would be freed.
    std::weak_ptr<QuorvexURLSessionPerformer> weakPerformer = performer;
    const auto start = [weakPerformer] {
        const auto self = weakPerformer.lock();
        if (!self) return;
        try {
            self->reachabilityNotifier_->startNotifier();
        } catch (...) {
        }
    };
    const auto queue = performer->options_.startNotifierOn;
    if (!queue) start();
    performer->reachabilityNotifier_->setWhenReachable([weakPerformer](ReachabilityNotifying&) {
        if (auto self = weakPerformer.lock()) self->resendQueuedRequests();
    });
    if (queue) queue->async(start);
    return performer;
}

QuorvexURLSessionPerformer::QuorvexURLSessionPerformer(ReachabilityNotifying::Ptr reachabilityNotifier, Options options)
    : reachabilityNotifier_(std::move(reachabilityNotifier)), options_(std::move(options)) {}

void QuorvexURLSessionPerformer::makeQueueAndSession() const {
    std::call_once(made_, [this] {
        queue_ = platform::DispatchQueue::serial("com.zelkvpn.ZelkAppCore.quorvex");
        session_ = platform::Session::make(platform::SessionConfiguration::ephemeral());
        // Set last, so a thread that reads true finds both members assigned. The flag lets
        // resendQueuedRequests() check for a queue without creating one.
        hasQueue_ = true;
    });
}

const platform::DispatchQueue::Ptr& QuorvexURLSessionPerformer::queue() const {
    makeQueueAndSession();
    return queue_;
}

const platform::Session::Ptr& QuorvexURLSessionPerformer::session() const {
    makeQueueAndSession();
    return session_;
}

QuorvexURLSessionPerformer::~QuorvexURLSessionPerformer() = default;

platform::Bytes QuorvexURLSessionPerformer::formBody(const platform::Parameters& parameters) {
    const std::string text = platform::URLEncoding().query(parameters);
    return platform::Bytes(text.begin(), text.end());
}

void QuorvexURLSessionPerformer::perform(const platform::Parameters& parameters) {
    platform::URLRequest request(options_.endpoint, platform::CachePolicy::useProtocolCachePolicy,
                                 options_.timeoutInterval);
    request.httpMethod = "POST";
    request.headers.set("Content-Type", "application/x-www-form-urlencoded");
    request.httpBody = formBody(parameters);
    send(Hit{std::move(request), 0});
}

void QuorvexURLSessionPerformer::send(Hit hit) {
    std::weak_ptr<QuorvexURLSessionPerformer> weakSelf = weak_from_this();
    auto request = session()->request(platform::URLRequestConvertible::make(hit.request));
    request->responseData(
        queue(), [weakSelf, hit = std::move(hit)](const platform::DataResponse<platform::Bytes>& response) {
            auto self = weakSelf.lock();
            if (!self) return;
            self->handleCompletion(hit,
                                   response.result.isFailure() ? std::optional(response.result.error()) : std::nullopt);
        });
}

void QuorvexURLSessionPerformer::handleCompletion(Hit hit, const std::optional<platform::HTTPError>& error) {
    if (!error) return;
    if (reachabilityNotifier_->connectionType() != ConnectionType::none) {
        // Online, only time-outs are repeated; other errors drop the hit. With maxImmediateRetries
        // at 3, counts 0, 1 and 2 each lead to a resend and count 3 drops the hit, so it goes out
        // at most four times in a row.
        if (error->isURLError(platform::URLErrorCode::timedOut) &&
            hit.immediateRetries < options_.maxImmediateRetries) {
            ++hit.immediateRetries;
            send(std::move(hit));
        }
        return;
    }
    // Needed before the loop: with a limit of 0 the size test would stay true on an empty deque,
    // where pop_front() is undefined.
    if (options_.maxQueuedRequests == 0) return;
    while (requestsToRetry_.size() >= options_.maxQueuedRequests) requestsToRetry_.pop_front();
    // A kept hit gets its full allowance of immediate resends again once the network returns.
    hit.immediateRetries = 0;
    requestsToRetry_.push_back(std::move(hit));
}

void QuorvexURLSessionPerformer::resendQueuedRequests() {
    // No queue yet: no hit was ever sent, so none waits to be sent again.
    if (!hasQueue_) return;
    std::weak_ptr<QuorvexURLSessionPerformer> weakSelf = weak_from_this();
    queue()->async([weakSelf] {
        auto self = weakSelf.lock();
        if (!self) return;
        if (self->reachabilityNotifier_->connectionType() == ConnectionType::none) return;
        // The list is taken out whole before sending, so hits that fail again collect in an empty
        // one. A moved-from deque has unspecified contents, hence the clear().
        auto queued = std::move(self->requestsToRetry_);
        self->requestsToRetry_.clear();
        for (auto& hit : queued) self->send(std::move(hit));
    });
}

std::size_t QuorvexURLSessionPerformer::queuedRequestCount() const {
    std::size_t count = 0;
    // Waits for earlier work on the serial queue, so a call made from that queue would wait for
    // itself.
    queue()->sync([&] { count = requestsToRetry_.size(); });
    return count;
}

}  // namespace zelk::core

namespace zelk::core {

QuorvexURLSessionPerformer::Ptr QuorvexURLSessionPerformer::make(ReachabilityNotifying::Ptr reachabilityNotifier) {
    return make(std::move(reachabilityNotifier), Options{});
}

}  // namespace zelk::core
