/*
 * Runs the helper interfaces between real processes, so that the death of one side can be tested.
 * Peer starts the peer program in a given role, writes commands to its input and matches the lines
 * it prints. In the first test this process is the helper and two clients connect to it; in the
 * second it is the application and the helper is killed and started again. Both sides meet through
 * the service name in a temporary directory, and each test waits for "ready" before it sends
 * commands.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <csignal>
#include <filesystem>
#include <future>

#include "HelperIpcFakes.h"
#include "platform/ipc/Listener.h"
#include "platform/process/Process.h"

using namespace zelk::xpc;
using namespace zelk::xpc::testing;
using namespace zelk::platform;
using namespace std::chrono_literals;

namespace {

// Bounds one Peer::expect call, not a whole test.
constexpr auto kWait = 10s;
const std::string kService = "com.zelkvpn.osx.helper";

/// A peer program driven over pipes; killed and reaped when it goes away.
class Peer {
public:
    // Role, directory and service are the three arguments the peer program's main insists on. Its
    // error output goes straight to this process's own, so diagnostics appear in the test log.
    Peer(const std::string& role, const std::filesystem::path& directory)
        : process_(Process::spawn({.arguments = {XPC_HELPER_IPC_PEER, role, directory.string(), kService},
                                   .input = Stream::pipe(),
                                   .output = Stream::pipe(),
                                   .error = Stream::descriptor(STDERR_FILENO)})),
          pid_(process_.pid()) {}

    // Gives -1 once kill() has run, so a test that needs the number afterwards must take it first.
    pid_t pid() const { return pid_; }

    // The peer reads with getline, so the newline is what completes a command. A failed ASSERT
    // leaves only this function; the calling test goes on to its next statement.
    void send(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(process_.input(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    /// Reads lines until `line` comes (true) or the wait ends or the peer closes its output (false).
    bool expect(const std::string& line) {
        // A line that was passed over while waiting for another still counts, but just once: it is
        // removed here, so expecting "version 2.2.2" twice needs two such lines from the peer.
        if (std::find(seen_.begin(), seen_.end(), line) != seen_.end()) {
            seen_.erase(std::find(seen_.begin(), seen_.end(), line));
            return true;
        }
        const auto end = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < end) {
            // A read can end in mid-line or bring several lines. After "ready\nvers", "ready" is
            // taken and "vers" stays in the buffer until the rest arrives.
            const auto newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string next = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                if (next == line) return true;
                // Kept for a later expect, because lines from different threads of the peer may
                // come in another order than the test asks for them.
                seen_.push_back(std::move(next));
                continue;
            }
            pollfd p{.fd = process_.output(), .events = POLLIN, .revents = 0};
            // The short poll returns to the loop condition every 100 ms, so a silent peer cannot
            // hold the test past the deadline.
            if (::poll(&p, 1, 100) <= 0) continue;
            char chunk[512];
            const ssize_t n = ::read(process_.output(), chunk, sizeof chunk);
            // Zero means the peer closed its output, usually by exiting; no more lines can come,
            // so the wait ends early.
            if (n <= 0) break;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
        ADD_FAILURE() << "peer " << pid_ << " did not say \"" << line
                      << "\"; it said: " << ::testing::PrintToString(seen_);
        return false;
    }

    /// Whether the peer said `line` among what was read so far.
    bool said(const std::string& line) const { return std::find(seen_.begin(), seen_.end(), line) != seen_.end(); }

    // SIGKILL gives the peer no chance to invalidate its connection, which is what makes this a
    // crash and not an orderly exit. The wait reaps it, and pid_ of -1 turns a second call into a
    // no-op.
    void kill() {
        if (pid_ <= 0) return;
        process_.signal(SIGKILL);
        process_.wait();
        pid_ = -1;
    }

private:
    // Must stay declared ahead of pid_, whose initializer asks it for the pid.
    Process process_;
    pid_t pid_ = -1;
    std::string buffer_;
    std::vector<std::string> seen_;
};

class HelperIpcAcrossProcesses : public ::testing::Test {
protected:
    // Declared before `directory`, which refers to the path held inside it.
    zelk::testsupport::TemporaryDirectory temporary{"zelk-xpc-it"};
    const std::filesystem::path& directory = temporary.path();
};

}  // namespace

TEST_F(HelperIpcAcrossProcesses, OneHelperServesTwoApplicationProcesses) {
    auto helper = std::make_shared<FakeHelper>();
    // Leaves start-date requests open, so that a peer can be killed while its call is pending.
    helper->holdStartDate = true;
    auto side = std::make_shared<HelperSide>(helper);
    auto listener = Listener::forService(kService, ListenerOptions{.directory = directory});
    listener->setDelegate(side);
    listener->resume();

    Peer first("client", directory);
    Peer second("client", directory);
    ASSERT_TRUE(first.expect("ready"));
    ASSERT_TRUE(second.expect("ready"));

    // Calls with replies, from each process; the helper knows each peer's pid from the kernel.
    first.send("version");
    second.send("version");
    EXPECT_TRUE(first.expect("version 2.2.2"));
    EXPECT_TRUE(second.expect("version 2.2.2"));
    // Taken as text now, since second.pid() no longer gives the number after the kill below.
    const auto firstPid = std::to_string(first.pid()), secondPid = std::to_string(second.pid());
    // HelperSide lists a peer before it records "accepted", so after these two waits sendState is
    // sure to reach both.
    EXPECT_TRUE(side->events.waitFor("accepted " + firstPid));
    EXPECT_TRUE(side->events.waitFor("accepted " + secondPid));

    first.send("connect");
    EXPECT_TRUE(first.expect(std::string("connect-error ") + FakeHelper::connectFailure));
    EXPECT_TRUE(helper->events.waitFor("connect 185.1.2.3 /opt/zelkvpn/Bin svc-user secret"));
    EXPECT_EQ(helper->lastContainer(), sampleContainer());

    // A report reaches both peers.
    EXPECT_EQ(side->sendState(OvpnHelperState::connected, "185.1.2.3"), 2u);
    EXPECT_TRUE(first.expect("state 0 185.1.2.3"));
    EXPECT_TRUE(second.expect("state 0 185.1.2.3"));

    // The second peer dies while its call waits for the helper: the helper's
    // late reply goes nowhere, and the helper serves the first peer on.
    second.send("startdate");
    ASSERT_TRUE(helper->events.waitFor("start date held"));
    second.kill();
    // The peer is removed from the list before this event is recorded. Waiting here makes the late
    // reply go to a connection already gone, and makes the count of 1 below certain.
    EXPECT_TRUE(side->events.waitFor("peer gone " + secondPid));
    helper->releaseStartDates();
    first.send("version");
    EXPECT_TRUE(first.expect("version 2.2.2"));
    EXPECT_EQ(side->sendState(OvpnHelperState::disconnected, std::nullopt), 1u);
    EXPECT_TRUE(first.expect("state 1 -"));

    // On "quit" the client invalidates its connection and exits, which the helper side sees as
    // "peer gone".
    first.send("quit");
    EXPECT_TRUE(side->events.waitFor("peer gone " + firstPid));
    listener->invalidate();
}

TEST_F(HelperIpcAcrossProcesses, ApplicationSeesTheHelperGoAndComeBack) {
    // Held by pointer so that a second helper process can take its place later in the test.
    auto server = std::make_unique<Peer>("serve", directory);
    ASSERT_TRUE(server->expect("ready"));

    auto app = std::make_shared<RecordingAppListener>();
    auto handlers = std::make_shared<Recorder>();
    auto connection = Connection::forService(kService, directory);
    connection->setRemoteObjectInterface(OvpnHelperServiceConnection::interface());
    connection->setExportedInterface(OvpnHelperAppConnection::interface());
    connection->setExportedObject(std::make_shared<OvpnHelperAppConnectionExporter>(app));
    connection->setInterruptionHandler([handlers] { handlers->add("interrupted"); });
    connection->setInvalidationHandler([handlers] { handlers->add("invalidated"); });
    connection->resume();
    OvpnHelperServiceConnectionProxy service(connection->remoteObjectProxyWithErrorHandler(
        [handlers](const ErrorObject& error) { handlers->add("error " + std::to_string(error.code)); }));
    const auto version = [&service, handlers] {
        service.helperVersionWithCompletionHandler([handlers](std::string v) { handlers->add("version " + v); });
    };

    version();
    ASSERT_TRUE(handlers->waitFor("version 2.2.2"));
    // Here the test process is the client, so the helper must report this process's own pid.
    EXPECT_TRUE(server->expect("accepted " + std::to_string(::getpid())));
    server->send("state 0 185.1.2.3");
    EXPECT_TRUE(app->events.waitFor("state 0 185.1.2.3"));

    // The helper dies in the middle of a call.
    service.fetchConnectionStartDateWithCompletionHandler(
        [handlers](std::optional<OvpnHelperServiceConnection::Date>) { handlers->add("start date"); });
    // The serving peer puts "helper " before its fake's events. Seeing this line proves the call
    // had reached the helper before the kill.
    ASSERT_TRUE(server->expect("helper start date held"));
    server->kill();
    // The pending call ends through the proxy's error handler; its own completion never runs, as
    // the "start date" count of 0 below confirms.
    EXPECT_TRUE(handlers->waitFor("error " + std::to_string(static_cast<int>(IPCErrorCode::connectionInterrupted))));
    EXPECT_TRUE(handlers->waitFor("interrupted"));

    // It is started again; the same connection reaches it with the next call.
    server = std::make_unique<Peer>("serve", directory);
    ASSERT_TRUE(server->expect("ready"));
    version();
    // The first answer is already recorded, so the wait asks for two.
    EXPECT_TRUE(handlers->waitFor("version 2.2.2", 2));
    // Losing the helper interrupts the connection but does not invalidate it; that happens only
    // through the explicit call below.
    EXPECT_EQ(handlers->count("invalidated"), 0u);
    EXPECT_EQ(handlers->count("start date"), 0u);

    // Done while the server still runs, so that it can report the peer as gone before it is told
    // to quit.
    connection->invalidate();
    EXPECT_TRUE(handlers->waitFor("invalidated"));
    EXPECT_TRUE(server->expect("peer gone " + std::to_string(::getpid())));
    server->send("quit");
}
