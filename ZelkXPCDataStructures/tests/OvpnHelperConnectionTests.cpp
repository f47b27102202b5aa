/*
 * Tests the helper interfaces with both ends in one process, joined by a real listener and
 * connection in a temporary directory. The fixture puts FakeHelper behind the listener and a
 * recording application object behind the client connection; calls go out through `service`, and
 * callbacks come back through the proxy of an accepted peer. Replies and events arrive
 * asynchronously, so tests wait on promises or recorders before they compare. The last two tests
 * need no connection and check the interface tables: selectors, replies, state numbers and access
 * classes.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <future>
#include <thread>

#include "HelperIpcFakes.h"
#include "platform/ipc/Listener.h"

using namespace zelk::xpc;
using namespace zelk::xpc::testing;
using namespace zelk::platform;
using namespace std::chrono_literals;

namespace {

// Upper limit for a reply awaited through a future; a lost reply then fails the test instead of
// hanging it.
constexpr auto kWait = 10s;

class OvpnHelperConnectionTest : public ::testing::Test {
protected:
    // The listener is resumed before the client connection is made, so the service is there for
    // the first call. Interfaces and the exported object are set before resume, so no message can
    // arrive ahead of them.
    void SetUp() override {
        helper = std::make_shared<FakeHelper>();
        helperSide = std::make_shared<HelperSide>(helper);
        listener = Listener::forService("com.zelkvpn.osx.helper", ListenerOptions{.directory = directory});
        listener->setDelegate(helperSide);
        listener->resume();

        app = std::make_shared<RecordingAppListener>();
        connection = Connection::forService("com.zelkvpn.osx.helper", directory);
        connection->setRemoteObjectInterface(OvpnHelperServiceConnection::interface());
        connection->setExportedInterface(OvpnHelperAppConnection::interface());
        connection->setExportedObject(std::make_shared<OvpnHelperAppConnectionExporter>(app));
        connection->resume();
        // The handler copies this shared pointer and so keeps the recorder alive by itself,
        // without reaching into the fixture.
        errors = std::make_shared<Recorder>();
        service = std::make_shared<OvpnHelperServiceConnectionProxy>(connection->remoteObjectProxyWithErrorHandler(
            [errors = errors](const ErrorObject& error) { errors->add("error " + std::to_string(error.code)); }));
    }

    // Closes the client end first, then the accepted ends, then the listener. peers() returns a
    // copy, so invalidation handlers that remove entries from HelperSide's own list do not disturb
    // this loop.
    void TearDown() override {
        connection->invalidate();
        for (auto& peer : helperSide->peers()) peer->invalidate();
        listener->invalidate();
    }

    // Turns the asynchronous version call into a blocking one. The reply may come before
    // get_future is called, since the promise keeps the value; a timeout yields "no answer", which
    // fails the caller's comparison with a readable text.
    std::string version() {
        std::promise<std::string> answer;
        service->helperVersionWithCompletionHandler([&answer](std::string v) { answer.set_value(std::move(v)); });
        auto future = answer.get_future();
        return future.wait_for(kWait) == std::future_status::ready ? future.get() : "no answer";
    }

    // Declared first among the members, so it outlives the listener and connection that use the
    // directory, and `directory` can bind to its path.
    zelk::testsupport::TemporaryDirectory temporary{"zelk-xpc"};
    const std::filesystem::path& directory = temporary.path();
    std::shared_ptr<FakeHelper> helper;
    std::shared_ptr<HelperSide> helperSide;
    Listener::Ptr listener;
    std::shared_ptr<RecordingAppListener> app;
    Connection::Ptr connection;
    std::shared_ptr<Recorder> errors;
    std::shared_ptr<OvpnHelperServiceConnectionProxy> service;
};

}  // namespace

TEST_F(OvpnHelperConnectionTest, ServiceCallsReachTheHelperAndItsRepliesComeBack) {
    EXPECT_EQ(version(), "2.2.2");
    // These two return their value directly, so the proxy has the answer by the time the call
    // returns.
    EXPECT_EQ(service->state(), OvpnHelperState::connected);
    EXPECT_EQ(service->connectionIdentifier(), "185.1.2.3");

    auto dates = std::make_shared<Recorder>();
    // The extra 5 ns detect rounding on the way. A double holding seconds of this size has steps
    // of about 238 ns, so a date sent that way would lose them.
    const auto when =
        std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) + std::chrono::nanoseconds(5);
    service->fetchConnectionStartDateWithCompletionHandler(
        [dates](std::optional<OvpnHelperServiceConnection::Date> date) { dates->add(date ? "date" : "none"); });
    // The fake starts without a date, so the first request covers the empty reply. Its arrival
    // also shows the fake has finished reading startDate, which is changed next.
    ASSERT_TRUE(dates->waitFor("none"));
    helper->startDate = when;
    std::promise<std::optional<OvpnHelperServiceConnection::Date>> dated;
    service->fetchConnectionStartDateWithCompletionHandler(
        [&dated](std::optional<OvpnHelperServiceConnection::Date> date) { dated.set_value(date); });
    auto future = dated.get_future();
    ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(future.get(), when);

    // A refused connect comes back as the error object; the container arrives whole.
    std::promise<std::optional<ErrorObject>> refused;
    service->ovpnConnectWithPropertiesContainer(
        sampleContainer(), "/opt/zelkvpn/Bin", "svc-user", "secret",
        [&refused](std::optional<ErrorObject> error) { refused.set_value(error); });
    auto refusedFuture = refused.get_future();
    ASSERT_EQ(refusedFuture.wait_for(kWait), std::future_status::ready);
    const auto error = refusedFuture.get();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->localizedDescription, FakeHelper::connectFailure);
    // The fake stores the container and records the event before it replies, so once the reply is
    // here both can be checked without waiting.
    EXPECT_EQ(helper->lastContainer(), sampleContainer());
    EXPECT_EQ(helper->events.count("connect 185.1.2.3 /opt/zelkvpn/Bin svc-user secret"), 1u);

    // A successful connect is never answered: the caller learns that no reply will come.
    helper->failConnect = false;
    service->ovpnConnectWithPropertiesContainer(sampleContainer(), "", "", "secret",
                                                [](std::optional<ErrorObject>) { FAIL() << "unexpected reply"; });
    EXPECT_TRUE(errors->waitFor("error " + std::to_string(static_cast<int>(IPCErrorCode::replyDropped))));

    // Has no reply to wait for, so the proof of arrival is the helper's own event.
    service->ovpnDisconnect();
    EXPECT_TRUE(helper->events.waitFor("disconnect"));
}

TEST_F(OvpnHelperConnectionTest, AContainerThatDoesNotDecodeIsRefusedBeforeTheHelper) {
    // Differs from sampleContainer in lacking the bytes after the user name. It can be built and
    // sent, but is refused when the receiving side decodes it.
    const VPNConfig noReference("h", "10.0.0.9", {}, "1", "u", std::nullopt, false, {}, VPNProtocol::ike, false,
                                std::nullopt, std::nullopt);
    service->ovpnConnectWithPropertiesContainer(noReference, "", "u", "p",
                                                [](std::optional<ErrorObject>) { FAIL() << "unexpected reply"; });
    // The refusal reaches the proxy's error handler, while the reply block of the call must stay
    // unused.
    EXPECT_TRUE(errors->waitFor("error " + std::to_string(static_cast<int>(IPCErrorCode::messageRefused))));
    EXPECT_EQ(version(), "2.2.2");  // the connection serves on
    EXPECT_EQ(helper->events.count("connect 10.0.0.9 u p"), 0u);
}

TEST_F(OvpnHelperConnectionTest, HelperCallbacksReachTheApplication) {
    // A completed round trip proves that the helper side has accepted the connection; without it
    // the peer list read next could still be empty.
    ASSERT_EQ(version(), "2.2.2");
    const auto peers = helperSide->peers();
    ASSERT_EQ(peers.size(), 1u);
    // Both ends live in this process, so the peer's pid is our own.
    EXPECT_EQ(peers[0]->processIdentifier(), ::getpid());
    OvpnHelperAppConnectionProxy peer(peers[0]->remoteObjectProxy());
    peer.ovpnStateChangedWithState(OvpnHelperState::reconnecting, "185.1.2.3");
    // A number outside the named states must pass through unchanged, and an absent identifier is
    // recorded as "-".
    peer.ovpnStateChangedWithState(-1, std::nullopt);
    // The largest 64-bit value shows that the count is not narrowed or passed through a
    // floating-point number.
    peer.ovpnDataUsageWithBytesIn(1234, std::numeric_limits<std::int64_t>::max());
    peer.ovpnAssignIpWithIp("10.8.0.2", "185.1.2.3");
    peer.ovpnRawOutputWithOutput("line one\nline two");
    peer.ovpnRawOutputWithOutput("");
    // The empty output was sent last and is recorded as "output " with nothing after it. Callbacks
    // are expected in sending order, so after this wait the earlier ones can be counted at once.
    EXPECT_TRUE(app->events.waitFor("output "));
    EXPECT_EQ(app->events.count("state 2 185.1.2.3"), 1u);
    EXPECT_EQ(app->events.count("state -1 -"), 1u);
    EXPECT_EQ(app->events.count("usage 1234 9223372036854775807"), 1u);
    EXPECT_EQ(app->events.count("ip 10.8.0.2 185.1.2.3"), 1u);
    EXPECT_EQ(app->events.count("output line one\nline two"), 1u);
}

// Pins the names and numbers that both processes must agree on. The comparison covers order as
// well as spelling, so adding, renaming or moving a method needs a matching change here.
TEST(OvpnHelperInterfaces, SelectorsAndStateNumbers) {
    const auto& service = OvpnHelperServiceConnection::interface();
    std::vector<std::string> selectors;
    for (const auto& method : service.methods()) selectors.push_back(method.selector);
    EXPECT_EQ(selectors,
              (std::vector<std::string>{
                  "state", "connectionIdentifier",
                  "fetchConnectionStartDateWithCompletionHandler:", "helperVersionWithCompletionHandler:",
                  "ovpnConnectWithPropertiesContainer:binaryPath:username:password:withReply:", "ovpnDisconnect"}));
    // Disconnecting is one-way, and so are the application callbacks checked in the loop below:
    // none of them declares a reply.
    EXPECT_FALSE(service.method("ovpnDisconnect")->reply.has_value());
    selectors.clear();
    for (const auto& method : OvpnHelperAppConnection::interface().methods()) {
        selectors.push_back(method.selector);
        EXPECT_FALSE(method.reply.has_value());
    }
    EXPECT_EQ(selectors,
              (std::vector<std::string>{"ovpnStateChangedWithState:identifier:", "ovpnDataUsageWithBytesIn:bytesOut:",
                                        "ovpnAssignIpWithIp:identifier:", "ovpnRawOutputWithOutput:"}));
    EXPECT_EQ(OvpnHelperState::connected, 0);
    EXPECT_EQ(OvpnHelperState::disconnected, 1);
    EXPECT_EQ(OvpnHelperState::reconnecting, 2);
    EXPECT_EQ(OvpnHelperState::error, 3);
    EXPECT_EQ(OvpnHelperState::disconnecting, 4);
}

// A selector maps to an access class only on an exact match. A name that is not in the interface
// gives no class at all, so a caller can tell it from both the reading and the controlling
// methods.
TEST(OvpnHelperInterfaces, OnlyTheReadingMethodsAreOpenToEveryCaller) {
    using Access = OvpnHelperServiceConnection::Access;
    // The last two rows are near misses: "ovpnDisconnect:" differs from the real selector by its
    // colon alone, and the empty selector names nothing. A new service method should get a row
    // here.
    const std::pair<std::string, std::optional<Access>> rows[] = {
        {"state", Access::readsState},
        {"connectionIdentifier", Access::readsState},
        {"fetchConnectionStartDateWithCompletionHandler:", Access::readsState},
        {"helperVersionWithCompletionHandler:", Access::readsState},
        {"ovpnConnectWithPropertiesContainer:binaryPath:username:password:withReply:", Access::controlsConnection},
        {"ovpnDisconnect", Access::controlsConnection},
        {"ovpnDisconnect:", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [selector, access] : rows) {
        // Adds the selector to a failure message, since the rows share one EXPECT line.
        SCOPED_TRACE(selector);
        EXPECT_EQ(OvpnHelperServiceConnection::access(selector), access);
    }
}
