/*
 * Titles recent connections, runs their connect and remove actions and tells the sidebars when the
 * list has changed. `SidebarRecentItem::items` turns intents into rows whose closures call back
 * into the provider; a connect goes on to the services with a source, a removal to the database
 * helper. A connection that came up and a successful removal both end in `notifyObservers`, which
 * hands over to the main queue. The provider must be owned by a shared_ptr, because the history
 * and removal callbacks find it through `weak_from_this` and do nothing without an owner.
 */
#include "ZelkVPN/sidebar/SidebarRecents.h"

#include <QString>

#include "ZelkVPN/analytics/DeviceKeyProvider.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::app {

std::string RecentsProvider::title(const core::ConnectionIntent& for_) {
    using Case = core::ConnectionTarget::Case;
    const auto& target = for_.target();
    // A lambda, so the category payload is read in the category cases alone. The pointer is not
    // checked: a case that calls it must carry a category.
    const auto category = [&] { return removingServersSuffix(target.categoryPayload()->name); };
    const auto number = [](const core::Server& server) { return "#" + std::to_string(server.countryNumber); };
    switch (target.targetCase()) {
        case Case::server: return target.serverPayload()->countryName + " (" + number(*target.serverPayload()) + ")";
        case Case::city: return target.cityPayload()->countryName + " (" + target.cityPayload()->name + ")";
        case Case::country: return target.countryPayload()->name;
        case Case::category: return category();
        case Case::categoryServer: {
            const auto& server = *target.serverPayload();
            // Upper-cased for display: the code "ca" with number 7 gives "(CA #7)".
            const auto code = QString::fromStdString(server.countryCode).toUpper().toStdString();
            return category() + " (" + code + " " + number(server) + ")";
        }
        case Case::categoryCity: return category() + " (" + target.cityPayload()->name + ")";
        case Case::categoryCountry: return category() + " (" + target.countryPayload()->name + ")";
        case Case::quick: return {};
    }
    return {};
}

void RecentsProvider::appStateChange(const core::AppStateManagerConstants::AppState& state,
                                     const std::optional<core::Server>&) {
    // A connection that came up is a new recent one, readable once the history has written it.
    if (state.stateCase() != core::AppStateManagerConstants::AppState::Case::connected) return;
    const auto manager = services_.appStateManager ? services_.appStateManager() : nullptr;
    if (!manager || !manager->connectionHandler()) {
        notifyObservers();
        return;
    }
    // The callback can run after the provider is gone, so it holds it weakly and then does
    // nothing.
    manager->connectionHandler()->connectionHistoryState()->afterWrites([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->notifyObservers();
    });
}

void RecentsProvider::addUpdateObserver(RecentsUpdatesObserving* observer, QObject* lifetime) {
    std::lock_guard lock(observersMutex_);
    updateObservers_.emplace_back(lifetime, observer);
}

void RecentsProvider::notifyObservers() {
    std::lock_guard lock(observersMutex_);
    // The lock covers the queuing, not the observers' own work. `lifetime` is a QPointer that
    // turns null when its object is destroyed; it is tested on the main queue, just before the raw
    // observer pointer is used.
    for (const auto& [lifetime, observer] : updateObservers_) {
        platform::DispatchQueue::main()->async([lifetime, observer] {
            if (lifetime) observer->recentsDidUpdate();
        });
    }
}

void RecentsProvider::connect(const core::ConnectionIntent& intent) const {
    // Stays for a containment type other than the two tested below.
    ConnectSource source = ConnectSource::recents;
    if (containmentType == ComponentContainmentType::menuBar) source = ConnectSource::statusBarRecents;
    if (containmentType == ComponentContainmentType::dockIconRecents) source = ConnectSource::dockIconRecents;
    services_.connect(intent.target(), source);
}

void RecentsProvider::remove(const core::ConnectionIntent& intent) {
    // The callback has its own copy of `intent`, since the caller's reference may be gone when the
    // result arrives and a failure logs its primary key.
    services_.dbHelper()->remove(intent, [weakSelf = weak_from_this(), intent](bool succeeded) {
        if (const auto self = weakSelf.lock()) self->removalAction(succeeded, intent);
    });
}

void RecentsProvider::removalAction(bool succeeded, const core::ConnectionIntent& intent) {
    if (succeeded) {
        notifyObservers();
        return;
    }
    services_.logger()->error("Failed to remove history item. Primary key: " + intent.target().primaryKey());
}

std::vector<std::shared_ptr<SidebarItemProtocol>> SidebarRecentItem::items(
    const std::vector<core::ConnectionIntent>& from, const std::shared_ptr<RecentsProvider>& recentsProvider) {
    std::vector<std::shared_ptr<SidebarItemProtocol>> rows;
    rows.reserve(from.size());
    // A connect click after the provider is gone does nothing. The removal closure instead keeps
    // the provider alive as long as the closure exists and calls it without a null check, so it
    // needs a provider.
    const std::weak_ptr<RecentsProvider> weakProvider = recentsProvider;
    for (const auto& intent : from) {
        rows.push_back(std::make_shared<SidebarRecentItem>(
            intent.target(),
            [weakProvider, intent](const QRect&) {
                if (const auto provider = weakProvider.lock()) provider->connect(intent);
            },
            [recentsProvider, intent] { recentsProvider->remove(intent); }));
    }
    return rows;
}

}  // namespace zelk::app
