/*
 * Exercises the MQTT client over real TLS connections on the loopback address, and the UTF-8 check
 * of a message separately. Two kinds of server stand opposite the client: a recorder that shows
 * the bytes received and answers with a scripted reply, and a Mosquitto broker for the full
 * exchange of subscribe, publish and receive. Client events collect in a `Recorded` while the test
 * runs the main queue; trust decisions arrive on the network thread instead, so they are awaited
 * by polling or answered inside the handler.
 */
#include "platform/mqtt/MQTTClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/Process.h"
#include "tests/fixtures/MosquittoBroker.h"
#include "tests/service/FakeService.h"
#include "tests/support/MainQueue.h"
#include "tests/support/TestSupport.h"

// Weak, so that a build without the sanitizers still links: the address is then null, and has to
// be tested before the call.
extern "C" __attribute__((weak)) int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*,
                                                                                                  std::size_t),
                                                                               void (*freeHook)(const volatile void*));

namespace zelk::platform {
namespace {

using tests::MosquittoBroker;
using tests::TLSRecorder;
using testsupport::runMainQueueUntil;

// A certificate authority of its own for each object: the files are made in the constructor body,
// after `directory` exists. Two objects therefore give two roots that do not vouch for each
// other's servers.
struct PKI {
    testsupport::TemporaryDirectory directory{"zelk-mqtt-pki"};
    PKI() { tests::FakeService::makePKI(directory.path()); }
    std::filesystem::path chain() const { return directory / "chain.pem"; }
    std::filesystem::path key() const { return directory / "leaf.key"; }
    Bytes rootDER() const { return testsupport::readBytes(directory / "root.der"); }
};

/// Everything a client reported, in order.
struct Recorded {
    // Holds only "connack" and "disconnect", to compare the order of these two kinds; the other
    // events go to their own lists alone.
    std::vector<std::string> events;
    std::vector<MQTTConnAck> acks;
    // An entry without a value is a disconnect that the client asked for, so the list's size
    // counts endings of both kinds.
    std::vector<std::optional<MQTTError>> disconnects;
    std::vector<MQTTMessage> messages;
    std::vector<std::vector<std::string>> subscriptions;
    std::vector<std::uint16_t> publishAcks;
    /// Topic and size of each message refused for its size.
    std::vector<std::pair<std::string, std::size_t>> refused;
};

// The handlers keep a reference to `recorded`, so it must outlive the client; the tests declare it
// first for that reason. No lock is needed because these events arrive on the main queue, which
// the test itself runs. `didReceiveTrust` is left unset, and until the caller sets it every server
// is refused.
MQTTClient::Events recordingEvents(Recorded& recorded) {
    MQTTClient::Events events;
    events.didConnectAck = [&recorded](MQTTConnAck ack) {
        recorded.acks.push_back(ack);
        recorded.events.push_back("connack");
    };
    events.didDisconnect = [&recorded](const std::optional<MQTTError>& error) {
        recorded.disconnects.push_back(error);
        recorded.events.push_back("disconnect");
    };
    events.didReceiveMessage = [&recorded](const MQTTMessage& message, std::uint16_t) {
        recorded.messages.push_back(message);
    };
    events.didSubscribeTopics = [&recorded](const std::vector<std::string>& topics) {
        recorded.subscriptions.push_back(topics);
    };
    events.didPublishAck = [&recorded](std::uint16_t id) { recorded.publishAcks.push_back(id); };
    events.didRefuseMessage = [&recorded](const std::string& topic, std::size_t size, std::uint16_t) {
        recorded.refused.emplace_back(topic, size);
    };
    return events;
}

/// Accepts a server whose chain verifies for its host up to `root` alone.
std::function<void(std::shared_ptr<ServerTrust>, MQTTClient::TrustDecision)> trustingOnly(Bytes root) {
    // Runs on the network thread after `trustingOnly` has returned, hence the copy of `root`. It
    // decides before returning, so the handshake never waits for the test.
    return [root](std::shared_ptr<ServerTrust> trust, MQTTClient::TrustDecision decide) {
        trust->setAnchorCertificates({root});
        trust->setAnchorCertificatesOnly(true);
        decide(trust->evaluate().trusted);
    };
}

// The sanitizers' allocation hooks: count the allocations of at least a bound, from any thread.
std::atomic<std::size_t> largeAllocationBound{std::numeric_limits<std::size_t>::max()};
// Atomic because the hook can run on the test's thread and the network thread at once.
std::atomic<int> largeAllocations{0};

// Runs inside the allocator, so it must not allocate itself; it touches atomics only. With the
// bound at its initial maximum no real allocation is counted. With a bound of 12 MiB, a 24 MiB
// block counts and a 1 KiB block does not.
void countLargeAllocation(const volatile void*, std::size_t size) {
    if (size >= largeAllocationBound.load(std::memory_order_relaxed)) largeAllocations.fetch_add(1);
}

// Compares `uint8_t` with `char`, so `text` should stay ASCII: where `char` is signed, a byte such
// as 0xC3 is 195 on one side and -61 on the other and never matches.
bool contains(const std::vector<std::uint8_t>& bytes, const std::string& text) {
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

class MQTTClientTest : public ::testing::Test {
protected:
    /// A client of user-a that trusts the test PKI's root alone.
    std::unique_ptr<MQTTClient> loggedInClient(int port, Recorded& recorded) const {
        auto client = std::make_unique<MQTTClient>("client-a", "127.0.0.1", static_cast<std::uint16_t>(port));
        client->setUsername("user-a");
        client->setPassword("secret-a");
        auto events = recordingEvents(recorded);
        events.didReceiveTrust = trustingOnly(pki.rootDER());
        client->setEvents(events);
        return client;
    }

    /// A broker on the test PKI where user-a may read and write every topic.
    MosquittoBroker::Options brokerOfUserA() const {
        // The user and password must match those set in `loggedInClient`, or the broker would turn
        // that client away.
        return {.certificateChain = pki.chain(),
                .privateKey = pki.key(),
                .users = {{"user-a", "secret-a"}},
                .acl = "user user-a\ntopic readwrite #\n"};
    }

    // googletest builds a new fixture for each test, so tests do not share a root or key.
    PKI pki;
};

TEST_F(MQTTClientTest, NothingOfTheConnectLeavesBeforeTheCertificateIsAccepted) {
    TLSRecorder recorder(pki.chain(), pki.key());
    // Guards `pending`, which the network thread fills while the test's thread empties it.
    std::mutex mutex;
    std::vector<MQTTClient::TrustDecision> pending;
    Recorded recorded;
    MQTTClient client("client-a", "127.0.0.1", static_cast<std::uint16_t>(recorder.port()));
    client.setUsername("user-a");
    client.setPassword("secret-a");
    auto events = recordingEvents(recorded);
    events.didReceiveTrust = [&](std::shared_ptr<ServerTrust>, MQTTClient::TrustDecision decide) {
        std::lock_guard lock(mutex);
        pending.push_back(std::move(decide));
    };
    client.setEvents(events);
    // Gives an empty function while nothing is pending, which tests as false and keeps the polling
    // going. Clearing the list makes sure that the second connection is answered with its own
    // decision and not with the used one of the first.
    auto takeDecision = [&] {
        std::lock_guard lock(mutex);
        auto decide = pending.empty() ? MQTTClient::TrustDecision() : pending.front();
        pending.clear();
        return decide;
    };

    // Refused: the handshake never completes and not one byte of MQTT arrives.
    ASSERT_TRUE(client.connect());
    EXPECT_FALSE(client.connect()) << "a second connect while one runs";
    MQTTClient::TrustDecision decide;
    // The assignment inside the condition keeps the decision that ended the wait. Polling is
    // enough here, as the trust event does not come through the main queue.
    ASSERT_TRUE(testsupport::eventually([&] { return bool(decide = takeDecision()); }));
    // The decision is still held back at this point, so these two checks look at the handshake
    // while it waits.
    EXPECT_EQ(recorder.handshakes(), 0);
    EXPECT_TRUE(recorder.received().empty());
    decide(false);
    ASSERT_TRUE(runMainQueueUntil([&] { return !recorded.disconnects.empty(); }));
    ASSERT_TRUE(recorded.disconnects.front().has_value());
    EXPECT_EQ(recorder.handshakes(), 0);
    EXPECT_TRUE(recorder.received().empty());
    EXPECT_EQ(client.connState(), MQTTConnState::disconnected);

    // Accepted: the same client connects again, and only now the CONNECT arrives.
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(testsupport::eventually([&] { return bool(decide = takeDecision()); }));
    EXPECT_TRUE(recorder.received().empty());
    decide(true);
    ASSERT_TRUE(testsupport::eventually([&] { return contains(recorder.received(), "secret-a"); }));
    const auto bytes = recorder.received();
    // The upper four bits of the first byte are the packet type, 1 for CONNECT, and the lower four
    // are zero.
    EXPECT_EQ(bytes.front(), 0x10) << "CONNECT packet";
    EXPECT_TRUE(contains(bytes, "MQTT\x04")) << "protocol level 4 (3.1.1)";
    EXPECT_TRUE(contains(bytes, "user-a"));
    client.disconnect();
    // The list still holds the refused connection's error, so this connection's end is the second
    // entry.
    ASSERT_TRUE(runMainQueueUntil([&] { return recorded.disconnects.size() == 2; }));
    EXPECT_FALSE(recorded.disconnects.back().has_value()) << "a disconnect we asked for carries no error";
}

TEST_F(MQTTClientTest, ACertificateOfAnotherAuthorityIsRefused) {
    PKI other;
    TLSRecorder recorder(other.chain(), other.key());
    Recorded recorded;
    auto client = loggedInClient(recorder.port(), recorded);
    ASSERT_TRUE(client->connect());
    ASSERT_TRUE(runMainQueueUntil([&] { return !recorded.disconnects.empty(); }));
    EXPECT_TRUE(recorded.acks.empty());
    // Shows that the client did reach the server, so the missing bytes come from the refusal and
    // not from a failed TCP connection.
    EXPECT_EQ(recorder.connections(), 1);
    EXPECT_TRUE(recorder.received().empty());
}

TEST_F(MQTTClientTest, ConnectAcknowledgementCodesAreReported) {
    TLSRecorder recorder(pki.chain(), pki.key());
    // 6 and 7 cover both sides of the edge: 6 is the value of `reserved` itself, and 7 lies above
    // it and has to be mapped there.
    const std::vector<std::pair<std::uint8_t, MQTTConnAck>> cases{
        {1, MQTTConnAck::unacceptableProtocolVersion},
        {3, MQTTConnAck::serverUnavailable},
        {6, MQTTConnAck::reserved},
        {7, MQTTConnAck::reserved},
    };
    for (const auto& [code, expected] : cases) {
        SCOPED_TRACE(code);
        // A CONNACK packet: type 2 in the upper bits, two bytes to follow, no session present,
        // then the result code. It is set before connecting so that the reply is ready when the
        // CONNECT arrives.
        recorder.setReply({0x20, 0x02, 0x00, code});
        Recorded recorded;
        MQTTClient client("client-a", "127.0.0.1", static_cast<std::uint16_t>(recorder.port()));
        auto events = recordingEvents(recorded);
        events.didReceiveTrust = trustingOnly(pki.rootDER());
        client.setEvents(events);
        ASSERT_TRUE(client.connect());
        // Waiting for the disconnect, the later of the two events, lets the checks below see both
        // and their order.
        ASSERT_TRUE(runMainQueueUntil([&] { return !recorded.disconnects.empty(); }));
        ASSERT_EQ(recorded.acks.size(), 1u);
        EXPECT_EQ(recorded.acks.front(), expected);
        EXPECT_EQ(recorded.events, (std::vector<std::string>{"connack", "disconnect"}));
        EXPECT_NE(client.connState(), MQTTConnState::connected);
    }
}

TEST_F(MQTTClientTest, SubscribesPublishesAndReceivesThroughARealBroker) {
    MosquittoBroker broker(brokerOfUserA());
    Recorded recorded;
    auto client = loggedInClient(broker.port(), recorded);
    ASSERT_TRUE(client->connect());
    // Also stops on a disconnect, so a failed connection shows up at once in the next check
    // instead of using up the whole wait.
    ASSERT_TRUE(runMainQueueUntil([&] { return !recorded.acks.empty() || !recorded.disconnects.empty(); }));
    ASSERT_EQ(recorded.acks, std::vector<MQTTConnAck>{MQTTConnAck::accept});
    EXPECT_EQ(client->connState(), MQTTConnState::connected);

    client->subscribe({{"news", MQTTQoS::qos1}, {"alerts", MQTTQoS::qos1}});
    ASSERT_TRUE(runMainQueueUntil([&] { return !recorded.subscriptions.empty(); }));
    EXPECT_EQ(recorded.subscriptions.front(), (std::vector<std::string>{"news", "alerts"}));

    // The client is subscribed to this topic, so one publish tests both directions: the
    // acknowledgement must carry the returned id, and the broker sends the message back.
    const auto id = client->publish("alerts", "{\"a\":1}", MQTTQoS::qos1);
    ASSERT_TRUE(id.has_value());
    // The acknowledgement and the returned message can come in either order, so both are awaited.
    ASSERT_TRUE(runMainQueueUntil([&] { return !recorded.messages.empty() && !recorded.publishAcks.empty(); }));
    EXPECT_EQ(recorded.publishAcks.front(), *id);
    EXPECT_EQ(recorded.messages.front().topic, "alerts");
    EXPECT_EQ(recorded.messages.front().string(), "{\"a\":1}");

    broker.stop();
    ASSERT_TRUE(runMainQueueUntil([&] { return !recorded.disconnects.empty(); }));
    EXPECT_TRUE(recorded.disconnects.front().has_value()) << "a lost connection carries an error";
    EXPECT_EQ(client->connState(), MQTTConnState::disconnected);
}

TEST_F(MQTTClientTest, AMessageAboveTheLimitIsRefusedWithoutACopyOfItsPayload) {
    if (!__sanitizer_install_malloc_and_free_hooks) GTEST_SKIP() << "needs the sanitizers' allocation hooks";
    // The sanitizer wants both hooks, hence the empty one for frees, and returns 0 when it could
    // not install them. The hook stays in place after the test; only the bound switches counting
    // on and off.
    ASSERT_NE(__sanitizer_install_malloc_and_free_hooks(&countLargeAllocation, [](const volatile void*) {}), 0);
    MosquittoBroker broker(brokerOfUserA());
    Recorded recorded;
    auto client = loggedInClient(broker.port(), recorded);
    client->setMaximumPayloadSize(1024);
    ASSERT_TRUE(client->connect());
    ASSERT_TRUE(runMainQueueUntil([&] { return !recorded.acks.empty(); }));
    client->subscribe({{"big", MQTTQoS::qos1}});
    ASSERT_TRUE(runMainQueueUntil([&] { return !recorded.subscriptions.empty(); }));

    // Published by another process, so that only what receiving it costs counts here.
    constexpr std::size_t size = std::size_t{24} * 1024 * 1024;
    const auto payload = pki.directory / "payload";
    // Done before the bound is lowered, because this 24 MiB string would itself be counted.
    testsupport::writeFile(payload, std::string(size, 'x'));
    // Half the payload, 12 MiB, catches any buffer that could hold all of it and ignores small
    // ones. The counter is cleared after the bound is set, so a count made in between is dropped.
    largeAllocationBound.store(size / 2);
    largeAllocations.store(0);
    const auto published =
        platform::run({.arguments = {"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()),
                                     "--cafile", (pki.directory / "root.pem").string(), "--insecure", "-u", "user-a",
                                     "-P", "secret-a", "-q", "1", "-t", "big", "-f", payload.string()}},
                      std::chrono::seconds(60));
    ASSERT_TRUE(published.status.success()) << published.output;
    ASSERT_TRUE(runMainQueueUntil([&] { return !recorded.refused.empty(); }, std::chrono::seconds(60)));
    // Ends the counting before the checks, so that nothing they or later tests allocate is added.
    largeAllocationBound.store(std::numeric_limits<std::size_t>::max());
    EXPECT_EQ(recorded.refused.front(), (std::pair<std::string, std::size_t>{"big", size}));
    EXPECT_TRUE(recorded.messages.empty());
    // libmosquitto's own two, the packet it read and the message it made of it; nothing of ours.
    EXPECT_LE(largeAllocations.load(), 2);

    // At the limit it is a message, and the connection goes on.
    client->publish("big", std::string(1024, 'y'), MQTTQoS::qos1);
    // 1024 bytes equal the limit set above, and only a larger payload is refused. Its arrival also
    // shows that the subscription survived the refusal.
    ASSERT_TRUE(runMainQueueUntil([&] { return !recorded.messages.empty(); }));
    EXPECT_EQ(recorded.messages.front().payload.size(), 1024u);
    EXPECT_EQ(recorded.refused.size(), 1u);
}

TEST(MQTTMessageTest, PayloadIsTextOnlyWhenValidUTF8) {
    // Valid cases are the empty payload, ASCII, and characters of two and four bytes. Invalid ones
    // are a two-byte character cut short, an overlong form of "/", a surrogate (U+D800) and 0xFF,
    // which UTF-8 never uses.
    const std::vector<std::pair<Bytes, bool>> cases{
        {{}, true},      {{'o', 'k'}, true},    {{0xC3, 0xA9}, true},        {{0xF0, 0x9F, 0x98, 0x80}, true},
        {{0xC3}, false}, {{0xC0, 0xAF}, false}, {{0xED, 0xA0, 0x80}, false}, {{0xFF}, false},
    };
    for (const auto& [payload, valid] : cases) {
        MQTTMessage message{.payload = payload};
        // Checks for a value rather than the text, because the empty payload must give an empty
        // string and not none.
        EXPECT_EQ(message.string().has_value(), valid) << ::testing::PrintToString(payload);
    }
}

}  // namespace
}  // namespace zelk::platform
