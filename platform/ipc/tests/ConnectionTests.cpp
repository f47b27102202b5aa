/*
 * Runs a listener and its clients in one process, over Unix sockets in a temporary directory, and
 * checks calls, replies, errors and closing from both ends. A call goes from the client's proxy to
 * the peer connection that Delegate set up, on to Service::invoke, and comes back as a reply or an
 * error. Callbacks may arrive on other threads, so the tests wait for recorded events or futures
 * before they look at results. Raw sockets stand in for clients that send bad frames or stop
 * reading. The last test does without the fixture and checks how a listener treats its directory
 * and socket path.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "platform/ipc/Connection.h"
#include "platform/ipc/Frame.h"
#include "platform/ipc/Listener.h"
#include "platform/ipc/Message.h"
#include "tests/support/TestSupport.h"

using namespace zelk::platform;
using namespace std::chrono_literals;

namespace {

// An upper bound, not a delay: a wait ends as soon as the awaited thing happens, so only a failing
// test takes this long.
constexpr auto kWait = 10s;

using Events = zelk::testsupport::EventRecorder;

// The third field of a method describes its reply. With nullopt, as for ping:, the method is
// one-way and its sender gets neither a reply nor an error.
Interface serviceInterface() {
    const ArgumentSpec text{AllowedClasses({ValueKind::string})};
    return Interface("TestService", {
                                        MethodSpec{"echo:withReply:", {text}, std::vector{text}},
                                        MethodSpec{"hold:withReply:", {text}, std::vector{text}},
                                        MethodSpec{"drop:withReply:", {text}, std::vector{text}},
                                        MethodSpec{"ping:", {text}, std::nullopt},
                                    });
}

/// What a misbehaving client believes the service offers.
Interface wideServiceInterface() {
    // A call is checked against the sender's own interface before it is sent. echo:withReply:
    // therefore has to take an integer here, or the number would be stopped in the client and
    // never reach the service that is to refuse it.
    const ArgumentSpec number{AllowedClasses({ValueKind::integer})};
    const ArgumentSpec text{AllowedClasses({ValueKind::string})};
    return Interface("TestServiceWide", {
                                            MethodSpec{"echo:withReply:", {number}, std::vector{text}},
                                            MethodSpec{"unknown:withReply:", {text}, std::vector{text}},
                                            MethodSpec{"ping:", {text}, std::nullopt},
                                        });
}

// Used at both ends, as what the client exports and as what the service's peer may call, so the
// two sides agree on notify:.
Interface clientInterface() {
    return Interface("TestClient",
                     {MethodSpec{"notify:", {ArgumentSpec{AllowedClasses({ValueKind::string})}}, std::nullopt}});
}

/// The exported object of the test service.
class Service final : public ExportedObject {
public:
    void invoke(Invocation& invocation) override {
        // Taking the first argument as a string without a check relies on the interface: each
        // method in serviceInterface takes one string, and a call that does not fit is refused
        // before it gets here.
        const std::string& text = *invocation.arguments.at(0).get<std::string>();
        if (invocation.selector == "echo:withReply:") {
            invocation.reply({text});
        } else if (invocation.selector == "hold:withReply:") {
            // The reply is stored before the event is recorded, so a test that has waited for
            // "held" finds it in the list. Holding a copy also keeps the call open; letting the
            // last one go would end it with replyDropped.
            std::lock_guard lock(mutex);
            held.push_back(invocation.reply);
            events.record("held");
        } else if (invocation.selector == "ping:") {
            events.record("ping " + text);
        }
        // "drop:withReply:" lets its reply go unanswered.
    }
    // Guards held, which the test thread reads while calls may come in on others.
    std::mutex mutex;
    std::vector<Reply> held;
    Events events;
};

class Client final : public ExportedObject {
public:
    void invoke(Invocation& invocation) override {
        events.record("notify " + *invocation.arguments.at(0).get<std::string>());
    }
    Events events;
};

// Sets up each connection the listener offers and keeps the accepted ones for the tests. It has to
// be owned by a shared_ptr: otherwise weak_from_this is empty and the invalidation handler returns
// without removing the peer.
class Delegate final : public ListenerDelegate, public std::enable_shared_from_this<Delegate> {
public:
    explicit Delegate(std::shared_ptr<Service> exported) : service(std::move(exported)) {}
    bool shouldAcceptNewConnection(Listener&, const Connection::Ptr& connection) override {
        // A refused connection is neither configured nor stored and records no "accepted", so
        // tests that refuse must wait for something else.
        if (refuse) return false;
        if (authorize) connection->setAuthorizationHandler(authorize);
        connection->setExportedInterface(serviceInterface());
        connection->setExportedObject(service);
        connection->setRemoteObjectInterface(clientInterface());
        // The connection holds this handler, so a strong pointer to the connection inside it would
        // form a cycle and keep the connection alive.
        std::weak_ptr<Connection> weakConnection = connection;
        connection->setInvalidationHandler([weak = weak_from_this(), weakConnection] {
            auto self = weak.lock();
            if (!self) return;
            {
                // The peer is removed before the event is recorded. Once a test has seen "peer
                // invalidated", that peer is no longer in peers().
                std::lock_guard lock(self->mutex);
                std::erase_if(self->connections, [&](const Connection::Ptr& c) { return c == weakConnection.lock(); });
            }
            self->events.record("peer invalidated");
        });
        {
            // Stored before resume, because a peer may close as soon as it runs. Its invalidation
            // handler would otherwise find nothing to erase, and the dead connection would be
            // added afterwards and stay.
            std::lock_guard lock(mutex);
            connections.push_back(connection);
        }
        if (!deferResume) connection->resume();
        // Recorded last, so after waiting for "accepted" a test can index peers() without finding
        // it short.
        events.record("accepted");
        return true;
    }
    // Returns a copy, so callers can invalidate the peers in a loop while the invalidation
    // handlers erase from the original list.
    std::vector<Connection::Ptr> peers() {
        std::lock_guard lock(mutex);
        return connections;
    }

    std::shared_ptr<Service> service;
    // Atomic because the test thread sets it while the listener may be reading it.
    std::atomic<bool> refuse{false};
    std::atomic<bool> deferResume{false};  // accepted, but resumed (or not) by the test
    // Read without a lock when a connection is accepted, so it must be set before the first client
    // connects.
    Connection::AuthorizationHandler authorize;
    std::mutex mutex;
    std::vector<Connection::Ptr> connections;
    Events events;
};

class IpcConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        service = std::make_shared<Service>();
        delegate = std::make_shared<Delegate>(service);
        listener = Listener::forService("com.zelkvpn.test", ListenerOptions{.directory = directory});
        // The delegate is set before resume, so even the first connection finds it in place.
        listener->setDelegate(delegate);
        listener->resume();
    }

    // Closes the clients, then the service's peers, then the listener, and waits until the
    // invalidation handlers have emptied the peer list. The result of that wait is ignored: it
    // gives callbacks time to finish before the members go, and a timeout does not fail the test.
    void TearDown() override {
        for (auto& client : clients) client->invalidate();
        for (auto& peer : delegate->peers()) peer->invalidate();
        listener->invalidate();
        zelk::testsupport::eventually([&] { return delegate->peers().empty(); }, kWait);
    }

    /// A resumed client that counts its handlers' calls in `events`.
    Connection::Ptr connect(const std::shared_ptr<Client>& exported, const std::shared_ptr<Events>& events,
                            Interface remote = serviceInterface()) {
        auto connection = Connection::forService("com.zelkvpn.test", directory);
        connection->setRemoteObjectInterface(std::move(remote));
        connection->setExportedInterface(clientInterface());
        connection->setExportedObject(exported);
        // The handlers share ownership of the recorder, so a callback that arrives after the test
        // body has returned still has somewhere to write.
        connection->setInterruptionHandler([events] { events->record("interrupted"); });
        connection->setInvalidationHandler([events] { events->record("invalidated"); });
        connection->resume();
        // Kept so that TearDown can invalidate the connection even when an assertion ends the test
        // early.
        clients.push_back(connection);
        return connection;
    }

    /// Sends a call with reply and waits for its outcome: "reply <text>" or "error <code>".
    static std::string call(const Connection::Ptr& connection, const std::string& selector, ArchiveValue argument) {
        // The promise and the flag are shared with the handlers because this function may time out
        // and return while a handler can still run later.
        auto outcome = std::make_shared<std::promise<std::string>>();
        auto future = outcome->get_future();
        auto settled = std::make_shared<std::atomic<bool>>(false);
        auto settle = [outcome, settled](std::string text) {
            // The first outcome wins. A second set_value on the same promise would throw
            // std::future_error inside a callback.
            if (!settled->exchange(true)) outcome->set_value(std::move(text));
        };
        connection
            ->remoteObjectProxyWithErrorHandler(
                [settle](const ErrorObject& error) { settle("error " + std::to_string(error.code)); })
            .send(selector, {std::move(argument)},
                  [settle](std::vector<ArchiveValue> values) { settle("reply " + *values.at(0).get<std::string>()); });
        // A lost reply becomes an ordinary mismatch in the caller's comparison instead of blocking
        // the test for good.
        if (future.wait_for(kWait) != std::future_status::ready) return "no outcome";
        return future.get();
    }

    /// Sends a call that the service holds unanswered and waits until it is held; the future has the code of the
    /// error the call fails with.
    std::future<std::int64_t> holdCall(const Connection::Ptr& connection) {
        // Only the error handler fulfils this promise; the reply handler is empty. There is no
        // flag as in call(), so a second error for the same call would make set_value throw.
        auto failed = std::make_shared<std::promise<std::int64_t>>();
        auto future = failed->get_future();
        connection
            ->remoteObjectProxyWithErrorHandler([failed](const ErrorObject& error) { failed->set_value(error.code); })
            .send("hold:withReply:", {"x"}, [](std::vector<ArchiveValue>) {});
        // Once this returns, the call is known to be in the service. A test that then closes
        // either end is sure to hit a waiting call and not one still on its way.
        EXPECT_TRUE(service->events.waitFor("held"));
        return future;
    }

    // Gives the same text as call() does for an error, so the two can be compared directly.
    static std::string errorText(IPCErrorCode code) { return "error " + std::to_string(static_cast<int>(code)); }

    // Declared before directory, which refers to its path. Members are destroyed in reverse order,
    // so the clients and the listener are gone before the directory object is.
    zelk::testsupport::TemporaryDirectory temporary{"zelk-ipc"};
    const std::filesystem::path& directory = temporary.path();
    std::shared_ptr<Service> service;
    std::shared_ptr<Delegate> delegate;
    Listener::Ptr listener;
    std::vector<Connection::Ptr> clients;
};

/// A raw socket to the test service.
int rawConnect(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the address was zeroed, so the path stays
    // terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

/// Whether the other end closed `fd` within the wait (data before the end is skipped).
bool closedByPeer(int fd) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    char buffer[256];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        // Polls in steps of 100 ms so that the deadline is checked even when nothing happens. A
        // timeout and an interrupted poll both just lead to the next round.
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // Zero is an orderly end; an error such as a reset counts as closed too.
        if (n <= 0) return true;
    }
    return false;
}

}  // namespace

TEST_F(IpcConnectionTest, CallsWithRepliesAndPeerCredentialsFromTheKernel) {
    auto events = std::make_shared<Events>();
    auto client = connect(std::make_shared<Client>(), events);
    EXPECT_EQ(call(client, "echo:withReply:", "hello"), "reply hello");
    ASSERT_TRUE(delegate->events.waitFor("accepted"));
    const auto peer = delegate->peers().at(0);
    // Both ends live in this process, so the peer's credentials have to be the test's own.
    EXPECT_EQ(peer->processIdentifier(), ::getpid());
    EXPECT_EQ(peer->effectiveUserIdentifier(), ::getuid());
    EXPECT_EQ(peer->effectiveGroupIdentifier(), ::getgid());
    EXPECT_EQ(client->processIdentifier(), ::getpid());

    // One-way calls keep their order, whether handled on the reading thread
    // or queued behind one that still runs.
    std::vector<std::string> sent;
    // Tries to catch reordering: if a later ping overtook an earlier one, the recorded list would
    // differ from sent. Waiting for the last ping is enough, because with the order kept all
    // others were recorded before it.
    for (int i = 0; i < 200; ++i) {
        client->remoteObjectProxy().send("ping:", {std::to_string(i)});
        sent.push_back("ping " + std::to_string(i));
    }
    ASSERT_TRUE(service->events.waitFor("ping 199"));
    std::vector<std::string> pings;
    for (const auto& event : service->events.events()) {
        if (event.rfind("ping ", 0) == 0) pings.push_back(event);
    }
    EXPECT_EQ(pings, sent);

    struct stat info {};
    ASSERT_EQ(::stat(listener->socketPath().c_str(), &info), 0);
    // The mask includes the set-ID and sticky bits, so this pins the whole mode: by default only
    // the owner may read or write the socket.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(IpcConnectionTest, MessagesLargerThanTheSocketTakesAtOnceArriveWholeAndInOrder) {
    auto events = std::make_shared<Events>();
    auto client = connect(std::make_shared<Client>(), events);
    // Calls and replies of most of a frame each: the socket takes them in parts.
    std::vector<std::future<std::string>> outcomes;
    for (char fill : {'a', 'b', 'c'}) {
        // Each call blocks until its reply comes, so each gets its own thread; without
        // launch::async they could run one after another inside get(). client is captured by
        // reference, which works because outcomes is declared after it and futures from std::async
        // wait for their threads when destroyed.
        outcomes.push_back(std::async(std::launch::async, [&client, fill] {
            return call(client, "echo:withReply:", std::string(900 * 1024, fill));
        }));
    }
    // These small calls go out while the large frames may be only partly written. A ping slipped
    // into the middle of one would spoil the framing, and the replies below would not match.
    for (int i = 0; i < 20; ++i) client->remoteObjectProxy().send("ping:", {std::to_string(i)});
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        // Each call has its own letter, so a reply handed to the wrong caller, or mixed from two,
        // is noticed.
        EXPECT_EQ(outcomes[i].get(), "reply " + std::string(900 * 1024, "abc"[i]));
    }
    ASSERT_TRUE(service->events.waitFor("ping 19"));
    EXPECT_EQ(call(client, "echo:withReply:", "small"), "reply small");
    EXPECT_EQ(events->count("interrupted") + events->count("invalidated"), 0u);
}

TEST_F(IpcConnectionTest, PeerThatStopsReadingIsDroppedOnceItsOutputPassesTheBound) {
    const int fd = rawConnect(listener->socketPath());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(delegate->events.waitFor("accepted"));
    // Holds the peer itself, because the delegate drops it from its list when it is invalidated
    // and the loop below still sends through it.
    const auto peer = delegate->peers().at(0);
    // Nothing is read on `fd`: what the socket does not take waits, up to the bound.
    const std::string chunk(900 * 1024, 'x');
    // The loop stops once the peer is dropped. Its limit of 40 chunks of 900 KiB comes to about 35
    // MiB, so a missing bound fails the wait below instead of filling memory without end.
    for (int i = 0; i < 40 && delegate->events.count("peer invalidated") == 0; ++i) {
        peer->remoteObjectProxy().send("notify:", {chunk});
    }
    EXPECT_TRUE(delegate->events.waitFor("peer invalidated"));
    // What the socket had already taken can still be read after the close, so closedByPeer has to
    // skip it before it sees the end.
    EXPECT_TRUE(closedByPeer(fd));
    ::close(fd);
}

TEST_F(IpcConnectionTest, CallbacksReachEveryPeer) {
    auto events1 = std::make_shared<Events>();
    auto events2 = std::make_shared<Events>();
    auto exported1 = std::make_shared<Client>();
    auto exported2 = std::make_shared<Client>();
    auto client1 = connect(exported1, events1);
    auto client2 = connect(exported2, events2);
    ASSERT_EQ(call(client1, "echo:withReply:", "1"), "reply 1");
    ASSERT_EQ(call(client2, "echo:withReply:", "2"), "reply 2");
    // Waits for two acceptances, so the loop below covers both peers.
    ASSERT_TRUE(delegate->events.waitFor("accepted", 2));
    for (const auto& peer : delegate->peers()) peer->remoteObjectProxy().send("notify:", {"state"});
    EXPECT_TRUE(exported1->events.waitFor("notify state"));
    EXPECT_TRUE(exported2->events.waitFor("notify state"));
}

// Goes through the ways a call can fail without closing the connection. Failures found by the
// service or while framing come to the error handler with a code; a call that does not match the
// sender's own interface throws in the caller instead.
TEST_F(IpcConnectionTest, RefusedAndUnansweredCallsEndWithAnError) {
    auto events = std::make_shared<Events>();
    auto client = connect(std::make_shared<Client>(), events, wideServiceInterface());
    // The number fits the client's wide interface, so it is sent, but the service takes only a
    // string here.
    EXPECT_EQ(call(client, "echo:withReply:", 5), errorText(IPCErrorCode::messageRefused));
    EXPECT_EQ(call(client, "unknown:withReply:", "x"), errorText(IPCErrorCode::messageRefused));

    auto honest = connect(std::make_shared<Client>(), events);
    // Service returns without answering or keeping the reply. The client still gets an outcome, so
    // a forgotten reply does not leave its caller waiting.
    EXPECT_EQ(call(honest, "drop:withReply:", "x"), errorText(IPCErrorCode::replyDropped));
    // A refused call leaves the connection working.
    EXPECT_EQ(call(honest, "echo:withReply:", "still"), "reply still");

    // Calls the remote interface does not describe never leave the process.
    EXPECT_THROW(honest->remoteObjectProxy().send("missing:", {}), std::invalid_argument);
    EXPECT_THROW(honest->remoteObjectProxy().send("ping:", {1}), std::invalid_argument);
    // The method has a reply but no reply handler is given, so it may not be sent as a one-way
    // call.
    EXPECT_THROW(honest->remoteObjectProxy().send("echo:withReply:", {"x"}), std::invalid_argument);

    // A message that does not fit in a frame is not sent.
    EXPECT_EQ(call(honest, "echo:withReply:", std::string(kMaxFramePayload, 'x')),
              errorText(IPCErrorCode::messageTooLarge));
}

TEST_F(IpcConnectionTest, InvalidateFailsWaitingCallsAndCallsItsHandlerOnce) {
    auto events = std::make_shared<Events>();
    auto client = connect(std::make_shared<Client>(), events);
    auto failed = holdCall(client);
    client->invalidate();
    // The second call must do nothing: the count below allows one "invalidated" only.
    client->invalidate();
    ASSERT_EQ(failed.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(failed.get(), static_cast<std::int64_t>(IPCErrorCode::connectionInvalid));
    EXPECT_TRUE(events->waitFor("invalidated"));
    // After its own invalidate a connection does not connect again, unlike after an interruption;
    // later calls fail at once with connectionInvalid.
    EXPECT_EQ(call(client, "echo:withReply:", "late"), errorText(IPCErrorCode::connectionInvalid));
    EXPECT_TRUE(delegate->events.waitFor("peer invalidated"));
    // Counted after the service side has closed as well, which leaves time for a repeated call of
    // the handler to show up.
    EXPECT_EQ(events->count("invalidated"), 1u);
    EXPECT_EQ(events->count("interrupted"), 0u);
    // A reply to a peer that has gone is dropped without harm.
    std::lock_guard lock(service->mutex);
    for (auto& reply : service->held) reply({"too late"});
}

// The counterpart of closing from the client: when the service closes, waiting calls fail with
// connectionInterrupted, the invalidation handler stays silent and the same client object can be
// used again.
TEST_F(IpcConnectionTest, ServiceSideCloseInterruptsAndTheNextCallReconnects) {
    auto events = std::make_shared<Events>();
    auto client = connect(std::make_shared<Client>(), events);
    auto failed = holdCall(client);
    // There is a peer at index 0 because holdCall returned only after the service had received a
    // call through it.
    delegate->peers().at(0)->invalidate();

    ASSERT_EQ(failed.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(failed.get(), static_cast<std::int64_t>(IPCErrorCode::connectionInterrupted));
    EXPECT_TRUE(events->waitFor("interrupted"));
    // No step reconnects explicitly; this call does it, and the second "accepted" below shows that
    // a new connection served it.
    EXPECT_EQ(call(client, "echo:withReply:", "again"), "reply again");
    EXPECT_TRUE(delegate->events.waitFor("accepted", 2));
    EXPECT_EQ(events->count("invalidated"), 0u);
}

TEST_F(IpcConnectionTest, RefusedPeerSeesAnInterruption) {
    // Set before the client connects, so its first connection is already turned away. The client
    // sees this as an interruption, since a service was there; with no service at all it is
    // invalidated, as MissingServiceInvalidates shows.
    delegate->refuse = true;
    auto events = std::make_shared<Events>();
    auto client = connect(std::make_shared<Client>(), events);
    EXPECT_EQ(call(client, "echo:withReply:", "x"), errorText(IPCErrorCode::connectionInterrupted));
    EXPECT_TRUE(events->waitFor("interrupted"));
}

TEST_F(IpcConnectionTest, AcceptedPeerWaitsUntilResumedOrIsDroppedUnread) {
    delegate->deferResume = true;
    auto events = std::make_shared<Events>();
    auto kept = connect(std::make_shared<Client>(), events);
    // Runs on its own thread because the call blocks until the peer is resumed further down.
    auto outcome = std::async(std::launch::async, [&] { return call(kept, "echo:withReply:", "later"); });
    ASSERT_TRUE(delegate->events.waitFor("accepted"));
    // Nothing is read while the peer is unresumed.
    EXPECT_EQ(outcome.wait_for(100ms), std::future_status::timeout);
    delegate->peers().at(0)->resume();
    EXPECT_EQ(outcome.get(), "reply later");

    auto dropped = connect(std::make_shared<Client>(), events);
    // Sent while the peer is not resumed, so the call stays in the socket. The last check shows
    // that dropping the peer discards it without running it.
    dropped->remoteObjectProxy().send("ping:", {"unread"});
    // Waiting before the peer is dropped (a later call would connect again).
    dropped
        ->remoteObjectProxyWithErrorHandler(
            [events](const ErrorObject& error) { events->record(errorText(IPCErrorCode(error.code))); })
        .send("echo:withReply:", {"x"}, [events](std::vector<ArchiveValue>) { events->record("reply"); });
    ASSERT_TRUE(delegate->events.waitFor("accepted", 2));
    // Index 1 is the second client's peer, as the first one is still connected. It is invalidated
    // without ever having been resumed.
    delegate->peers().at(1)->invalidate();
    EXPECT_TRUE(events->waitFor(errorText(IPCErrorCode::connectionInterrupted)));
    EXPECT_EQ(events->count("reply"), 0u);
    EXPECT_EQ(service->events.count("ping unread"), 0u);
}

TEST_F(IpcConnectionTest, AuthorizationHandlerSeesKernelCredentialsAndStopsRefusedCalls) {
    auto seen = std::make_shared<std::vector<std::pair<pid_t, std::string>>>();
    auto seenMutex = std::make_shared<std::mutex>();
    // Installed before the clients connect, as the delegate reads it when it accepts. The handler
    // shares ownership of the list and its mutex, because it can run on other threads.
    delegate->authorize = [seen, seenMutex](const PeerCredentials& peer, std::string_view selector) {
        std::lock_guard lock(*seenMutex);
        seen->emplace_back(peer.pid, std::string(selector));
        return selector != "hold:withReply:" && selector != "ping:";
    };
    auto events = std::make_shared<Events>();
    auto client = connect(std::make_shared<Client>(), events, wideServiceInterface());
    // Refused as not part of the interface, not as unauthorized: the interface check comes first,
    // so this selector is missing from the expected list below.
    EXPECT_EQ(call(client, "unknown:withReply:", "x"), errorText(IPCErrorCode::messageRefused));

    auto honest = connect(std::make_shared<Client>(), events);
    EXPECT_EQ(call(honest, "hold:withReply:", "x"), errorText(IPCErrorCode::notAuthorized));
    honest->remoteObjectProxy().send("ping:", {"refused"});
    // Also serves as a marker. It follows the refused ping on the same connection, so once its
    // reply is here the ping has been dealt with and the zero counts below mean something.
    EXPECT_EQ(call(honest, "echo:withReply:", "allowed"), "reply allowed");
    EXPECT_EQ(service->events.count("held"), 0u);
    EXPECT_EQ(service->events.count("ping refused"), 0u);

    std::lock_guard lock(*seenMutex);
    // Calls that do not fit the interface never reach the handler.
    const std::vector<std::pair<pid_t, std::string>> expected = {
        {::getpid(), "hold:withReply:"}, {::getpid(), "ping:"}, {::getpid(), "echo:withReply:"}};
    EXPECT_EQ(*seen, expected);
}

TEST_F(IpcConnectionTest, MissingServiceInvalidates) {
    auto events = std::make_shared<Events>();
    // Built by hand because connect() always uses the name of the running service. No socket
    // exists under this name, so resume ends in an invalidation instead of an interruption.
    auto client = Connection::forService("com.zelkvpn.absent", directory);
    client->setRemoteObjectInterface(serviceInterface());
    client->setInvalidationHandler([events] { events->record("invalidated"); });
    client->resume();
    // Added to the list that TearDown closes, as connect() would have done.
    clients.push_back(client);
    EXPECT_TRUE(events->waitFor("invalidated"));
    EXPECT_EQ(call(client, "echo:withReply:", "x"), errorText(IPCErrorCode::connectionInvalid));
}

TEST_F(IpcConnectionTest, BadFrameClosesOnlyThatConnection) {
    auto events = std::make_shared<Events>();
    auto good = connect(std::make_shared<Client>(), events);
    ASSERT_EQ(call(good, "echo:withReply:", "before"), "reply before");

    const Bytes garbage = makeFrame(Bytes{0xEE, 0xEE, 0xEE});
    // Framed and encoded correctly, but ping: takes a string and this carries an integer. It is
    // used after the table, to show that a refused call does not close the connection.
    const Bytes wrongTypes = makeFrame(encodeMessage(Message{.selector = "ping:", .arguments = {1}}));
    Bytes otherVersion = encodeMessage(Message{.selector = "ping:", .arguments = {"x"}});
    // An encoded message starts with its version, so changing the first byte alone yields an
    // otherwise valid message of another version.
    otherVersion.front() = kMessageVersion + 1;
    const std::pair<const char*, Bytes> rows[] = {
        {"length above the bound", {0x00, 0x10, 0x00, 0x01}},
        {"length of 4 GiB", {0xFF, 0xFF, 0xFF, 0xFF}},
        {"length zero", {0, 0, 0, 0}},
        {"payload that is no message", garbage},
        {"message of another version", makeFrame(otherVersion)},
    };
    // The number of peers closed so far. It is raised before each wait, so the first row waits for
    // one "peer invalidated" and the fifth for five, and an event from an earlier row cannot
    // satisfy a later one.
    std::size_t closed = 0;
    for (const auto& [name, bytes] : rows) {
        SCOPED_TRACE(name);
        const int fd = rawConnect(listener->socketPath());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        EXPECT_TRUE(closedByPeer(fd));
        ::close(fd);
        EXPECT_TRUE(delegate->events.waitFor("peer invalidated", ++closed));
        // The well-behaved client uses its first connection throughout; the check at the end finds
        // no interruption, so it did not get these answers by reconnecting.
        EXPECT_EQ(call(good, "echo:withReply:", "after"), "reply after");
    }

    // A well-formed message with arguments the service does not take is only refused.
    const int fd = rawConnect(listener->socketPath());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, wrongTypes.data(), wrongTypes.size()), static_cast<ssize_t>(wrongTypes.size()));
    ASSERT_EQ(call(good, "echo:withReply:", "sync"), "reply sync");
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    // poll returns 0 only when the 200 ms pass with nothing to report. A close by the service
    // would make the descriptor readable and give 1, and a one-way call gets no error message
    // back.
    EXPECT_EQ(::poll(&p, 1, 200), 0);  // still open, nothing to read
    ::close(fd);
    EXPECT_EQ(events->count("interrupted") + events->count("invalidated"), 0u);
}

TEST(IpcListenerSetup, RefusesUnsafeDirectoriesAndForeignFiles) {
    const zelk::testsupport::TemporaryDirectory temporary("zelk-ipc");
    const std::filesystem::path& root = temporary.path();

    const auto shared = root / "shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    // mkdir applies the umask, so a umask of 022 would leave 0755 and the directory would not be
    // writable by others. chmod sets the exact mode.
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    EXPECT_THROW(Listener::forService("svc", ListenerOptions{.directory = shared})->resume(), std::system_error);

    const auto link = root / "link";
    const auto real = root / "real";
    // The target has a strict mode of its own, so the refusal below is due to the symbolic link.
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    std::filesystem::create_directory_symlink(real, link);
    EXPECT_THROW(Listener::forService("svc", ListenerOptions{.directory = link})->resume(), std::system_error);

    // A plain file in the socket's place is left alone.
    std::FILE* file = std::fopen((real / "svc.sock").c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    EXPECT_THROW(Listener::forService("svc", ListenerOptions{.directory = real})->resume(), std::system_error);
    EXPECT_TRUE(std::filesystem::is_regular_file(real / "svc.sock"));

    // A missing directory is made, owner-writable only; a stale socket is replaced.
    const auto fresh = root / "fresh";
    {
        auto first = Listener::forService("svc", ListenerOptions{.directory = fresh, .socketMode = 0666});
        first->resume();
        struct stat info {};
        ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
        // A directory the listener makes may be entered by everyone, so access to the socket is
        // decided by the socket's own mode, checked next.
        EXPECT_EQ(info.st_mode & 0777, 0755u);
        ASSERT_EQ(::stat((fresh / "svc.sock").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0666u);
        // Takes over the path while the first listener is still running, so a socket file found
        // there is replaced, unlike the plain file above.
        auto second = Listener::forService("svc", ListenerOptions{.directory = fresh});
        second->resume();
        EXPECT_TRUE(std::filesystem::is_socket(fresh / "svc.sock"));
        // The first listener no longer owns the path and leaves it in place.
        first->invalidate();
        EXPECT_TRUE(std::filesystem::is_socket(fresh / "svc.sock"));
        second->invalidate();
        // The current owner of the path does remove its socket when invalidated.
        EXPECT_FALSE(std::filesystem::exists(fresh / "svc.sock"));
    }
    // A socket group is set before the socket appears.
    {
        // Root can give a file to any group, so a number different from its own shows that the
        // option has an effect. Other users can only choose a group they belong to, so the
        // effective group is used.
        const gid_t group = ::geteuid() == 0 ? 4242 : ::getegid();
        auto grouped = Listener::forService(
            "grouped", ListenerOptions{.directory = fresh, .socketMode = 0660, .socketGroup = group});
        grouped->resume();
        struct stat info {};
        ASSERT_EQ(::stat((fresh / "grouped.sock").c_str(), &info), 0);
        EXPECT_EQ(info.st_gid, group);
        EXPECT_EQ(info.st_uid, ::geteuid());
        EXPECT_EQ(info.st_mode & 07777, 0660u);
        grouped->invalidate();
    }
    // A service name becomes part of a file name: one that would lead out of the directory is
    // refused, and so are an empty one and one of 200 letters, which cannot fit in sun_path (108
    // bytes on Linux).
    EXPECT_THROW(serviceSocketPath("../etc/x", fresh), std::invalid_argument);
    EXPECT_THROW(serviceSocketPath("", fresh), std::invalid_argument);
    EXPECT_THROW(serviceSocketPath(std::string(200, 'a'), fresh), std::invalid_argument);
}
