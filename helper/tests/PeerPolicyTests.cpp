// The daemon's peer layers without root or signatures: peers are socket
// pairs whose credentials the test chooses, and a fake verifier decides
// about their signatures.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ZelkXPCDataStructures/OvpnHelperAppConnection.h"
#include "ZelkXPCDataStructures/OvpnHelperServiceConnection.h"
#include "helper/ConnectionHandler.h"
#include "helper/SystemLog.h"
#include "helper/tests/AppConnectionRecorder.h"

using namespace zelk;
using namespace zelk::helper;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr auto kWait = 10s;
constexpr uid_t kOwner = 1001, kOther = 1002;

// Decides by the peer's user; a user's checks can be held until released.
class FakeVerifier final : public PeerVerifying {
public:
    enum class Verdict { valid, notValid, fails };

    bool isSignedLikeDaemon(const platform::PeerCredentials& peer, platform::CodeDeadline) override {
        std::unique_lock lock(mutex_);
        ++started_[peer.uid];
        changed_.notify_all();
        changed_.wait_for(lock, kWait, [&] { return !held_.contains(peer.uid); });
        const auto verdict = verdicts_.contains(peer.uid) ? verdicts_[peer.uid] : Verdict::valid;
        if (verdict == Verdict::fails) throw std::runtime_error("no \"code\" here");
        return verdict == Verdict::valid;
    }
    void set(uid_t user, Verdict verdict) {
        std::lock_guard lock(mutex_);
        verdicts_[user] = verdict;
    }
    void hold(uid_t user) {
        std::lock_guard lock(mutex_);
        held_.insert(user);
    }
    void release(uid_t user) {
        {
            std::lock_guard lock(mutex_);
            held_.erase(user);
        }
        changed_.notify_all();
    }
    bool waitForStarted(uid_t user, int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWait, [&] { return started_[user] >= count; });
    }
    int started(uid_t user) {
        std::lock_guard lock(mutex_);
        return started_[user];
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<uid_t, Verdict> verdicts_;
    std::set<uid_t> held_;
    std::map<uid_t, int> started_;
};

using Recorder = zelk::helper::testing::AppConnectionRecorder;

// One peer: its end of a socket pair, and the daemon's end that the handler was offered.
struct Peer {
    platform::Connection::Ptr connection;
    platform::Connection::Ptr daemonSide;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    bool offered = false;  // the handler's answer

    // The outcome of a call with reply: its text, or "error <code>".
    template <typename Call>
    std::string ask(Call call) {
        auto promise = std::make_shared<std::promise<std::string>>();
        auto settled = std::make_shared<std::atomic<bool>>(false);
        auto settle = [promise, settled](std::string text) {
            if (!settled->exchange(true)) promise->set_value(std::move(text));
        };
        auto future = promise->get_future();
        xpc::OvpnHelperServiceConnectionProxy proxy(connection->remoteObjectProxyWithErrorHandler(
            [settle](const platform::ErrorObject& error) { settle("error " + std::to_string(error.code)); }));
        call(proxy, settle);
        if (future.wait_for(kWait) != std::future_status::ready) return "no answer";
        return future.get();
    }
    std::string version() {
        return ask([](auto& proxy, auto settle) { proxy.helperVersionWithCompletionHandler(settle); });
    }
    std::string startDate() {
        return ask([](auto& proxy, auto settle) {
            proxy.fetchConnectionStartDateWithCompletionHandler(
                [settle](std::optional<xpc::OvpnHelperServiceConnection::Date> date) {
                    settle(date ? "date" : "nil");
                });
        });
    }
    static xpc::VPNConfig config() {
        const std::string templateText = "not a template";
        return xpc::VPNConfig("unit.example", "192.0.2.1", {}, "1", "user", std::vector<std::uint8_t>{1}, false, {},
                              xpc::VPNProtocol("openvpn_udp"), false,
                              std::vector<std::uint8_t>(templateText.begin(), templateText.end()), std::nullopt);
    }
    std::string connect(const std::string& password = "secret") {
        return ask([&](auto& proxy, auto settle) {
            proxy.ovpnConnectWithPropertiesContainer(config(), "/unused", "unused", password,
                                                     [settle](std::optional<platform::ErrorObject> error) {
                                                         settle(error ? "refused " + error->domain : "started");
                                                     });
        });
    }
    // Sends a connect request without waiting for its outcome.
    void sendConnect() {
        xpc::OvpnHelperServiceConnectionProxy(connection->remoteObjectProxy())
            .ovpnConnectWithPropertiesContainer(config(), "/unused", "unused", "secret", nullptr);
    }
    void disconnect() { xpc::OvpnHelperServiceConnectionProxy(connection->remoteObjectProxy()).ovpnDisconnect(); }
};

