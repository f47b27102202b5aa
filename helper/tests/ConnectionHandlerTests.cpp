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
#include "helper/tests/AppConnectionRecorder.h"
#include "platform/ipc/Listener.h"

using namespace zelk;
using namespace zelk::helper;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Peer = zelk::helper::testing::AppConnectionRecorder;

class ConnectionHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        handler_ = ConnectionHandler::make();
        listener_ = platform::Listener::forService("com.zelkvpn.osx.helper",
                                                   platform::ListenerOptions{.directory = dir_ / "run"});
        listener_->setDelegate(handler_);
        listener_->resume();
    }
    void TearDown() override {
        for (auto& connection : connections_) connection->invalidate();
        listener_->invalidate();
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

    zelk::testsupport::TemporaryDirectory temporary_{"zelk-handler"};
    const fs::path& dir_ = temporary_.path();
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

    // The peers are this process: reports of a connection its user owns.
    handler_->stateChanged(0, "192.0.2.1", ::geteuid());
    handler_->dataUsageChanged(10, 20, ::geteuid());
    handler_->ipAssigned("10.8.0.2", "192.0.2.1", ::geteuid());
    handler_->rawOutputReceived("line", ::geteuid());
    const std::vector<std::string> expected = {"state 0 192.0.2.1", "usage 10 20", "ip 10.8.0.2 192.0.2.1",
                                               "output line"};
    EXPECT_EQ(first->waitForCount(4), expected);
    EXPECT_EQ(second->waitForCount(4), expected);

    connections_.front()->invalidate();
    EXPECT_TRUE(zelk::testsupport::eventually([&] { return handler_->connectionCount() == 1; }));
    handler_->stateChanged(4, "192.0.2.1", ::geteuid());
    ASSERT_EQ(second->waitForCount(5).size(), 5u);
    EXPECT_EQ(second->events().back(), "state 4 192.0.2.1");
    EXPECT_EQ(first->events().size(), 4u);
}

}  // namespace
