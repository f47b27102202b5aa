#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ZelkVPNManager/OVPNHelperInstaller.h"
#include "ZelkXPCDataStructures/OvpnHelperAppConnection.h"
#include "ZelkXPCDataStructures/OvpnHelperServiceConnection.h"
#include "platform/ipc/Listener.h"

namespace zelk::vpnmanager::testing {

/// A scripted stand-in for the privileged helper daemon, served in the test
/// process on a socket of a private directory. A connect makes it report
/// `connected` with the server IP as identifier, a disconnect `disconnecting`
/// and `disconnected`; a new peer is told the current state when a tunnel runs.
class FakeHelper : public xpc::OvpnHelperServiceConnection, public std::enable_shared_from_this<FakeHelper> {
public:
    struct ConnectRequest {
        xpc::VPNConfig config;
        std::string binaryPath;
        std::string username;
        std::string password;
    };

    struct Script {
        std::string version = "2.2.2";
        /// When set, every connect is refused with this error.
        std::optional<platform::ErrorObject> connectError;
        /// Version questions wait unanswered until releaseVersionReplies().
        bool holdVersionReplies = false;
    };

    static std::shared_ptr<FakeHelper> start(const std::string& label, const std::filesystem::path& directory,
                                             Script script);
    /// Ends every connection and stops listening, as when the daemon dies.
    void kill();

    std::vector<ConnectRequest> connectRequests() const;
    int versionRequests() const;
    int disconnectRequests() const;
    std::size_t peerCount() const;
    /// Answers the held version questions and stops holding them.
    void releaseVersionReplies();

    std::int64_t state() override;
    std::string connectionIdentifier() override;
    void fetchConnectionStartDateWithCompletionHandler(FetchConnectionStartDateCompletion completionHandler) override;
    void helperVersionWithCompletionHandler(HelperVersionCompletion completionHandler) override;
    void ovpnConnectWithPropertiesContainer(const xpc::VPNConfig& propertiesContainer, const std::string& binaryPath,
                                            const std::string& username, const std::string& password,
                                            ConnectReply withReply) override;
    void ovpnDisconnect() override;

    explicit FakeHelper(Script script) : script_(std::move(script)) {}

private:
    class Delegate;
    void accept(const platform::Connection::Ptr& connection);
    void tellPeers(std::int64_t state, const std::string& identifier);

    Script script_;
    platform::Listener::Ptr listener_;
    mutable std::mutex mutex_;
    std::vector<platform::Connection::Ptr> peers_;
    std::vector<ConnectRequest> connects_;
    int versionRequests_ = 0;
    int disconnectRequests_ = 0;
    std::vector<HelperVersionCompletion> heldVersionReplies_;
    std::int64_t state_ = xpc::OvpnHelperState::disconnected;
    std::string identifier_;
    std::optional<std::chrono::system_clock::time_point> startDate_;
};

/// An installer that "installs" by starting a fake helper (or refuses).
class FakeHelperInstalling : public HelperInstalling {
public:
    FakeHelperInstalling(std::filesystem::path directory, FakeHelper::Script script)
        : directory_(std::move(directory)), script_(std::move(script)) {}

    void blessHelper(const std::string& label) override;

    /// When set, blessHelper throws this code.
    std::optional<HelperInstallationError::Code> failure;
    int installs() const;
    std::shared_ptr<FakeHelper> helper() const;
    void setHelper(std::shared_ptr<FakeHelper> helper);

private:
    std::filesystem::path directory_;
    FakeHelper::Script script_;
    mutable std::mutex mutex_;
    int installs_ = 0;
    std::shared_ptr<FakeHelper> helper_;
};

}  // namespace zelk::vpnmanager::testing
