// The daemon's listener delegate with real sockets; this signed test binary
// is both the daemon and its peers.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZelkXPCDataStructures/OvpnHelperAppConnection.h"
#include "ZelkXPCDataStructures/OvpnHelperServiceConnection.h"
#include "helper/ConnectionHandler.h"
#include "helper/tests/EventLog.h"
#include "platform/ipc/Listener.h"

using namespace zelk;
using namespace zelk::helper;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class Peer final : public xpc::OvpnHelperAppConnection, public zelk::helper::testing::EventLog {
public:
    void ovpnStateChangedWithState(std::int64_t state, std::optional<std::string> identifier) override {
        record("state " + std::to_string(state) + " " + identifier.value_or("-"));
    }
    void ovpnDataUsageWithBytesIn(std::int64_t in, std::int64_t out) override {
        record("usage " + std::to_string(in) + " " + std::to_string(out));
    }
    void ovpnAssignIpWithIp(const std::string& ip, const std::string& identifier) override {
        record("ip " + ip + " " + identifier);
    }
    void ovpnRawOutputWithOutput(const std::string& output) override { record("output " + output); }

    bool waitForCount(std::size_t count) {
        return waitUntil([count](const auto& events) { return events.size() >= count; }, 10s).size() >= count;
    }
};

class ConnectionHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zelk-handler-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
        handler_ = ConnectionHandler::make();
        listener_ = platform::Listener::forService("com.zelkvpn.osx.helper",
                                                   platform::ListenerOptions{.directory = dir_ / "run"});
        listener_->setDelegate(handler_);
        listener_->resume();
    }
    void TearDown() override {
        for (auto& connection : connections_) connection->invalidate();
        listener_->invalidate();
        fs::remove_all(dir_);
    }

    // A peer connection from this process; answers once the daemon holds it.
    std::shared_ptr<Peer> connectPeer() {
        auto peer = std::make_shared<Peer>();
        auto connection = platform::Connection::forService("com.zelkvpn.osx.helper", dir_ / "run");
        connection->setExportedInterface(xpc::OvpnHelperAppConnection::interface());
        connection->setExportedObject(std::make_shared<xpc::OvpnHelperAppConnectionExporter>(peer));
        connection->setRemoteObjectInterface(xpc::OvpnHelperServiceConnection::interface());
        connection->resume();
        xpc::OvpnHelperServiceConnectionProxy proxy(connection->remoteObjectProxy());
        EXPECT_EQ(proxy.state(), 1);  // a round trip: the daemon has accepted and added the peer
        connections_.push_back(connection);
        return peer;
    }

    fs::path dir_;
    ConnectionHandler::Ptr handler_;
    platform::Listener::Ptr listener_;
    std::vector<platform::Connection::Ptr> connections_;
};

TEST_F(ConnectionHandlerTest, ReportsReachEveryPeerUntilItLeaves) {
    auto first = connectPeer();
    auto second = connectPeer();
    EXPECT_EQ(handler_->connectionCount(), 2u);
    // Nothing is sent to a new peer while no connection was ever made.
    EXPECT_TRUE(first->events().empty());

    handler_->stateChanged(0, "192.0.2.1");
    handler_->dataUsageChanged(10, 20);
    handler_->ipAssigned("10.8.0.2", "192.0.2.1");
    handler_->rawOutputReceived("line");
    const std::vector<std::string> expected = {"state 0 192.0.2.1", "usage 10 20", "ip 10.8.0.2 192.0.2.1",
                                               "output line"};
    ASSERT_TRUE(first->waitForCount(4));
    ASSERT_TRUE(second->waitForCount(4));
    EXPECT_EQ(first->events(), expected);
    EXPECT_EQ(second->events(), expected);

    connections_.front()->invalidate();
    EXPECT_TRUE([&] {
        for (int i = 0; i < 500 && handler_->connectionCount() != 1; ++i) std::this_thread::sleep_for(10ms);
        return handler_->connectionCount() == 1;
    }());
    handler_->stateChanged(4, "192.0.2.1");
    ASSERT_TRUE(second->waitForCount(5));
    EXPECT_EQ(second->events().back(), "state 4 192.0.2.1");
    EXPECT_EQ(first->events().size(), 4u);
}

}  // namespace
