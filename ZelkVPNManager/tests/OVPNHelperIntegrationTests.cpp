// The OpenVPN back end against a scripted helper daemon served over the IPC
// layer in this process, with passwords in a real (file) keychain store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <future>

#include "ZelkVPNManager/OVPNHelperInteractor.h"
#include "ZelkVPNManager/tests/FakeHelper.h"
#include "ZelkVPNManager/tests/TestSupport.h"
#include "platform/keychain/FileKeychainBackend.h"

namespace zelk::vpnmanager {
namespace {

using ConnectionState = VPN::State::ConnectionState;
using ::testing::ElementsAre;
using testing::FakeHelper;
using testing::FakeHelperInstalling;
using testing::RecordingObserver;

// The name under which the fake helper is started in the fixture's directory, where the back end
// is told to look for it.
constexpr const char* kLabel = "com.zelkvpn.osx.helper";

// A test first sets up its conditions (a running helper, a scripted failure, a shorter timeout)
// and then calls makeInteractor(). The order matters because the back end contacts the helper as
// soon as it is made, which is also why SetUp does not make it.
class OVPNHelperIntegrationTests : public ::testing::Test {
protected:
    void SetUp() override {
        directory = testing::makeTemporaryDirectory("run");
        auto keys = testing::makeTemporaryDirectory("keychain");
        keychain = std::make_shared<keychain::ZelkKeychain>(
            std::nullopt, OVPNHelperInteractor::keychainAccessGroup,
            platform::FileKeychainBackend::make({.storeFile = keys / "items.zkc", .keyFile = keys / "keychain.key"}));
        // The blank and the quotes are there on purpose: the tests compare the password that the
        // helper receives with this one, so any quoting or splitting on the way would show.
        keychain->setPassword("s3cret \"pass\"", keychain::KeychainType::password, "vpn-user",
                              keychain::ZelkKeychain::serviceName());
        // Configurations carry this reference and not the password, so the back end has to look
        // the password up itself. The dereference relies on the item stored just above.
        passwordRef = *keychain->getPasswordPersistentRef(keychain::KeychainType::password, "vpn-user",
                                                          keychain::ZelkKeychain::serviceName());
        // The default script has version "2.2.2", which is what a test gets when the back end
        // installs a helper.
        installing = std::make_shared<FakeHelperInstalling>(directory, FakeHelper::Script{});
    }

    // The back end goes first; otherwise it would take the kill for an interruption and might
    // start to reconnect or install while the test is being torn down. The helper is null when a
    // test never had one.
    void TearDown() override {
        interactor.reset();
        if (auto helper = installing->helper()) helper->kill();
    }

    /// A helper of `version` that runs before the back end is made.
    std::shared_ptr<FakeHelper> runHelper(FakeHelper::Script script = {}) {
        // Handing the helper to the installer does not count as an install; it lets TearDown find
        // and kill it. Calling this again after a kill stands for a restarted daemon, as it uses
        // the same label and directory.
        auto helper = FakeHelper::start(kLabel, directory, std::move(script));
        installing->setHelper(helper);
        return helper;
    }

    /// The fake helper runs as this process's user.
    OVPNHelperInteractor::Options options(std::optional<uid_t> requiredPeerUser = ::geteuid()) const {
        // Each call copies the current reconnectTimeout, so a test that wants another value sets
        // it before makeInteractor().
        return {.keychain = keychain,
                .installer = {.serviceDirectory = directory,
                              .installing = installing,
                              .requiredPeerUser = requiredPeerUser,
                              .reconnectTimeout = reconnectTimeout}};
    }

    void makeInteractor(std::optional<uid_t> requiredPeerUser = ::geteuid()) {
        interactor = OVPNHelperInteractor::make(options(requiredPeerUser));
        observer = std::make_shared<RecordingObserver>();
        interactor->stateNotifier()->register_(observer);
    }

    /// Runs the work that is queued on the back end's current helper connection and service queue.
    void settle() {
        // An empty sync block returns once the work queued before it has run. The connection's
        // queue comes first, so that work its handlers pass on to the service queue is waited for
        // as well. Without a current connection only the service queue is drained.
        if (auto connection = interactor->helperInstaller()->connection()) connection->queue()->sync([] {});
        interactor->serviceQueue()->sync([] {});
    }

