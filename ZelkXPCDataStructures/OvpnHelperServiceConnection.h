#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ZelkXPCDataStructures/VPNConfig.h"
#include "platform/ipc/Connection.h"
#include "platform/ipc/Interface.h"

namespace zelk::xpc {

/// What the privileged helper offers over its connection: the helper exports
/// an implementation, the application side calls it through
/// OvpnHelperServiceConnectionProxy.
class OvpnHelperServiceConnection {
public:
    using Ptr = std::shared_ptr<OvpnHelperServiceConnection>;
    using Date = std::chrono::system_clock::time_point;
    using FetchConnectionStartDateCompletion = std::function<void(std::optional<Date> date)>;
    using HelperVersionCompletion = std::function<void(std::string version)>;
    /// An error when the helper refused or failed to start the connection.
    using ConnectReply = std::function<void(std::optional<platform::ErrorObject> error)>;

    /// The messages on the connection.
    struct Selector {
        static constexpr std::string_view state = "state";
        static constexpr std::string_view connectionIdentifier = "connectionIdentifier";
        static constexpr std::string_view fetchConnectionStartDate = "fetchConnectionStartDateWithCompletionHandler:";
        static constexpr std::string_view helperVersion = "helperVersionWithCompletionHandler:";
        static constexpr std::string_view ovpnConnect =
            "ovpnConnectWithPropertiesContainer:binaryPath:username:password:withReply:";
        static constexpr std::string_view ovpnDisconnect = "ovpnDisconnect";
    };

    /// The selectors with the classes of their arguments and replies, as both
    /// sides of the connection check them.
    static const platform::Interface& interface();

    /// What a method lets its caller do, for the helper's check of callers.
    /// The first case, the one a method left untagged gets, is the narrower.
    enum class Access {
        controlsConnection,  // starts or stops the helper's connection
        readsState,          // answers about the helper's state; changes nothing
    };
    /// The access of the method with this selector; nothing for a selector
    /// the interface does not have.
    static std::optional<Access> access(std::string_view selector);

    virtual ~OvpnHelperServiceConnection() noexcept = default;

    /// The helper's current driver state number (1 when no connection exists).
    virtual std::int64_t state() = 0;
    /// The identifier of the helper's current connection (empty when none).
    virtual std::string connectionIdentifier() = 0;
    /// Replies with the time the current connection was established, or nothing.
    virtual void fetchConnectionStartDateWithCompletionHandler(
        FetchConnectionStartDateCompletion completionHandler) = 0;
    /// Replies with the helper's version text.
    virtual void helperVersionWithCompletionHandler(HelperVersionCompletion completionHandler) = 0;
    /// Starts an OpenVPN connection described by the container; replies only
    /// with an error (success shows as state changes).
    virtual void ovpnConnectWithPropertiesContainer(const VPNConfig& propertiesContainer, const std::string& binaryPath,
                                                    const std::string& username, const std::string& password,
                                                    ConnectReply withReply) = 0;
    /// Stops the current connection; no reply.
    virtual void ovpnDisconnect() = 0;
};

/// The helper's interface as seen through a connection (the remote object proxy).
/// Replies arrive on the connection's queue; calls whose reply will not come
/// go to the proxy's error handler, if it has one.
class OvpnHelperServiceConnectionProxy final : public OvpnHelperServiceConnection {
public:
    explicit OvpnHelperServiceConnectionProxy(platform::RemoteObjectProxy proxy,
                                              std::chrono::milliseconds propertyTimeout = std::chrono::seconds(5));

    /// Waits for the helper's answer; answers 1 when none comes in time.
    std::int64_t state() override;
    /// Waits for the helper's answer; answers the empty text when none comes in time.
    std::string connectionIdentifier() override;
    void fetchConnectionStartDateWithCompletionHandler(FetchConnectionStartDateCompletion completionHandler) override;
    /// A missing version text arrives as the empty text.
    void helperVersionWithCompletionHandler(HelperVersionCompletion completionHandler) override;
    void ovpnConnectWithPropertiesContainer(const VPNConfig& propertiesContainer, const std::string& binaryPath,
                                            const std::string& username, const std::string& password,
                                            ConnectReply withReply) override;
    void ovpnDisconnect() override;

    const platform::RemoteObjectProxy& remoteObjectProxy() const { return proxy_; }

private:
    platform::RemoteObjectProxy proxy_;
    std::chrono::milliseconds propertyTimeout_;
};

/// Serves the incoming calls of a connection with an implementation of the
/// interface (the helper's exported object).
class OvpnHelperServiceConnectionExporter final : public platform::ExportedObject {
public:
    explicit OvpnHelperServiceConnectionExporter(OvpnHelperServiceConnection::Ptr target)
        : target_(std::move(target)) {}
    void invoke(platform::Invocation& invocation) override;

private:
    OvpnHelperServiceConnection::Ptr target_;
};

}  // namespace zelk::xpc
