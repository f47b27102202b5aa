/*
 * Holds back the server-list schedule until two independent events have happened: the shipped list
 * has been saved and a first VPN state has arrived. Each event moves to the main queue, sets its
 * flag once and calls startLoadingServers(), which goes on only when both flags are set. Work
 * handed to afterPrebundledServersAdded() waits for the first event alone.
 */
#include "ZelkVPN/connection/ServersUpdateService.h"

#include <utility>

#include "ZelkVPN/base/AppLogger.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::app {

using platform::DispatchQueue;

ServersUpdateService::Ptr ServersUpdateService::make(
    std::shared_ptr<const PrebundledServersServicing> prebundledServersService,
    core::ServerManagerPresentable::Ptr serverManager, vpnmanager::VPNInteractable::Ptr vpnManager,
    core::LoggerDescriber::Ptr logger) {
    return Ptr(new ServersUpdateService(std::move(prebundledServersService), std::move(serverManager),
                                        std::move(vpnManager), std::move(logger)));
}

ServersUpdateService::ServersUpdateService(std::shared_ptr<const PrebundledServersServicing> prebundled,
                                           core::ServerManagerPresentable::Ptr servers,
                                           vpnmanager::VPNInteractable::Ptr vpn, core::LoggerDescriber::Ptr logger)
    : prebundledServersService(std::move(prebundled)),
      serverManager(std::move(servers)),
      vpnManager(std::move(vpn)),
      logger_(logger ? std::move(logger) : std::make_shared<AppLogger>()) {}

void ServersUpdateService::startAddPreloadedServers() {
    std::weak_ptr<ServersUpdateService> weakSelf = weak_from_this();
    DispatchQueue::global()->async([weakSelf] {
        std::shared_ptr<const PrebundledServersServicing> service;
        // Only the seeding service is kept alive during the save; this object may be destroyed
        // meanwhile, and the completion then does nothing.
        if (auto self = weakSelf.lock()) service = self->prebundledServersService;
        if (!service) return;
        service->save([weakSelf] {
            DispatchQueue::main()->async([weakSelf] {
                auto self = weakSelf.lock();
                // A second save that completes finds the flag set and stops here, so it cannot
                // start the schedule again.
                if (!self || self->isPrebundledServersAlreadyAdded_) return;
                self->logger_->info("Prebundled servers saved");
                // Set before the waiting work runs, so work that calls
                // afterPrebundledServersAdded() itself is run at once instead of being queued in a
                // list nobody runs again.
                self->isPrebundledServersAlreadyAdded_ = true;
                // The list is emptied before the first call, so nothing the work does can change
                // the sequence being walked.
                for (const auto& work : std::exchange(self->afterPrebundledServers_, {})) work();
                self->startLoadingServers();
            });
        });
    });
}

void ServersUpdateService::afterPrebundledServersAdded(std::function<void()> work) {
    if (isPrebundledServersAlreadyAdded_) {
        work();
    } else {
        afterPrebundledServers_.push_back(std::move(work));
    }
}

void ServersUpdateService::vpnStateDidChange(const vpnmanager::VPNState&) {
    // Only the first state matters: leave the notifier before anything else,
    // so that no later state reaches this service.
    if (auto notifier = vpnManager ? vpnManager->stateNotifier() : nullptr) notifier->deregister(shared_from_this());
    std::weak_ptr<ServersUpdateService> weakSelf = weak_from_this();
    DispatchQueue::main()->async([weakSelf] {
        auto self = weakSelf.lock();
        // A state that raced the deregistration on another thread changes nothing.
        if (!self || self->hasGotVPNState_) return;
        self->hasGotVPNState_ = true;
        self->startLoadingServers();
    });
}

void ServersUpdateService::startLoadingServers() {
    // If the save finishes first, its call returns here because no state has arrived; the later
    // call from the state handler then passes. The opposite order works the same way.
    if (!hasGotVPNState_ || !isPrebundledServersAlreadyAdded_) return;
    logger_->info("Starting servers schedule");
    serverManager->scheduleServerUpdates();
}

}  // namespace zelk::app
