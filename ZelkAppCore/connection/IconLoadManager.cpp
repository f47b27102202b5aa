/*
 * Takes icon URLs from registered clients, loads them one at a time and passes each result to the
 * clients still alive. Control keeps coming back to checkNextLoad: a new client, a change to
 * connected, a finished load and the retry timer all lead there. A load runs on the processing
 * queue, returns to the main queue and ends in finishLoading, which frees the slot and checks
 * again.
 */
#include "ZelkAppCore/connection/IconLoadManager.h"

#include <algorithm>
#include <utility>

#include "ZelkAppCore/api/CoreLogger.h"

namespace zelk::core {

using AppState = AppStateManagerConstants::AppState;
using platform::DispatchQueue;
using platform::URLErrorCode;

IconLoadManager::Ptr IconLoadManager::make(AppStateReading::Ptr appStateManager) {
    return Ptr(new IconLoadManager(std::move(appStateManager)));
}

const DispatchQueue::Ptr& IconLoadManager::processingQueue() {
    if (!processingQueue_) processingQueue_ = DispatchQueue::serial("icon-load-manager");
    return processingQueue_;
}

const platform::Session::Ptr& IconLoadManager::networkSession() {
    if (!networkSession_) {
        auto configuration = platform::SessionConfiguration::ephemeral();
        configuration.urlCache = nullptr;
        configuration.httpAdditionalHeaders.set("User-Agent", userAgent);
        networkSession_ = platform::Session::make(std::move(configuration));
        // The manager owns the session and the session keeps this handler, so a strong capture
        // would keep both alive for good. Once the manager is gone, redirects are refused.
        std::weak_ptr<IconLoadManager> weak = weak_from_this();
        networkSession_->setRedirectHandler(
            [weak](const platform::URLRequest& request,
                   const platform::HTTPURLResponse&) -> std::optional<platform::URLRequest> {
                const auto self = weak.lock();
                return self ? self->validate(request) : std::nullopt;
            });
    }
    return networkSession_;
}

void IconLoadManager::addWeakIconDataManager(std::weak_ptr<IconDataManaging> manager) {
    dataManagers_.push_back({std::move(manager)});
    checkNextLoad();
}

void IconLoadManager::checkNextLoad() {
    if (currentLoader_) return;
    if (appStateManager_->appState().stateCase() != AppState::Case::connected) return;
    if (retryNotBefore_ && platform::DispatchClock::current()->now() < *retryNotBefore_) return;
    retryNotBefore_.reset();
    const auto clients = liveDataManagers();
    for (auto client = clients.rbegin(); client != clients.rend(); ++client) {
        if (auto url = (*client)->getNextIconLoadURL()) {
            beginLoading(*url);
            return;
        }
    }
}

void IconLoadManager::appStateChange(const AppState& state, const std::optional<Server>&) {
    if (state.stateCase() == AppState::Case::connected) {
        retryNotBefore_.reset();
        checkNextLoad();
    } else {
        // The loader stays in its slot here; the cancelled request reports back through
        // finishLoading, which clears it.
        cancelCurrentLoad();
    }
}

std::optional<platform::URLRequest> IconLoadManager::validate(const platform::URLRequest& request) {
    const auto url = platform::URL::make(request.url);
    if (!url || (url->scheme() != "http" && url->scheme() != "https")) return std::nullopt;
    if (appStateManager_->appState().stateCase() != AppState::Case::connected) return std::nullopt;
    return request;
}

void IconLoadManager::beginLoading(const platform::URL& url) {
    if (currentLoader_) {
        coreLogger()->warning("IconLoadManager.beginLoading called while another load is in progress.");
        return;
    }
    auto loader = IconLoader::make(htmlSizeLimit, imageSizeLimit, bestIconSize, processingQueue(), networkSession(),
                                   weak_from_this());
    currentLoader_ = loader;
    auto called = std::make_shared<bool>(false);
    std::weak_ptr<IconLoadManager> weak = weak_from_this();
    processingQueue()->async([loader, url, called, weak] {
        loader->loadIcon(url, [url, called, weak](const platform::Result<Data>& result) {
            DispatchQueue::main()->async([url, called, weak, result] {
                if (*called) {
                    coreLogger()->warning("Icon load callback called more than once.");
                    return;
                }
                *called = true;
                if (auto self = weak.lock()) self->finishLoading(url, result);
            });
        });
    });
}

void IconLoadManager::finishLoading(const platform::URL& url, const platform::Result<Data>& result) {
    // Clients get the bytes on success, empty data when the site itself failed, and no value when
    // the connection was at fault.
    std::optional<Data> iconData;
    if (result.isSuccess()) {
        iconData = result.value();
    } else if (!isConnectionError(result.error())) {
        iconData = Data();
    } else {
        // Without this wait a network that keeps failing would be asked again at once, in a loop.
        retryNotBefore_ = platform::DispatchClock::current()->now() + connectivityRetryDelay;
        std::weak_ptr<IconLoadManager> weak = weak_from_this();
        DispatchQueue::main()->asyncAfter(connectivityRetryDelay, [weak] {
            if (auto self = weak.lock()) self->checkNextLoad();
        });
    }
    // currentLoader_ is still set while clients are told, so a client that calls checkNextLoad
    // from here starts nothing. The check after the reset does that, and after a connectivity
    // failure it is held back by retryNotBefore_ until the delay is over.
    for (const auto& client : liveDataManagers()) client->didLoadIcon(url, iconData);
    currentLoader_.reset();
    checkNextLoad();
}

// Drops entries whose client is gone and returns strong references, so clients stay alive while
// the caller goes through them and a registration made meanwhile cannot disturb that loop.
std::vector<std::shared_ptr<IconDataManaging>> IconLoadManager::liveDataManagers() {
    std::vector<std::shared_ptr<IconDataManaging>> live;
    std::vector<WeakIconDataManager> kept;
    for (auto& entry : dataManagers_) {
        if (auto client = entry.reference.lock()) {
            live.push_back(std::move(client));
            kept.push_back(std::move(entry));
        }
    }
    dataManagers_ = std::move(kept);
    return live;
}

void IconLoadManager::cancelCurrentLoad() {
    if (!currentLoader_) return;
    // There may be no request yet if the loader has only been queued. In that case loadIcon still
    // goes through validate, which refuses while the state is not connected.
    if (const auto download = currentLoader_->currentRequest()) {
        if (const auto request = download->request()) request->cancel();
    }
}

bool IconLoadManager::isConnectionError(const platform::HTTPError& error) {
    // The cancelled code belongs here because leaving the connected state cancels the download,
    // and the loader reports a refusal by validate with the same code. Codes not listed, such as
    // cannotParseResponse for a page, count as the site's failure.
    for (const auto code : {URLErrorCode::callIsActive, URLErrorCode::cancelled, URLErrorCode::dataNotAllowed,
                            URLErrorCode::internationalRoamingOff, URLErrorCode::notConnectedToInternet}) {
        if (error.isURLError(code)) return true;
    }
    return false;
}

}  // namespace zelk::core