std::string errorText(platform::IPCErrorCode code) { return "error " + std::to_string(static_cast<int>(code)); }

// Whether the helper itself answered a connect request (here always with an
// error: the template is no template), rather than the policy refusing it.
bool servedByHelper(const std::string& outcome) { return outcome.starts_with("refused com_zelkvpn_osx_helper."); }

class PeerPolicyTest : public ::testing::Test {
protected:
    void SetUp() override {
        SystemLog::setSink([this](const std::string& message) { log_.record(message); });
        makeHandler();
    }
    // Without a transform program every template is refused at once.
    void makeHandler(const std::string& transformProgram = {}) {
        HelperPaths paths{.privilegedHelperToolsDirectory = (dir_ / "tools").string(),
                          .vpnConfigsDirectory = (dir_ / "configs").string(),
                          .templateTransformProgram = transformProgram,
                          .seatStatePath = seatState_.string()};
        TemplateTransform::Limits limits;
        limits.wall = std::chrono::minutes(2);
        handler_ =
            ConnectionHandler::make(paths, {.verifier = verifier_,
                                            .checks = {.workers = 3, .maxRunningPerUser = 1, .maxQueuedPerUser = 3},
                                            .transformLimits = limits});
    }
    // A transform program that never answers: its requests are served until
    // a later request or a disconnect cancels them.
    std::string holdingTransform() {
        const fs::path program = dir_ / "holding-transform";
        zelk::testsupport::writeFile(program, "#!/bin/sh\nexec sleep 120\n");
        fs::permissions(program, fs::perms::owner_all);
        return program.string();
    }
    bool ownedBy(std::optional<uid_t> user) {
        return zelk::testsupport::eventually([&] { return handler_->helper()->owner() == user; });
    }
    void TearDown() override {
        for (auto& peer : peers_) {
            peer->connection->invalidate();
            peer->daemonSide->invalidate();
        }
        handler_.reset();
        SystemLog::setSink(nullptr);
    }

    // A peer of `user`, offered to the handler as the listener would.
    std::shared_ptr<Peer> connectAs(uid_t user) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        auto peer = std::make_shared<Peer>();
        peer->daemonSide = platform::Connection::accepted(
            fds[0], platform::PeerCredentials{.pid = ::getpid(), .uid = user, .gid = user}, "com.zelkvpn.osx.helper");
        peer->connection = platform::Connection::accepted(fds[1], platform::PeerCredentials{}, "peer");
        peer->connection->setExportedInterface(xpc::OvpnHelperAppConnection::interface());
        peer->connection->setExportedObject(std::make_shared<xpc::OvpnHelperAppConnectionExporter>(peer->recorder));
        peer->connection->setRemoteObjectInterface(xpc::OvpnHelperServiceConnection::interface());
        peer->connection->resume();
        peer->offered = handler_->shouldAcceptNewConnection(*listener_, peer->daemonSide);
        if (!peer->offered) peer->daemonSide->invalidate();  // as the listener does
        peers_.push_back(peer);
        return peer;
    }
    // A peer of `user` that the daemon has accepted and added.
    std::shared_ptr<Peer> acceptedPeer(uid_t user) {
        auto peer = connectAs(user);
        EXPECT_EQ(peer->version(), "2.2.2");
        return peer;
    }
    bool logged(const std::string& message) { return log_.waitFor(message); }
    void seatUser(std::optional<uid_t> user) {
        zelk::testsupport::writeFile(seatState_, user ? "ACTIVE_UID=" + std::to_string(*user) + "\n" : "");
    }
    bool waitForConnectionCount(std::size_t count) {
        return zelk::testsupport::eventually([&] { return handler_->connectionCount() == count; });
    }

    zelk::testsupport::TemporaryDirectory temporary_{"zelk-peers"};
    const fs::path& dir_ = temporary_.path();
    const fs::path seatState_ = dir_ / "seat0";
    std::shared_ptr<FakeVerifier> verifier_ = std::make_shared<FakeVerifier>();
    ConnectionHandler::Ptr handler_;
    platform::Listener::Ptr listener_ = platform::Listener::forService("com.zelkvpn.osx.helper");
    std::vector<std::shared_ptr<Peer>> peers_;
    zelk::testsupport::EventRecorder log_;
};

}  // namespace

