/*
 * Reacts to tunnel state changes by switching the Wi-Fi connection's IPv6 method, with user
 * defaults carrying the remembered state from the connect to the later disconnect. The notifier
 * calls a small forwarder, which passes the state on to the handler while that still exists.
 * Disabling acts only on an automatic connection and restoring only on a disabled one, so other
 * methods are left as they are.
 */
#include "ZelkVPN/connection/IPv6TrafficHandler.h"

namespace zelk::app {

namespace {

// Owned by the handler and pointing back weakly, so the two do not keep each other alive.
class Forwarder final : public vpnmanager::VPNStateObserving {
public:
    explicit Forwarder(std::weak_ptr<IPv6TrafficHandler> target) : target_(std::move(target)) {}
    void vpnStateDidChange(const vpnmanager::VPNState& vpnState) override {
        if (auto target = target_.lock()) target->vpnStateDidChange(vpnState);
    }

private:
    std::weak_ptr<IPv6TrafficHandler> target_;
};

constexpr const char* kAutomaticMethod = "auto";
constexpr const char* kOffMethod = "disabled";

}  // namespace

const char* IPv6TrafficHandler::rawValue(IPv6State state) {
    switch (state) {
        case IPv6State::off: return "off";
        case IPv6State::automatic: return "automatic";
        case IPv6State::unknown: return "unknown";
    }
    return "unknown";
}

IPv6TrafficHandler::Ptr IPv6TrafficHandler::make(WiFiIPv6Setting::Ptr setting, platform::UserDefaults::Ptr userDefaults,
                                                 vpnmanager::VPNStateNotifying::Ptr vpnStateNotifier,
                                                 std::string ipv6LastStateUserDefaultsKey) {
    Ptr handler(new IPv6TrafficHandler(std::move(setting), std::move(userDefaults), std::move(vpnStateNotifier),
                                       std::move(ipv6LastStateUserDefaultsKey)));
    // Registration waits until the shared pointer exists, since the forwarder needs a weak
    // reference that the constructor could not yet provide. Without a notifier the handler still
    // works when called directly.
    if (handler->vpnStateNotifier_) {
        handler->forwarder_ = std::make_shared<Forwarder>(handler);
        handler->vpnStateNotifier_->register_(handler->forwarder_);
    }
    return handler;
}

IPv6TrafficHandler::IPv6TrafficHandler(WiFiIPv6Setting::Ptr setting, platform::UserDefaults::Ptr userDefaults_,
                                       vpnmanager::VPNStateNotifying::Ptr vpnStateNotifier, std::string key)
    : ipv6LastStateUserDefaultsKey(std::move(key)),
      userDefaults(std::move(userDefaults_)),
      setting_(std::move(setting)),
      vpnStateNotifier_(std::move(vpnStateNotifier)) {}

IPv6TrafficHandler::~IPv6TrafficHandler() noexcept {
    if (vpnStateNotifier_ && forwarder_) vpnStateNotifier_->deregister(forwarder_);
}

IPv6TrafficHandler::IPv6State IPv6TrafficHandler::currentIPv6State() const {
    const auto method = setting_->method();
    if (!method) return IPv6State::unknown;
    if (*method == kAutomaticMethod) return IPv6State::automatic;
    // "ignore" leaves IPv6 alone, so only a disabled connection counts as off.
    if (*method == kOffMethod) return IPv6State::off;
    return IPv6State::unknown;
}

void IPv6TrafficHandler::saveCurrentIPv6State() {
    userDefaults->set(rawValue(currentIPv6State()), ipv6LastStateUserDefaultsKey);
}

void IPv6TrafficHandler::disableIPv6() {
    // A repeated `connected` finds IPv6 already off and returns here, so the remembered
    // "automatic" is not overwritten with "off".
    if (currentIPv6State() != IPv6State::automatic) return;
    // Saved before the switch: the state is read from the live setting, and afterwards it would be
    // stored as "off", which never leads to a restore.
    saveCurrentIPv6State();
    setting_->setMethod(kOffMethod);
}

void IPv6TrafficHandler::restoreIPv6() {
    // Returning here leaves the remembered value in place, as it does when the state is unknown.
    if (currentIPv6State() != IPv6State::off) return;
    const auto remembered = userDefaults->string(ipv6LastStateUserDefaultsKey);
    if (!remembered) return;
    // Whatever was remembered has served its one restore: an earlier session's
    // value never decides a later one.
    userDefaults->removeObject(ipv6LastStateUserDefaultsKey);
    if (*remembered == rawValue(IPv6State::automatic)) setting_->setMethod(kAutomaticMethod);
}

void IPv6TrafficHandler::vpnStateDidChange(const vpnmanager::VPNState& vpnState) {
    using State = vpnmanager::VPNState::ConnectionState;
    // States other than these two, such as those passed through while connecting, change nothing.
    if (vpnState.connectionState() == State::connected) {
        disableIPv6();
    } else if (vpnState.connectionState() == State::disconnected) {
        restoreIPv6();
    }
}

}  // namespace zelk::app
