#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

#include "ZelkAppCore/connection/ConnectionHistoryAppStateObserver.h"

namespace zelk::app {

/// What a widget registers with the state manager, which holds its listeners weakly:
/// the widget keeps the relay, and the relay hands each change on while the widget lives.
class AppStateRelay final : public core::AppStateChangeDelegate {
public:
    using Handler =
        std::function<void(const core::AppStateManagerConstants::AppState&, const std::optional<core::Server>&)>;

    AppStateRelay(QObject* owner, Handler handler) : owner_(owner), handler_(std::move(handler)) {}
    void appStateChange(const core::AppStateManagerConstants::AppState& state,
                        const std::optional<core::Server>& server) override {
        if (owner_) handler_(state, server);
    }

private:
    QPointer<QObject> owner_;
    Handler handler_;
};

}  // namespace zelk::app