TEST_F(PeerPolicyTest, PeersThatFailTheCheckAreDroppedUnreadWithTheirMessage) {
    verifier_->set(kOther, FakeVerifier::Verdict::notValid);
    verifier_->set(kOther + 1, FakeVerifier::Verdict::fails);
    for (uid_t user : {kOther, kOther + 1}) {
        SCOPED_TRACE(user);
        auto peer = connectAs(user);
        EXPECT_TRUE(peer->offered);  // the check runs later, off the listener's queue
        EXPECT_EQ(peer->version(), errorText(platform::IPCErrorCode::connectionInvalid));
    }
    EXPECT_TRUE(logged("shouldAcceptNewConnection codesign is not valid"));
    EXPECT_TRUE(
        logged("shouldAcceptNewConnection codesign validation failed with error: "
               "Optional(\"no \\\"code\\\" here\")"));
    EXPECT_EQ(acceptedPeer(kOwner)->version(), "2.2.2");
    EXPECT_EQ(handler_->connectionCount(), 1u);
}

TEST_F(PeerPolicyTest, AFloodingUserDelaysNoOtherUserAndIsBoundedAtOnce) {
    verifier_->hold(kOther);
    std::vector<std::shared_ptr<Peer>> flood;
    for (int i = 0; i < 6; ++i) flood.push_back(connectAs(kOther));
    // Three checks may wait or run per user; the others are refused without a check.
    EXPECT_EQ(std::count_if(flood.begin(), flood.end(), [](const auto& peer) { return peer->offered; }), 3);
    ASSERT_TRUE(verifier_->waitForStarted(kOther, 1));

    // Another user's peer is served while the flood's checks hang.
    EXPECT_EQ(acceptedPeer(kOwner)->version(), "2.2.2");
    EXPECT_EQ(verifier_->started(kOther), 1);

    verifier_->release(kOther);
    for (const auto& peer : flood) {
        EXPECT_EQ(peer->version(), peer->offered ? "2.2.2" : errorText(platform::IPCErrorCode::connectionInvalid));
    }
    EXPECT_EQ(verifier_->started(kOther), 3);
}

TEST_F(PeerPolicyTest, ReportsAndAnswersReachOnlyTheOwnersPeers) {
    auto owner = acceptedPeer(kOwner);
    auto ownerAgain = acceptedPeer(kOwner);
    auto other = acceptedPeer(kOther);
    auto root = acceptedPeer(0);

    handler_->helper()->ovpnStateChanged(OvpnDriverState::connected, "192.0.2.1", kOwner);
    handler_->helper()->ovpnDataUsage(10, 20, kOwner);
    handler_->helper()->ovpnAssignIp("10.8.0.2", "192.0.2.1", kOwner);
    handler_->helper()->ovpnRawOutput("AUTH user alice", kOwner);
    const std::vector<std::string> expected = {"state 0 192.0.2.1", "usage 10 20", "ip 10.8.0.2 192.0.2.1",
                                               "output AUTH user alice"};
    for (const auto& peer : {owner, ownerAgain}) {
        ASSERT_TRUE(peer->recorder->waitFor("output AUTH user alice"));
        EXPECT_EQ(peer->recorder->events(), expected);
    }
    // Reports are sent in order: a marker to the others comes after anything they might have got.
    handler_->helper()->ovpnRawOutput("marker", kOther);
    handler_->helper()->ovpnRawOutput("marker", 0);
    for (const auto& peer : {other, root}) {
        ASSERT_TRUE(peer->recorder->waitFor("output marker"));
        EXPECT_EQ(peer->recorder->events(), std::vector<std::string>{"output marker"});
    }

    EXPECT_EQ(owner->startDate(), "date");
    EXPECT_EQ(other->startDate(), "nil");
    EXPECT_EQ(root->startDate(), "nil");
}

