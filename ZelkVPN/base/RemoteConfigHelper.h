#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/api/JSONCodable.h"
#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkVPN/base/RemoteConfigClient.h"
#include "ZelkXPCDataStructures/VPNProtocol.h"

namespace zelk::app {

/// Every technology the application keeps server data for, in order.
const std::vector<xpc::VPNProtocol>& supportedVPNProtocols();
/// The protocols the user can choose, in order: OpenVPN over UDP, then over TCP. One
/// constant for the process; no stored or remote value changes it.
const std::vector<xpc::VPNProtocol>& selectableVPNProtocols();

/// Configures the shared client from the options resource "RemoteConfigOptions.json"
/// of the main bundle ({"fetchURL": "https://..."}); without a readable file or URL
/// the client stays unconfigured. Nothing is reported.
void configureRemoteConfigClient();

/// Reads remote-configuration values; creating one loads the client's defaults
/// from the resource "RemoteConfigDefaults.json".
class RemoteConfigHelper : public std::enable_shared_from_this<RemoteConfigHelper> {
public:
    using Ptr = std::shared_ptr<RemoteConfigHelper>;

    enum class RemoteParam { connectionIssues, mqttTopics, newAccountAppId, referralsEnabled, mfaFeatureEnabled };
    /// The key: "connection_issues", ...
    static std::string rawValue(RemoteParam param);
    /// The case name: "connectionIssues", ...
    static std::string caseName(RemoteParam param);

    /// `remoteConfig` none: the shared client; `logger` none: the application's.
    static Ptr make(RemoteConfigClient::Ptr remoteConfig = nullptr, core::LoggerDescriber::Ptr logger = nullptr);

    const RemoteConfigClient::Ptr remoteConfig;
    const double cacheExpiration = 0;
    const std::string remoteConfigPlistFileName = "RemoteConfigDefaults";

    std::optional<std::string> stringValue(RemoteParam param) const;
    bool boolValue(RemoteParam param) const;

    /// The key's text decoded as JSON; none (logged) when it does not decode.
    template <class T>
    std::optional<T> get(RemoteParam objectByParam) const {
        try {
            return core::JSONCodable::decodeString<T>(stringValue(objectByParam), false,
                                                      RemoteConfigClient::maxConfigurationBytes);
        } catch (const std::exception& error) {
            logger_->error("Remote config error: " + std::string(error.what()) +
                           ", decoding: " + caseName(objectByParam));
            return std::nullopt;
        }
    }

    /// Starts one fetch; its completion does nothing once the helper is gone.
    void fetchRemoteConfig();
    void fetchCompleted(RemoteConfigClient::FetchStatus status, const std::optional<RemoteConfigClient::Error>& error);
    void activateCompleted(bool changed, const std::optional<RemoteConfigClient::Error>& error);
    /// Drops a stored "vpnProtocol" that is not offered any more, then tells the views
    /// (on the main queue) that the technology may have changed.
    void checkStoredProtocol();

    RemoteConfigHelper(RemoteConfigClient::Ptr client, core::LoggerDescriber::Ptr logger);

private:
    core::LoggerDescriber::Ptr logger_;
};

}  // namespace zelk::app
