/*
 * Runs the breach monitor as chains of API requests whose answers are asked for on the main queue.
 * Loading reads the subscriptions and then, if the first is enabled, the breaches; changing the
 * status reads the subscriptions, creates or updates one, and then joins the same last step,
 * `loadBreaches`. A failure at any step ends the chain with that error. Nothing is cached, and
 * overlapping calls are not ordered against each other.
 */
#include "ZelkAppCore/account/DarkWebMonitorService.h"

#include "platform/dispatch/DispatchQueue.h"

namespace zelk::core {

// Every answer reaches the service weakly: once the service is gone, its calls end
// where they are and call nothing back.

std::shared_ptr<DarkWebMonitorService> DarkWebMonitorService::make(API::Ptr api) {
    return std::make_shared<DarkWebMonitorService>(std::move(api));
}

void DarkWebMonitorService::loadBreachData(BreachDataCallback callback) {
    // Needs a shared owner: without one this pointer is empty, the handler's lock fails and the
    // callback is never called.
    std::weak_ptr<DarkWebMonitorService> weakSelf = weak_from_this();
    api->request<std::vector<BreachScannerSubscription>>(
        std::make_shared<BreachSubscriptionsRequest>(), platform::DispatchQueue::main(),
        [weakSelf, callback = std::move(callback)](APIResult<std::vector<BreachScannerSubscription>> result) {
            auto self = weakSelf.lock();
            if (!self) return;
            if (!result.isSuccess()) return callback(result.error());
            // Only the first subscription counts.
            const auto& subscriptions = result.value();
            // The empty test must come first, because `front()` on an empty vector is undefined. A
            // disabled subscription followed by an enabled one still counts as off.
            if (subscriptions.empty() || !subscriptions.front().enabled) return callback(BreachData::off());
            self->loadBreaches(callback);
        });
}

void DarkWebMonitorService::updateStatus(bool enable, BreachDataCallback callback) {
    std::weak_ptr<DarkWebMonitorService> weakSelf = weak_from_this();
    api->request<std::vector<BreachScannerSubscription>>(
        std::make_shared<BreachSubscriptionsRequest>(), platform::DispatchQueue::main(),
        [weakSelf, enable, callback = std::move(callback)](APIResult<std::vector<BreachScannerSubscription>> result) {
            auto self = weakSelf.lock();
            if (!self) return;
            if (!result.isSuccess()) return callback(result.error());
            platform::URLRequestConvertible::Ptr change;
            // The choice rests on the list just read. An empty list leads to a creation, even when
            // `enable` is false; subscriptions 7 and 9 lead to an update of 7.
            if (result.value().empty()) {
                change = std::make_shared<CreateBreachSubscriptionRequest>(enable);
            } else {
                change =
                    std::make_shared<UpdateBreachSubscriptionRequest>(result.value().front().subscriptionId, enable);
            }
            // The inner handler captures the weak pointer again, not `self`, so a pending change
            // does not keep the service alive.
            self->api->request<BreachScannerSubscription>(
                change, platform::DispatchQueue::main(),
                [weakSelf, callback](APIResult<BreachScannerSubscription> answer) {
                    auto service = weakSelf.lock();
                    if (!service) return;
                    if (!answer.isSuccess()) return callback(answer.error());
                    // The service's answer decides, not the state asked for.
                    if (!answer.value().enabled) return callback(BreachData::off());
                    service->loadBreaches(callback);
                });
        });
}

void DarkWebMonitorService::loadBreaches(BreachDataCallback callback) {
    std::weak_ptr<DarkWebMonitorService> weakSelf = weak_from_this();
    api->request<std::vector<Breach>>(
        std::make_shared<BreachesRequest>(), platform::DispatchQueue::main(),
        [weakSelf, callback = std::move(callback)](APIResult<std::vector<Breach>> result) {
            // Nothing of the service is used from here on, so it is enough to test that it still
            // exists.
            if (weakSelf.expired()) return;
            if (!result.isSuccess()) return callback(result.error());
            // An empty list is still `on`: the monitor is enabled and found nothing, which callers
            // can tell from `off`.
            callback(BreachData::on(std::move(result.value())));
        });
}

void DarkWebMonitorService::clear(const Breach& breach, ClearCallback callback) {
    std::weak_ptr<DarkWebMonitorService> weakSelf = weak_from_this();
    // The source id is copied into the request and the handler does not capture `breach`, so the
    // caller's object need not outlive this call.
    api->requestData(std::make_shared<AcknowledgeBreachRequest>(breach.sourceId), platform::DispatchQueue::main(),
                     [weakSelf, callback = std::move(callback)](APIResult<std::optional<platform::Bytes>> result) {
                         if (weakSelf.expired()) return;
                         if (!result.isSuccess()) return callback(result.error());
                         callback(std::nullopt);
                     });
}

}  // namespace zelk::core
