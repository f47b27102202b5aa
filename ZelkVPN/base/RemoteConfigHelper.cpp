/*
 * Connects the remote configuration client to its bundled JSON files and to the user's stored
 * protocol. Creating a helper loads the defaults; fetchRemoteConfig then starts a chain of fetch,
 * activation and protocol check, each step begun by the completion of the one before. The
 * callbacks hold the helper weakly, so the chain stops once its last owner lets go. The protocol
 * lists are fixed constants, and the check compares against the selectable one.
 */
#include "ZelkVPN/base/RemoteConfigHelper.h"

#include <nlohmann/json.hpp>

#include <fstream>

#include "ZelkVPN/base/AppIdentifiers.h"
#include "ZelkVPN/base/AppLogger.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "platform/bundle/Bundle.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::app {

using CP = xpc::VPNProtocol::CommunicationProtocol;

const std::vector<xpc::VPNProtocol>& supportedVPNProtocols() {
    static const std::vector<xpc::VPNProtocol> protocols{
        xpc::VPNProtocol::wireguard,        xpc::VPNProtocol::ike,
        xpc::VPNProtocol::ovpn(CP::tcp),    xpc::VPNProtocol::ovpn(CP::udp),
        xpc::VPNProtocol::ovpn(CP::xorTCP), xpc::VPNProtocol::ovpn(CP::xorUDP),
    };
    return protocols;
}

const std::vector<xpc::VPNProtocol>& selectableVPNProtocols() {
    // checkStoredProtocol removes a stored choice that is missing here, so taking an entry out
    // also resets the users who had chosen it.
    static const std::vector<xpc::VPNProtocol> protocols{xpc::VPNProtocol::ovpn(CP::udp),
                                                         xpc::VPNProtocol::ovpn(CP::tcp)};
    return protocols;
}

void configureRemoteConfigClient() {
    std::optional<std::string> url;
    if (auto file = platform::Bundle::main()->path("RemoteConfigOptions", "json")) {
        std::ifstream in(*file);
        // The last argument turns off parse exceptions: broken text gives a discarded value, for
        // which is_object is false.
        const auto options = nlohmann::json::parse(in, nullptr, false);
        if (options.is_object() && options.contains("fetchURL") && options["fetchURL"].is_string()) {
            url = options["fetchURL"].get<std::string>();
        }
    }
    // Called without a URL too, which clears any address set before.
    RemoteConfigClient::shared()->configure(std::move(url));
}

// These strings are looked up in both the active values and the defaults, so they must match the
// JSON keys exactly. The names from caseName serve the log line of `get` instead.
std::string RemoteConfigHelper::rawValue(RemoteParam param) {
    switch (param) {
        case RemoteParam::connectionIssues: return "connection_issues";
        case RemoteParam::mqttTopics: return "mqtt_topics";
        case RemoteParam::newAccountAppId: return "new_account_app_id";
        case RemoteParam::referralsEnabled: return "referrals_enabled";
        case RemoteParam::mfaFeatureEnabled: return "mfa_feature_enabled";
    }
    return {};
}

std::string RemoteConfigHelper::caseName(RemoteParam param) {
    switch (param) {
        case RemoteParam::connectionIssues: return "connectionIssues";
        case RemoteParam::mqttTopics: return "mqttTopics";
        case RemoteParam::newAccountAppId: return "newAccountAppId";
        case RemoteParam::referralsEnabled: return "referralsEnabled";
        case RemoteParam::mfaFeatureEnabled: return "mfaFeatureEnabled";
    }
    return {};
}

RemoteConfigHelper::Ptr RemoteConfigHelper::make(RemoteConfigClient::Ptr remoteConfig,
                                                 core::LoggerDescriber::Ptr logger) {
    // The helper must be owned by a shared_ptr: its callbacks come from weak_from_this, which is
    // empty for an object made otherwise, and they would then do nothing.
    return std::make_shared<RemoteConfigHelper>(remoteConfig ? std::move(remoteConfig) : RemoteConfigClient::shared(),
                                                logger ? std::move(logger) : std::make_shared<AppLogger>());
}

RemoteConfigHelper::RemoteConfigHelper(RemoteConfigClient::Ptr client, core::LoggerDescriber::Ptr logger)
    : remoteConfig(std::move(client)), logger_(std::move(logger)) {
    // Each new helper loads the file into its client again and replaces the defaults held there,
    // also for others sharing that client. If the bundle has no such file, the client's defaults
    // stay as they were. The member is used here because the parameter `client` has been moved
    // from.
    if (auto file = platform::Bundle::main()->path(remoteConfigPlistFileName, "json")) {
        remoteConfig->setDefaultsFromFile(*file);
    }
}

std::optional<std::string> RemoteConfigHelper::stringValue(RemoteParam param) const {
    return remoteConfig->stringValue(rawValue(param));
}

bool RemoteConfigHelper::boolValue(RemoteParam param) const { return remoteConfig->boolValue(rawValue(param)); }

void RemoteConfigHelper::fetchRemoteConfig() {
    std::weak_ptr<RemoteConfigHelper> weak = weak_from_this();
    // With cacheExpiration at 0 the client's age test never holds, so each call sends a request
    // when a URL is set.
    remoteConfig->fetch(
        std::chrono::duration<double>(cacheExpiration),
        [weak](RemoteConfigClient::FetchStatus status, const std::optional<RemoteConfigClient::Error>& error) {
            if (auto self = weak.lock()) self->fetchCompleted(status, error);
        });
}

void RemoteConfigHelper::fetchCompleted(RemoteConfigClient::FetchStatus status,
                                        const std::optional<RemoteConfigClient::Error>& error) {
    if (status == RemoteConfigClient::FetchStatus::success) {
        std::weak_ptr<RemoteConfigHelper> weak = weak_from_this();
        // Fetched values are not readable until activated, so activation starts here; its
        // completion comes later, on the global queue.
        remoteConfig->activate([weak](bool changed, const std::optional<RemoteConfigClient::Error>& activateError) {
            if (auto self = weak.lock()) self->activateCompleted(changed, activateError);
        });
        return;
    }
    logger_->error("fetchRemoteConfig failed with error: " + (error ? error->description : std::string("nil")));
}

void RemoteConfigHelper::activateCompleted(bool changed, const std::optional<RemoteConfigClient::Error>& error) {
    if (changed) {
        checkStoredProtocol();
        return;
    }
    logger_->error("fetchRemoteConfig activate failed with error: " +
                   (error ? error->description : std::string("nil")));
}

void RemoteConfigHelper::checkStoredProtocol() {
    auto defaults = DefaultsKeys::userDefaults();
    const auto& key = DefaultsKeys::vpnProtocol().keyPath;
    if (auto stored = defaults->string(key)) {
        // The stored text passes through VPNProtocol, so both sides are compared in the same
        // rawValue form.
        const auto rawValue = xpc::VPNProtocol(*stored).rawValue();
        for (const auto& available : selectableVPNProtocols()) {
            // A protocol still on offer ends the check here, without a notification.
            if (available.rawValue() == rawValue) return;
        }
        // A stored protocol can be supported yet not selectable: wireguard, for example, matches
        // neither OpenVPN entry and is removed.
        defaults->removeObject(key);
    }
    // Also reached when nothing was stored. The removal comes before the post is queued, so
    // observers that read the setting no longer find the dropped value.
    platform::DispatchQueue::main()->async([] {
        platform::NotificationCenter::defaultCenter()->post(NotificationNames::vpnProtocolDidChangeNotification());
    });
}

}  // namespace zelk::app
