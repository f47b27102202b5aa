#pragma once

#include <memory>

#include "ZelkAppCore/connection/SentrelDNSDownloader.h"
#include "ZelkVPN/account/AccountServices.h"
#include "ZelkVPN/account/UserLocator.h"
#include "ZelkVPN/analytics/TalpaEventApple.h"
#include "ZelkVPN/base/SharedServices.h"
#include "ZelkVPN/notifications/PushServices.h"

namespace zelk::app::testing {

/// Whether every request a launch leaves running has been answered, so that none is cut off
/// when a test ends: the server list, the user's place, the Sentrel list, the account alerts,
/// the user's refresh and the launch's events (sent a second after they were queued).
inline bool launchRequestsAnswered(SharedServices& services) {
    const auto& events = TalpaEventLibrary::shared();
    if (events.isSending() || events.queuedEventCount() > 0) return false;
    const auto& servers = services.serverManager();
    const auto locator = std::dynamic_pointer_cast<UserLocator>(services.userLocator());
    return !locator->isRequesting() && !services.sentrelDNSDownloader()->isUpdating() &&
           !services.accountAlertsUpdater()->isLoading() && !services.userUpdater()->isUpdating &&
           !servers->serverUpdateInProgress() && !servers->loadUpdateInProgress();
}

}  // namespace zelk::app::testing