    std::filesystem::path directory;
    keychain::ZelkKeychain::Ptr keychain;
    // Reference to the password of "vpn-user", made in SetUp.
    std::vector<std::uint8_t> passwordRef;
    std::shared_ptr<FakeHelperInstalling> installing;
    OVPNHelperInteractor::Ptr interactor;
    std::shared_ptr<RecordingObserver> observer;
    // Long enough by default for a test to start a second helper before the back end gives up and
    // installs one.
    std::chrono::milliseconds reconnectTimeout = std::chrono::seconds(10);
};

TEST_F(OVPNHelperIntegrationTests, ConnectAndDisconnectThroughARunningHelperOfTheRequiredVersion) {
    auto helper = runHelper();
    makeInteractor();
    // Making the back end already connects to the running helper.
    ASSERT_TRUE(testing::waitUntil([&] { return interactor->helperInstaller()->helperVersion().has_value(); }));
    EXPECT_EQ(helper->versionRequests(), 1);
    // The address comes back twice: as the server address of the reported state and inside the
    // request that the helper recorded.
    const auto config = testing::makeConfig("198.51.100.20", passwordRef);
    int failures = 0;
    interactor->connect(config, [&](const VPNError&) { ++failures; });
    ASSERT_TRUE(observer->waitFor(ConnectionState::connected));
    EXPECT_EQ(observer->states().back(), VPN::State("198.51.100.20", ConnectionState::connected, std::nullopt));

    ASSERT_EQ(helper->connectRequests().size(), 1u);
    const auto request = helper->connectRequests()[0];
    EXPECT_EQ(request.config, config);
    // Neither value was passed to connect() as such. The configuration holds only the reference,
    // so a match shows that the keychain lookup worked.
    EXPECT_EQ(request.username, "vpn-user");
    EXPECT_EQ(request.password, "s3cret \"pass\"");
    EXPECT_EQ(request.binaryPath, (testing::testRoot() / "resources" / "Bin").string());
    // The running helper already has the required version, so there was nothing to install.
    EXPECT_EQ(installing->installs(), 0);

    std::promise<std::optional<std::chrono::system_clock::time_point>> started;
    interactor->fetchConnectionStartDate([&](auto date) { started.set_value(date); });
    auto date = started.get_future();
    ASSERT_EQ(date.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(date.get().has_value());

    // Marks where the states of the disconnect begin.
    const auto before = observer->count();
    std::promise<void> disconnected;
    interactor->disconnect({}, [&] { disconnected.set_value(); });
    ASSERT_EQ(disconnected.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_TRUE(observer->waitFor(ConnectionState::disconnected, before));
    auto states = observer->connectionStates();
    // Cuts off the states recorded before the disconnect. With 2 of them, a list of 4 shrinks to
    // the last two, which are then compared exactly.
    states.erase(states.begin(), states.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_THAT(states, ElementsAre(ConnectionState::disconnecting, ConnectionState::disconnected));
    EXPECT_EQ(helper->disconnectRequests(), 1);
    EXPECT_EQ(failures, 0);
    // One connection and one version question for the whole session.
    EXPECT_EQ(helper->versionRequests(), 1);
}

TEST_F(OVPNHelperIntegrationTests, ARunningTunnelReachesTheObserversOfANewBackEnd) {
    auto helper = runHelper();
    makeInteractor();
    interactor->connect(testing::makeConfig("198.51.100.21", passwordRef), nullptr);
    ASSERT_TRUE(observer->waitFor(ConnectionState::connected));

    // The second back end never calls connect. It uses the same directory and so reaches the same
    // helper, which tells a new peer the state of its tunnel; both the state and the address must
    // come from there.
    auto secondObserver = std::make_shared<RecordingObserver>();
    auto second = OVPNHelperInteractor::make(options());
    second->stateNotifier()->register_(secondObserver);
    ASSERT_TRUE(secondObserver->waitFor(ConnectionState::connected));
    EXPECT_EQ(second->stateNotifier()->state().serverAddress(), "198.51.100.21");
}

TEST_F(OVPNHelperIntegrationTests, AHelperOfAnotherVersionIsReplacedBeforeTheConnect) {
    // Differs from the "2.2.2" that the back end reports after the replacement.
    auto old = runHelper({.version = "2.1.0"});
    makeInteractor();
    interactor->connect(testing::makeConfig("198.51.100.22", passwordRef), nullptr);
    ASSERT_TRUE(observer->waitFor(ConnectionState::connected));
    EXPECT_EQ(installing->installs(), 1);
    // The old helper saw no request at all, so the password did not reach it either. The connect
    // went to the replacement, which is what the installer now returns.
    EXPECT_TRUE(old->connectRequests().empty());
    ASSERT_EQ(installing->helper()->connectRequests().size(), 1u);
    EXPECT_EQ(interactor->helperInstaller()->helperVersion(), "2.2.2");
}

TEST_F(OVPNHelperIntegrationTests, AMissingHelperIsInstalledAndAFailedInstallationFailsTheConnectWithItsReason) {
    // Set before the back end is made, as no helper is running and the first attempt has to fail
    // already.
    installing->failure = HelperInstallationError::Code::installFailed;
    makeInteractor();
    // A promise takes one value only: a second call of the handler would make set_value throw.
    std::promise<VPNError> failed;
    interactor->connect(testing::makeConfig("198.51.100.23", passwordRef),
                        [&](const VPNError& error) { failed.set_value(error); });
    ASSERT_TRUE(observer->waitFor(ConnectionState::disconnected));
    auto failure = failed.get_future();
    ASSERT_EQ(failure.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The message joins the back end's own text with the reason given by the installer, so the
    // user learns why it failed.
    EXPECT_EQ(failure.get(), (VPNError{OVPNHelperInteractor::helperUnusableErrorDomain, 1,
                                       "The VPN helper could not be installed: scripted failure"}));
    // The fake counts attempts, including the refused one, so the successful install below brings
    // the count to 2.
    EXPECT_EQ(installing->installs(), 1);

    // From here on the same installer succeeds. The same back end must recover without being made
    // again.
    installing->failure.reset();
    const auto before = observer->count();
    interactor->connect(testing::makeConfig("198.51.100.23", passwordRef), nullptr);
    ASSERT_TRUE(observer->waitFor(ConnectionState::connected, before));
    EXPECT_EQ(installing->installs(), 2);
}

TEST_F(OVPNHelperIntegrationTests, RequestsWithoutUsablePasswordAreNotSentAndHelperFailuresReachOnFailure) {
    // The helper refuses every connect that reaches it, so "Config invalid" can only come from a
    // request that was sent.
    auto helper = runHelper({.connectError = platform::ErrorObject{"com.zelkvpn.helper", 2, "Config invalid"}});
    makeInteractor();
    std::vector<std::string> failures;
    std::mutex mutex;
    // The handler runs on a thread of the back end, hence the lock around the shared list.
    auto onFailure = [&](const VPNError& error) {
        std::lock_guard lock(mutex);
        failures.push_back(error.localizedDescription);
    };
    // The bytes 0xff 0xfe are not valid UTF-8, so the item exists and its reference resolves, but
    // it gives no usable password text.
    keychain->setPassword(std::string("\xff\xfe", 2), keychain::KeychainType::password, "latin1",
                          keychain::ZelkKeychain::serviceName());
    auto badRef = *keychain->getPasswordPersistentRef(keychain::KeychainType::password, "latin1",
                                                      keychain::ZelkKeychain::serviceName());

    // Four ways to have no password: no reference, an empty one, one that matches no item, and one
    // whose item is not text. They share the address ending in 24, while the usable request ends
    // in 25, so the address tells which one got through.
    interactor->connect(testing::makeConfig("198.51.100.24", std::nullopt), onFailure);
    interactor->connect(testing::makeConfig("198.51.100.24", std::vector<std::uint8_t>{}), onFailure);
    interactor->connect(testing::makeConfig("198.51.100.24", std::vector<std::uint8_t>{9, 9, 9}), onFailure);
    interactor->connect(testing::makeConfig("198.51.100.24", badRef), onFailure);
    interactor->connect(testing::makeConfig("198.51.100.25", passwordRef), onFailure);
    ASSERT_TRUE(testing::waitUntil([&] {
        std::lock_guard lock(mutex);
        return !failures.empty();
    }));
    // Requests go out in order on the service queue: only the last one was sent.
    ASSERT_EQ(helper->connectRequests().size(), 1u);
    EXPECT_EQ(helper->connectRequests()[0].config.serverIp(), "198.51.100.25");
    std::lock_guard lock(mutex);
    // A single entry also shows that the four dropped requests had not called their handler by
    // then.
    EXPECT_EQ(failures, std::vector<std::string>{"Config invalid"});
}

TEST_F(OVPNHelperIntegrationTests, ThePasswordGoesOnlyToAHelperOfTheRequiredUser) {
    auto helper = runHelper();
    // The fake runs as the current user, so a required id one higher cannot match it.
    makeInteractor(::geteuid() + 1);
    interactor->connect(testing::makeConfig("198.51.100.28", passwordRef), nullptr);
    // The version is still asked for and answered on this connection; only the connect is held
    // back.
    ASSERT_TRUE(testing::waitUntil([&] { return interactor->helperInstaller()->helperVersion().has_value(); }));
    // Lets a connect that was queued behind the version reply go out, if there were one, before
    // the question below is sent.
    settle();
    // A reply on the same connection comes after anything sent before it.
    std::promise<void> answered;
    interactor->fetchConnectionStartDate([&](auto) { answered.set_value(); });
    ASSERT_EQ(answered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(helper->connectRequests().empty());
    EXPECT_FALSE(interactor->helperInstaller()->isPeerTrusted());
}

TEST_F(OVPNHelperIntegrationTests, AnInterruptedHelperReportsDisconnectedAndReconnectsWhileWanted) {
    auto helper = runHelper();
    makeInteractor();
    interactor->connect(testing::makeConfig("198.51.100.26", passwordRef), nullptr);
    ASSERT_TRUE(observer->waitFor(ConnectionState::connected));

    const auto before = observer->count();
    // Ends the connections and the listener together, so the back end finds nobody to reconnect to
    // until the next helper is started.
    helper->kill();
    ASSERT_TRUE(observer->waitFor(ConnectionState::disconnected, before));
    // The entry right after the mark is `disconnected` and still names the server of the lost
    // tunnel.
    EXPECT_EQ(observer->states()[before], VPN::State("198.51.100.26", ConnectionState::disconnected, std::nullopt));
    // The service manager starts the daemon again: the back end waits for it
    // instead of installing it (no password prompt).
    auto restarted = runHelper();
    // Nobody calls connect() again: the back end repeats the request by itself, and the helper
    // started here receives it with the password.
    ASSERT_TRUE(observer->waitFor(ConnectionState::connected, before, std::chrono::seconds(30)));
    EXPECT_EQ(installing->installs(), 0);
    ASSERT_EQ(restarted->connectRequests().size(), 1u);
    EXPECT_EQ(restarted->connectRequests()[0].password, "s3cret \"pass\"");
}

TEST_F(OVPNHelperIntegrationTests, AHelperThatStaysGoneIsInstalledAgainOnceTheBoundedRetryIsOver) {
    // Short, so that the retry ends quickly with no helper around, and set before
    // makeInteractor(), which reads it.
    reconnectTimeout = std::chrono::milliseconds(300);
    auto helper = runHelper();
    makeInteractor();
    interactor->connect(testing::makeConfig("198.51.100.29", passwordRef), nullptr);
    ASSERT_TRUE(observer->waitFor(ConnectionState::connected));

    const auto before = observer->count();
    helper->kill();
    ASSERT_TRUE(observer->waitFor(ConnectionState::connected, before, std::chrono::seconds(30)));
    EXPECT_EQ(installing->installs(), 1);
    // A different object, so the tunnel came back through the helper that the installer started.
    ASSERT_NE(installing->helper(), helper);
    EXPECT_EQ(installing->helper()->connectRequests().size(), 1u);
}

TEST_F(OVPNHelperIntegrationTests, CallsBeforeTheVersionReplyAreEachAnsweredOnceAndTheDisconnectReachesTheHelper) {
    // Held replies keep the version unknown while the calls below pile up, which makes the order
    // of events fixed and not a matter of timing.
    auto helper = runHelper({.holdVersionReplies = true});
    makeInteractor();
    // The back end asks for the version as soon as it is made.
    ASSERT_TRUE(testing::waitUntil([&] { return helper->versionRequests() == 1; }));

    std::mutex mutex;
    std::vector<std::string> answers;
    // Called from the back end's threads, so it locks; the captured locals stay valid because the
    // test waits for all the answers.
    auto record = [&](std::string answer) {
        std::lock_guard lock(mutex);
        answers.push_back(std::move(answer));
    };
    const auto& installer = interactor->helperInstaller();
    for (int i = 0; i < 2; ++i) {
        // The index is captured by value, as the callbacks run after the loop has moved on. A
        // missing version would be recorded as "-" and fail the comparison.
        installer->register_(
            [&, i](auto version) { record("register " + std::to_string(i) + " " + version.value_or("-")); });
        installer->prepare([&, i](bool usable, const std::string&) {
            record("prepare " + std::to_string(i) + " " + (usable ? "yes" : "no"));
        });
    }
    // Asked for before the connect and also without a known version. It must neither get lost nor
    // cancel the connect that follows it.
    interactor->disconnect({}, [&] { record("disconnect"); });
    interactor->connect(testing::makeConfig("198.51.100.30", passwordRef), nullptr);
    helper->releaseVersionReplies();

    ASSERT_TRUE(observer->waitFor(ConnectionState::connected));
    ASSERT_TRUE(testing::waitUntil([&] {
        std::lock_guard lock(mutex);
        // Two from register_, two from prepare and one from the disconnect.
        return answers.size() == 5;
    }));
    // Gives a second answer to the same call the chance to arrive before the list is compared; a
    // sixth entry would fail the match.
    settle();
    {
        std::lock_guard lock(mutex);
        // The order between the callers is left open; what counts is that each answer is there
        // exactly once.
        EXPECT_THAT(answers, ::testing::UnorderedElementsAre("register 0 2.2.2", "register 1 2.2.2", "prepare 0 yes",
                                                             "prepare 1 yes", "disconnect"));
    }
    // One connection answered everyone; the disconnect went out before the connect.
    EXPECT_EQ(helper->versionRequests(), 1);
    EXPECT_EQ(helper->disconnectRequests(), 1);
    EXPECT_EQ(helper->connectRequests().size(), 1u);
    EXPECT_EQ(installing->installs(), 0);
}

TEST_F(OVPNHelperIntegrationTests, AfterTheUserDisconnectedAnInterruptionDoesNotBringTheTunnelBack) {
    auto helper = runHelper();
    makeInteractor();
    interactor->connect(testing::makeConfig("198.51.100.27", passwordRef), nullptr);
    ASSERT_TRUE(observer->waitFor(ConnectionState::connected));
    std::promise<void> disconnected;
    interactor->disconnect({}, [&] { disconnected.set_value(); });
    ASSERT_EQ(disconnected.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_TRUE(observer->waitFor(ConnectionState::disconnected));

    // Kept from before the kill, because the installer may no longer return this connection
    // afterwards and its queue is needed below.
    const auto connection = interactor->helperInstaller()->connection();
    ASSERT_TRUE(connection);
    const auto before = observer->count();
    helper->kill();
    // The loss of the helper is reported even though the state was `disconnected` already, so a
    // new entry at or after the mark can be waited for.
    ASSERT_TRUE(observer->waitFor(ConnectionState::disconnected, before));
    // The interruption is handled on the old connection's queue; once that is
    // done, any reconnect would already have started.
    connection->queue()->sync([] {});
    settle();
    EXPECT_EQ(installing->installs(), 0);
    // The killed helper object is still held here, so its counters can be read: 1 is the connect
    // from the start of the test.
    EXPECT_EQ(helper->connectRequests().size(), 1u);
    // The disconnect cleared the wish for a tunnel, and that wish is what makes the back end
    // reconnect after an interruption.
    EXPECT_FALSE(interactor->isConnectionWanted());
    EXPECT_EQ(interactor->stateNotifier()->state().connectionState(), ConnectionState::disconnected);

    // A later connect by the user works again.
    auto restarted = runHelper();
    // Skips the `connected` from the first half of the test.
    const auto later = observer->count();
    interactor->connect(testing::makeConfig("198.51.100.27", passwordRef), nullptr);
    ASSERT_TRUE(observer->waitFor(ConnectionState::connected, later));
    // The new helper counts from zero, so 1 means the user's connect arrived exactly once.
    EXPECT_EQ(restarted->connectRequests().size(), 1u);
}

}  // namespace
}  // namespace zelk::vpnmanager
