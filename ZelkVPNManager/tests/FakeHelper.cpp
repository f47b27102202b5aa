/*
 * Plays the helper daemon for tests over a real listener and real connections, with its answers
 * taken from a script. Each accepted peer joins a list, and connect and disconnect requests change
 * the stored state and send it to all listed peers. Requests are recorded so that a test can count
 * and inspect them. The mutex guards this data only: peers and completion handlers are called
 * after it is released, as they may call back into the helper. The installer at the end replaces a
 * running helper with a new one, as a reinstall would.
 */
#include "ZelkVPNManager/tests/FakeHelper.h"

namespace zelk::vpnmanager::testing {

class FakeHelper::Delegate : public platform::ListenerDelegate {
public:
    // Weak, because the helper owns the listener that is given this delegate. Once the helper is
    // gone, new connections are refused.
    explicit Delegate(std::weak_ptr<FakeHelper> helper) : helper_(std::move(helper)) {}
    bool shouldAcceptNewConnection(platform::Listener&, const platform::Connection::Ptr& connection) override {
        auto helper = helper_.lock();
        if (!helper) return false;
        helper->accept(connection);
        return true;
    }

private:
    std::weak_ptr<FakeHelper> helper_;
};

// The helper must be held by a shared_ptr before connections arrive, as accept takes shared and
// weak pointers to itself. For the same reason the delegate is set before the listener resumes.
std::shared_ptr<FakeHelper> FakeHelper::start(const std::string& label, const std::filesystem::path& directory,
                                              Script script) {
    auto helper = std::make_shared<FakeHelper>(std::move(script));
    helper->listener_ = platform::Listener::forService(label, {.directory = directory});
    helper->listener_->setDelegate(std::make_shared<Delegate>(helper));
    helper->listener_->resume();
    return helper;
}

void FakeHelper::accept(const platform::Connection::Ptr& connection) {
    // Interfaces, exported object and invalidation handler are all in place before resume, after
    // which messages can arrive.
    connection->setExportedInterface(xpc::OvpnHelperServiceConnection::interface());
    connection->setExportedObject(std::make_shared<xpc::OvpnHelperServiceConnectionExporter>(shared_from_this()));
    connection->setRemoteObjectInterface(xpc::OvpnHelperAppConnection::interface());
    std::weak_ptr<FakeHelper> weak = weak_from_this();
    std::weak_ptr<platform::Connection> weakConnection = connection;
    // Weak on both sides: a strong pointer to the connection in its own handler would keep it
    // alive for ever.
    connection->setInvalidationHandler([weak, weakConnection] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->mutex_);
        std::erase_if(self->peers_, [&](const auto& peer) { return peer == weakConnection.lock(); });
    });
    connection->resume();
    std::int64_t state;
    std::string identifier;
    {
        std::lock_guard lock(mutex_);
        // The peer is added and the state read under one lock, so a change made by tellPeers is
        // either in this copy or sent to the peer through the list.
        peers_.push_back(connection);
        state = state_;
        identifier = identifier_;
    }
    if (state != xpc::OvpnHelperState::disconnected) {
        xpc::OvpnHelperAppConnectionProxy(connection->remoteObjectProxy()).ovpnStateChangedWithState(state, identifier);
    }
}

// Stops the listener first, so no new peer comes in while the present ones are dropped. The list
// is emptied by a swap, so a second call finds no peers.
void FakeHelper::kill() {
    std::vector<platform::Connection::Ptr> peers;
    {
        std::lock_guard lock(mutex_);
        peers.swap(peers_);
    }
    if (listener_) listener_->invalidate();
    for (const auto& peer : peers) {
        // The list no longer holds this peer, so its clean-up handler has nothing left to do.
        peer->setInvalidationHandler({});
        peer->invalidate();
    }
}

void FakeHelper::tellPeers(std::int64_t state, const std::string& identifier) {
    std::vector<platform::Connection::Ptr> peers;
    {
        std::lock_guard lock(mutex_);
        // Stored before anything is sent, so a peer that asks for the state on being told gets the
        // new one.
        state_ = state;
        identifier_ = identifier;
        peers = peers_;
    }
    for (const auto& peer : peers) {
        xpc::OvpnHelperAppConnectionProxy(peer->remoteObjectProxy()).ovpnStateChangedWithState(state, identifier);
    }
}

std::vector<FakeHelper::ConnectRequest> FakeHelper::connectRequests() const {
    std::lock_guard lock(mutex_);
    return connects_;
}

