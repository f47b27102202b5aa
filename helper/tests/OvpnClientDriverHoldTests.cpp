#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "helper/OvpnClientDriver.h"
#include "helper/tests/ManagementTestSupport.h"

using namespace zelk::helper;
using namespace zelk::helper::testing;

namespace {

// OpenVPN announces in each hold how long its retry back-off would wait; a hold
// released at once would make it retry a refused server many times a second.
TEST(OvpnClientDriverHoldTest, HoldAfterRestartIsReleasedOnlyAfterTheAnnouncedWait) {
    ScriptedServer server;
    auto delegate = std::make_shared<RecordingDelegate>();
    auto client = OvpnClientDriver::make(server.socketPath(), "/configs/c.ovpn", "user", "secret", "");
    client->setDelegate(delegate);
    client->start();
    ASSERT_TRUE(server.accept());

    server.send(">HOLD:Waiting for hold release:0\r\n");
    EXPECT_EQ(server.readLine(), "state on");
    EXPECT_EQ(server.readLine(), "bytecount 1");
    EXPECT_EQ(server.readLine(), "hold release");

    server.send(">HOLD:Waiting for hold release:3\r\n");
    EXPECT_EQ(server.readLine(), "state on");
    EXPECT_EQ(server.readLine(), "bytecount 1");
    EXPECT_TRUE(server.staysQuiet());
    EXPECT_EQ(server.readLine(), "hold release");  // within the wait bound, which is longer than 3 s

    // A hold without a readable wait is released at once, as at the start.
    server.send(">HOLD:Waiting for hold release:soon\r\n");
    EXPECT_EQ(server.readLine(), "state on");
    EXPECT_EQ(server.readLine(), "bytecount 1");
    EXPECT_EQ(server.readLine(), "hold release");

    // Closing while a release is pending ends the client without it.
    server.send(">HOLD:Waiting for hold release:60\r\n");
    EXPECT_EQ(server.readLine(), "state on");
    EXPECT_EQ(server.readLine(), "bytecount 1");
    client->close();
    EXPECT_TRUE(client->waitUntilEnded(kWaitBound));
    EXPECT_TRUE(server.readsEndOfStream());
    EXPECT_TRUE(delegate->events().empty());
}

}  // namespace
