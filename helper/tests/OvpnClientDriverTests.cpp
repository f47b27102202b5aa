/*
 * Plays the management interface against a real OvpnClientDriver over a Unix socket. The scripted
 * server sends lines and reads the client's answers, while the recording delegate collects its
 * reports as short texts. The client works on its own thread, so the tests wait with a bound for
 * an answer, a report or the end of the stream before they compare. Most end by dropping their
 * reference and watching a weak pointer, which shows that the thread has let go of the client too.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "helper/OvpnClientDriver.h"
#include "helper/tests/ManagementTestSupport.h"

using namespace zelk::helper;
using namespace zelk::helper::testing;
using Events = std::vector<std::string>;

namespace {

// Holds one server, one delegate and at most one client. Tests that make their own client leave
// client_ null, and TearDown then has nothing to end.
class OvpnClientDriverTest : public ::testing::Test {
protected:
    // Starts a client against the scripted server and accepts its connection.
    void connectClient(std::string username = "user", std::string password = "secret",
                       std::string managementPassword = "") {
        client_ = OvpnClientDriver::make(server_.socketPath(), "/configs/c.ovpn", std::move(username),
                                         std::move(password), std::move(managementPassword));
        // Set before start, so that a report made as soon as the thread runs is recorded.
        client_->setDelegate(delegate_);
        client_->start();
        ASSERT_TRUE(server_.accept());
    }

    void TearDown() override {
        if (!client_) return;
        client_->close();
        // The weak pointer is taken before the last reference of the test goes. If the thread did
        // not end after close, it would keep the client alive and the wait would run out.
        std::weak_ptr<OvpnClientDriver> weak = client_;
        client_.reset();
        EXPECT_TRUE(waitUntilFreed(weak));
    }

    ScriptedServer server_;
    std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
    OvpnClientDriver::Ptr client_;
};

}  // namespace

TEST_F(OvpnClientDriverTest, ManagementPasswordFirstThenHoldCommandsInOrder) {
    connectClient("user", "secret", "0123abcd");
    EXPECT_TRUE(client_->hasClientThread());
    // Sent on connecting, before OpenVPN's prompt: the prompt makes it send nothing more.
    EXPECT_EQ(server_.readLine(), "0123abcd");
    server_.send("ENTER PASSWORD:");
    server_.send(
        "SUCCESS: password is correct\r\n>INFO:OpenVPN Management Interface Version 5\r\n"
        ">HOLD:Waiting for hold release:0\r\n");
    // The three answers must come in this order; readLine takes one line at a time, so a swapped
    // or extra command fails here or at the next hold.
    EXPECT_EQ(server_.readLine(), "state on");
    EXPECT_EQ(server_.readLine(), "bytecount 1");
    EXPECT_EQ(server_.readLine(), "hold release");
    // Every hold is answered again (OpenVPN holds again after each restart).
    server_.send(">HOLD:Waiting for hold release:1\r\n");
    EXPECT_EQ(server_.readLine(), "state on");
    EXPECT_EQ(server_.readLine(), "bytecount 1");
    EXPECT_EQ(server_.readLine(), "hold release");
    EXPECT_TRUE(delegate_->events().empty());
}

TEST_F(OvpnClientDriverTest, RefusedManagementPasswordIsOneErrorAndCloses) {
    connectClient("user", "secret", "wrong");
    server_.send("ENTER PASSWORD:");
    EXPECT_EQ(server_.readLine(), "wrong");
    // A second prompt means that the password was refused. The client must not answer it again:
    // readsEndOfStream below is true only if nothing more was written before the close.
    server_.send("ENTER PASSWORD:");
    EXPECT_EQ(delegate_->waitForCount(1), Events{"error"});
    EXPECT_TRUE(server_.readsEndOfStream());
    // Looked at again after the close, because closing must not add a second report.
    EXPECT_EQ(delegate_->events(), Events{"error"});
}

TEST_F(OvpnClientDriverTest, CredentialsAreEscapedAndUserNameGoesFirst) {
    struct Case {
        std::string username, password, usernameLine, passwordLine;
    };
    // In the third case a\"b becomes a\\\"b: the backslash is doubled and the quote gets a
    // backslash of its own. In the fourth, CR and LF are removed rather than escaped, so "hold
    // release" stays inside the quoted password.
    const std::vector<Case> cases = {
        {"user", "secret", R"(username 'Auth' "user")", R"(password 'Auth' "secret")"},
        {R"(us"er)", R"(pass\)", R"(username 'Auth' "us\"er")", R"(password 'Auth' "pass\\")"},
        {R"(a\"b)", "p w", R"(username 'Auth' "a\\\"b")", R"(password 'Auth' "p w")"},
        // A line end in a credential must not start another management command.
        {"user", "x\"\r\nhold release", R"(username 'Auth' "user")", R"(password 'Auth' "x\"hold release")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.username + " / " + c.password);
        // A new server for each case, since a server keeps the state of one connection, including
        // its end of stream.
        ScriptedServer server;
        auto client = OvpnClientDriver::make(server.socketPath(), "/c.ovpn", c.username, c.password);
        client->start();
        ASSERT_TRUE(server.accept());
        server.send(">PASSWORD:Need 'Auth' username/password\r\n");
        EXPECT_EQ(server.readLine(), c.usernameLine);
        EXPECT_EQ(server.readLine(), c.passwordLine);
        client->close();
        EXPECT_TRUE(server.readsEndOfStream());
        std::weak_ptr<OvpnClientDriver> weak = client;
        client.reset();
        EXPECT_TRUE(waitUntilFreed(weak));
    }
    // Backslash and quote have to be escaped without touching each other's result. Escaping the
    // quote first and then doubling all backslashes would turn \" into four backslashes and a bare
    // quote, which would end the quoted text early.
    EXPECT_EQ(OvpnClientDriver::managementEscaped(R"(\")"), R"(\\\")");
}

TEST_F(OvpnClientDriverTest, RefusedCredentialsReportAnErrorAndKeepTheConnection) {
    connectClient();
    server_.send(">PASSWORD:Verification Failed: 'Auth'\r\n");
    EXPECT_EQ(delegate_->waitForCount(1), Events{"error"});
    server_.send(">PASSWORD:Need 'Auth' username/password\r\n");
    EXPECT_EQ(server_.readLine(), R"(username 'Auth' "user")");
    EXPECT_EQ(server_.readLine(), R"(password 'Auth' "secret")");
    // Only the 'Auth' request is answered with the credentials. One for a private key gets neither
    // an answer nor an error report.
    server_.send(">PASSWORD:Need 'Private Key' password\r\n");
    EXPECT_TRUE(server_.staysQuiet());
    EXPECT_EQ(delegate_->events(), Events{"error"});
}

TEST_F(OvpnClientDriverTest, LinesSplitAcrossReadsAreNotLost) {
    connectClient();
    // The pieces end inside a keyword, between the two bytes of "ü" (C3 BC), inside the next
    // marker and between CR and LF. The line without a marker is skipped and the one after it is
    // still reported.
    server_.send(">STATE:1,CONNEC");
    server_.send("TED,Z\xC3");
    server_.send("\xBCrich,10.8.0.2,185.1.2.3,1194,,\r\n>BYTE");
    server_.send("COUNT:10,20\r");
    server_.send("\n>BYTECOUNT:30,40\r\n>STATE:2,RECONNECTING,connection-reset,,,,,\r\n");
    server_.send("junk without a marker\r\n>STATE:3,EXITING,SIGTERM,,,,,\r\n");
    // The time in the first field is left out, and empty fields stay empty:
    // ">STATE:2,RECONNECTING,connection-reset,,,,," has no addresses and so ends in two colons.
    EXPECT_EQ(delegate_->waitForCount(5), (Events{
                                              "state:connected:Zürich:10.8.0.2:185.1.2.3",
                                              "usage:10:20",
                                              "usage:30:40",
                                              "state:reconnecting:connection-reset::",
                                              "state:exiting:SIGTERM::",
                                          }));
}

TEST_F(OvpnClientDriverTest, EndOfStreamClosesWithoutReport) {
    connectClient();
    server_.send(">BYTECOUNT:1,2\r\n");
    EXPECT_EQ(delegate_->waitForCount(1), Events{"usage:1:2"});
    std::weak_ptr<OvpnClientDriver> weak = client_;
    // With the test's reference gone, only the running client keeps itself alive, so the weak
    // pointer expires once the thread has ended. The null client_ also keeps TearDown from closing
    // it.
    client_.reset();
    server_.closeConnection();
    EXPECT_TRUE(waitUntilFreed(weak));  // the thread ended by itself
    EXPECT_EQ(delegate_->events(), Events{"usage:1:2"});
}

TEST_F(OvpnClientDriverTest, ResetIsOneError) {
    connectClient();
    std::weak_ptr<OvpnClientDriver> weak = client_;
    client_.reset();
    server_.send(">HOLD:Waiting for hold release:0\r\n");  // answered, never read
    // The unread answer makes the difference: with nothing left unread the client would see an
    // orderly end, which is not reported as an error.
    server_.resetConnection();
    EXPECT_TRUE(waitUntilFreed(weak));
    EXPECT_EQ(delegate_->events(), Events{"error"});
}

TEST_F(OvpnClientDriverTest, RefusedConnectionIsOneError) {
    std::string socketPath;
    {
        // Leaving the block closes the listener, so the path is well formed but nobody accepts
        // there.
        ScriptedServer closed;  // a socket that listened a moment ago and is gone now
        socketPath = closed.socketPath();
    }
    auto client = OvpnClientDriver::make(socketPath, "/c.ovpn", "user", "secret");
    client->setDelegate(delegate_);
    client->start();
    std::weak_ptr<OvpnClientDriver> weak = client;
    client.reset();
    EXPECT_TRUE(waitUntilFreed(weak));
    EXPECT_EQ(delegate_->events(), Events{"error"});
}

TEST_F(OvpnClientDriverTest, UnusableAddressEndsQuietly) {
    // A Unix socket address on Linux has room for 108 bytes of path, so these 201 cannot be turned
    // into an address. Unlike a refused connection, this is not reported.
    auto client = OvpnClientDriver::make("/" + std::string(200, 'x'), "/c.ovpn", "user", "secret");
    client->setDelegate(delegate_);
    client->start();
    std::weak_ptr<OvpnClientDriver> weak = client;
    client.reset();
    EXPECT_TRUE(waitUntilFreed(weak));
    EXPECT_TRUE(delegate_->events().empty());
}

TEST_F(OvpnClientDriverTest, CloseEndsTheConnectionAndLaterCommandsStayQueued) {
    connectClient();
    client_->close();
    EXPECT_TRUE(server_.readsEndOfStream());
    // The stream has already ended, so no thread takes the command and it can be fetched back
    // unchanged. The second fetch shows that it was queued once.
    client_->send("hold release\r\n");
    EXPECT_EQ(client_->dequeueMessage(), "hold release\r\n");
    EXPECT_EQ(client_->dequeueMessage(), std::nullopt);
    EXPECT_TRUE(delegate_->events().empty());
}

TEST(OvpnClientDriver, CloseBeforeStartConnectsNever) {
    ScriptedServer server;
    auto client = OvpnClientDriver::make(server.socketPath(), "/c.ovpn", "user", "secret");
    EXPECT_FALSE(client->hasClientThread());
    client->close();
    // A start after close must not leave a thread that holds the client, or the wait below would
    // run out.
    client->start();
    std::weak_ptr<OvpnClientDriver> weak = client;
    client.reset();
    EXPECT_TRUE(waitUntilFreed(weak));
    // A client that never started is freed at once, without a thread.
    auto unstarted = OvpnClientDriver::make(server.socketPath(), "/c.ovpn", "user", "secret");
    unstarted.reset();
}

TEST(OvpnClientDriver, ReleasedDelegateDropsReports) {
    ScriptedServer server;
    auto client = OvpnClientDriver::make(server.socketPath(), "/c.ovpn", "user", "secret");
    auto delegate = std::make_shared<RecordingDelegate>();
    client->setDelegate(delegate);
    client->start();
    ASSERT_TRUE(server.accept());
    // Drops the test's reference while the client runs. The state line sent next has nobody to go
    // to, and the answer to the credentials request behind it shows that the client got past that
    // line.
    delegate.reset();
    server.send(">STATE:1,CONNECTED,SUCCESS,10.8.0.2,1.2.3.4\r\n>PASSWORD:Need 'Auth' username/password\r\n");
    EXPECT_EQ(server.readLine(), R"(username 'Auth' "user")");  // still served
    client->close();
    std::weak_ptr<OvpnClientDriver> weak = client;
    client.reset();
    EXPECT_TRUE(waitUntilFreed(weak));
}