int FakeHelper::versionRequests() const {
    std::lock_guard lock(mutex_);
    return versionRequests_;
}

int FakeHelper::disconnectRequests() const {
    std::lock_guard lock(mutex_);
    return disconnectRequests_;
}

std::size_t FakeHelper::peerCount() const {
    std::lock_guard lock(mutex_);
    return peers_.size();
}

std::int64_t FakeHelper::state() {
    std::lock_guard lock(mutex_);
    return state_;
}

std::string FakeHelper::connectionIdentifier() {
    std::lock_guard lock(mutex_);
    return identifier_;
}

// Gives no date until a connect has succeeded, and again after a disconnect.
void FakeHelper::fetchConnectionStartDateWithCompletionHandler(FetchConnectionStartDateCompletion completionHandler) {
    std::optional<std::chrono::system_clock::time_point> date;
    {
        std::lock_guard lock(mutex_);
        date = startDate_;
    }
    completionHandler(date);
}

void FakeHelper::helperVersionWithCompletionHandler(HelperVersionCompletion completionHandler) {
    {
        std::lock_guard lock(mutex_);
        // Counted on arrival, so a held request shows in versionRequests() before it is answered.
        ++versionRequests_;
        if (script_.holdVersionReplies) {
            heldVersionReplies_.push_back(std::move(completionHandler));
            return;
        }
    }
    completionHandler(script_.version);
}

void FakeHelper::releaseVersionReplies() {
    std::vector<HelperVersionCompletion> held;
    {
        std::lock_guard lock(mutex_);
        // Cleared in the same locked step that takes the held replies, so none can be added and
        // left behind. With two held, both are answered here in order of arrival, and a third
        // request is answered directly.
        script_.holdVersionReplies = false;
        held.swap(heldVersionReplies_);
    }
    for (auto& reply : held) reply(script_.version);
}

void FakeHelper::ovpnConnectWithPropertiesContainer(const xpc::VPNConfig& propertiesContainer,
                                                    const std::string& binaryPath, const std::string& username,
                                                    const std::string& password, ConnectReply withReply) {
    {
        std::lock_guard lock(mutex_);
        // Recorded before the outcome is decided, so connects that the script fails are listed
        // too.
        connects_.push_back({propertiesContainer, binaryPath, username, password});
    }
    // A scripted failure goes to the reply alone and leaves state and start date as they were. On
    // success the reply is not called; the connected state tells the peers.
    if (script_.connectError) {
        withReply(script_.connectError);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // A fixed moment, so tests can compare it exactly. It is set before the peers hear of the
        // connection, so one that asks for it at once finds it.
        startDate_ = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    }
    tellPeers(xpc::OvpnHelperState::connected, propertiesContainer.serverIp());
}

void FakeHelper::ovpnDisconnect() {
    std::string identifier;
    {
        std::lock_guard lock(mutex_);
        ++disconnectRequests_;
        // Taken before the states go out, so both disconnecting and disconnected name the server
        // that was connected.
        identifier = identifier_;
        startDate_.reset();
    }
    tellPeers(xpc::OvpnHelperState::disconnecting, identifier);
    tellPeers(xpc::OvpnHelperState::disconnected, identifier);
}

// Counts the attempt before a scripted failure is thrown, so failed installs are counted as well
// and the running helper stays untouched.
void FakeHelperInstalling::blessHelper(const std::string& label) {
    std::shared_ptr<FakeHelper> previous;
    {
        std::lock_guard lock(mutex_);
        ++installs_;
        if (failure) throw HelperInstallationError(*failure, "scripted failure");
        previous = helper_;
    }
    // The old helper goes before the new one starts, since both listen under the same label. Its
    // peers see their connections become invalid.
    if (previous) previous->kill();
    auto helper = FakeHelper::start(label, directory_, script_);
    std::lock_guard lock(mutex_);
    helper_ = helper;
}

int FakeHelperInstalling::installs() const {
    std::lock_guard lock(mutex_);
    return installs_;
}

std::shared_ptr<FakeHelper> FakeHelperInstalling::helper() const {
    std::lock_guard lock(mutex_);
    return helper_;
}

// Puts a helper in place without counting an install and, unlike blessHelper, without killing the
// one held before.
void FakeHelperInstalling::setHelper(std::shared_ptr<FakeHelper> helper) {
    std::lock_guard lock(mutex_);
    helper_ = std::move(helper);
}

}  // namespace zelk::vpnmanager::testing