TEST_F(PeerPolicyTest, OnlyTheOwnerRootOrTheUserAtTheComputerChangesAConnectionWhileTheOwnerIsConnected) {
    makeHandler(holdingTransform());
    auto owner = acceptedPeer(kOwner);
    auto other = acceptedPeer(kOther);
    const std::string owned = "refused com_zelkvpn_osx_helper.Helper.ConnectionOwnedError";

    // While the owner's request is served, the connection is the owner's.
    owner->sendConnect();
    ASSERT_TRUE(ownedBy(kOwner));

    // Another user is told why not, and its disconnect changes nothing.
    EXPECT_EQ(other->connect(), owned);
    other->disconnect();
    // Reading is allowed, about the caller's own connection only.
    EXPECT_EQ(other->version(), "2.2.2");
    handler_->helper()->helperQueue()->sync([] {});
    EXPECT_EQ(handler_->helper()->owner(), kOwner);

    // Root may take over.
    auto root = acceptedPeer(0);
    root->sendConnect();
    ASSERT_TRUE(ownedBy(0u));
    EXPECT_EQ(owner->connect(), owned);

    // The user at the computer may too, and then holds it against the others.
    seatUser(kOther);
    other->sendConnect();
    ASSERT_TRUE(ownedBy(kOther));
    EXPECT_EQ(owner->connect(), owned);
    seatUser(std::nullopt);

    // Once none of the owner's peers is connected, another user may take over.
    other->connection->invalidate();
    ASSERT_TRUE(waitForConnectionCount(2));
    owner->sendConnect();
    ASSERT_TRUE(ownedBy(kOwner));

    // The owner's disconnect ends the ownership.
    owner->disconnect();
    EXPECT_EQ(owner->version(), "2.2.2");
    EXPECT_TRUE(ownedBy(std::nullopt));
}

TEST_F(PeerPolicyTest, AFailedConnectLeavesTheConnectionToNobody) {
    auto owner = acceptedPeer(kOwner);
    auto other = acceptedPeer(kOther);
    // The template is refused: the owner keeps its peer, but not the connection.
    EXPECT_TRUE(servedByHelper(owner->connect()));
    EXPECT_EQ(handler_->helper()->owner(), std::nullopt);
    const std::string outcome = other->connect();
    EXPECT_TRUE(servedByHelper(outcome));
    EXPECT_EQ(outcome.find("ConnectionOwnedError"), std::string::npos) << outcome;
    EXPECT_EQ(handler_->helper()->owner(), std::nullopt);
}

TEST_F(PeerPolicyTest, TheSeatStateNamesTheUserAtTheComputer) {
    const std::vector<std::pair<std::string, std::optional<uid_t>>> cases = {
        {"ACTIVE=c2\nACTIVE_UID=1002\nSESSIONS=c2 c1\n", 1002},
        {"ACTIVE=c2\nSESSIONS=c2\n", std::nullopt},
        {"ACTIVE_UID=\n", std::nullopt},
        {"ACTIVE_UID=10x\n", std::nullopt},
        {"ACTIVE_UID=-1\n", std::nullopt},
        {"ACTIVE_UID=4294967295\n", std::nullopt},
        {"ACTIVE_UID=99999999999\n", std::nullopt},
    };
    for (const auto& [text, user] : cases) {
        SCOPED_TRACE(text);
        zelk::testsupport::writeFile(seatState_, text);
        EXPECT_EQ(handler_->activeSeatUser(), user);
    }
    fs::remove(seatState_);
    EXPECT_EQ(handler_->activeSeatUser(), std::nullopt);
}

TEST_F(PeerPolicyTest, AUserHoldsAtMostItsShareOfConnections) {
    std::vector<std::shared_ptr<Peer>> held;
    for (int i = 0; i < 8; ++i) held.push_back(acceptedPeer(kOther));
    // The ninth is dropped after its turn, as one that fails its check.
    EXPECT_EQ(connectAs(kOther)->version(), errorText(platform::IPCErrorCode::connectionInvalid));
    EXPECT_EQ(acceptedPeer(kOwner)->version(), "2.2.2");
    EXPECT_EQ(acceptedPeer(0)->version(), "2.2.2");
    // A connection given up makes room.
    held.front()->connection->invalidate();
    ASSERT_TRUE(waitForConnectionCount(9));
    EXPECT_EQ(acceptedPeer(kOther)->version(), "2.2.2");
}
