// The Wi-Fi name observer and the IPv6 handler against the fake NetworkManager on a private system bus.
#include <gtest/gtest.h>

#include <QDBusConnectionInterface>
#include <QDBusObjectPath>

#include <memory>
#include <string>

#include "ZelkAppCore/database/tests/RecordingLogger.h"
#include "ZelkVPN/connection/IPv6TrafficHandler.h"
#include "ZelkVPN/connection/NetworkManagerIPv6Setting.h"
#include "ZelkVPN/connection/WiFiSSIDObserver.h"
#include "ZelkVPN/tests/ConnectionControlSupport.h"
#include "ZelkVPN/tests/ShellTestSupport.h"
#include "platform/bundle/Bundle.h"
#include "platform/wifi/NetworkManagerWiFi.h"
#include "tests/fixtures/dbus/PrivateBuses.h"

namespace zelk::app {
namespace {

using testing::State;
using testing::vpnState;
using testsupport::runEventsUntil;

// Runs during static initialisation, because gtest only honours an environment registered before
// the tests start. gtest takes ownership of the pointer and deletes it, so nothing here may.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new testing::QtEnvironment);

// Tests steer the fake through buses.control(), while the code under test sees it only through
// buses.system(), the way it would see the real service.
class FakeNetworkManagerTest : public testing::ShellFixture {
protected:
    void SetUp() override {
        ShellFixture::SetUp();
        ASSERT_TRUE(buses.startFakes());
        // In NetworkManager's device types 2 is Wi-Fi and 1 is wired. Only the Wi-Fi path is kept,
        // so every helper below acts on that device.
        device = addDevice(2);
        addDevice(1);  // a wired device comes first in no order that matters
    }

    QDBusObjectPath addDevice(uint type) {
        return qvariant_cast<QDBusObjectPath>(buses.control(QStringLiteral("AddDevice"), {type}).arguments().at(0));
    }
    // The maker checks the service name each time it is called, so a test can stop the fake first
    // and get a session whose running flag is false. It captures the fixture, which must outlive
    // any observer holding it.
    WiFiSSIDObserver::SessionMaker session() {
        return [this]() -> std::optional<WiFiSSIDObserver::Session> {
            const bool running =
                buses.system().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.NetworkManager"));
            return WiFiSSIDObserver::Session{platform::NetworkManagerWiFi::make(buses.system()), running};
        };
    }
    // The name goes over as a byte array, since an SSID is raw bytes and not text.
    void associate(const char* name) {
        buses.control(QStringLiteral("Associate"), {QVariant::fromValue(device), QByteArray(name)});
    }
    std::string ipv6Method() {
        return buses.control(QStringLiteral("IPv6Method"), {QVariant::fromValue(device)})
            .arguments()
            .at(0)
            .toString()
            .toStdString();
    }
    // A running total since the device was added, not a difference: the tests compare it with 0, 1
    // and 2 as they go.
    int reapplies() {
        return buses.control(QStringLiteral("Reapplies"), {QVariant::fromValue(device)}).arguments().at(0).toInt();
    }
    // Plays the user editing the connection. It does not add to reapplies(), which still reads 0
    // after it in the first IPv6 test.
    void setIPv6Method(const char* method) {
        buses.control(QStringLiteral("SetIPv6Method"), {QVariant::fromValue(device), QString::fromLatin1(method)});
    }

    // Members of a derived fixture are destroyed before these, so the IPv6 handler goes while the
    // buses still exist.
    testsupport::PrivateBuses buses;
    QDBusObjectPath device;
    std::shared_ptr<core::testing::RecordingLogger> log = std::make_shared<core::testing::RecordingLogger>();
};

TEST_F(FakeNetworkManagerTest, TheWiFiNameAndEveryChangeNotification) {
    WiFiSSIDObserver observer(log, session());
    EXPECT_EQ(observer.wifiName(), std::nullopt);
    observer.observeDynamicStore();
    associate("Harbour Cafe");  // no closure set yet: received and ignored
    ASSERT_TRUE(runEventsUntil([&] { return observer.wifiName() == "Harbour Cafe"; }));

    int changes = 0;
    observer.wifiSSIDChanged = [&changes] { ++changes; };
    // The same name again still counts: this association makes the total 1 and the disassociation
    // makes it 2, so notifications are not filtered by whether the name differs.
    associate("Harbour Cafe");
    buses.control(QStringLiteral("Disassociate"), {QVariant::fromValue(device)});
    EXPECT_TRUE(runEventsUntil([&] { return changes == 2; }));
    EXPECT_EQ(observer.wifiName(), std::nullopt);
    EXPECT_TRUE(log->lines().empty());
}

// Three observers fail at three different points: no session at all, a session without a running
// service, and a main bundle whose identifier cannot be read. They share one log, so each check
// counts its own text.
TEST_F(FakeNetworkManagerTest, ObservationFailuresAreLoggedWithTheirTexts) {
    {
        WiFiSSIDObserver observer(log, [] { return std::nullopt; });
        observer.observeDynamicStore();
        EXPECT_EQ(log->count("error", "failed to create SCDynamicStore session"), 1);
    }
    // The session is still made after this, only with running false, which takes the observer past
    // the first failure to the second. The fake stays stopped for the bundle stage as well.
    buses.control(QStringLiteral("SetNetworkManagerRunning"), {false});
    {
        WiFiSSIDObserver observer(log, session());
        observer.observeDynamicStore();
        EXPECT_EQ(log->count("error", "failed to set SCDynamicStore keys"), 1);
        EXPECT_EQ(observer.wifiName(), std::nullopt);
    }
    platform::Bundle::setMain(platform::Bundle::make({.identifier = "", .name = std::string("Unnamed")}));
    WiFiSSIDObserver observer(log, session());
    observer.observeDynamicStore();
    EXPECT_EQ(log->count("error", "failed to read CFBundleIdentifier"), 1);
}

// The checks follow notifier->set() without running events, so the handler has to finish its bus
// calls and its bookkeeping before set() returns.
class IPv6Test : public FakeNetworkManagerTest {
protected:
    void SetUp() override {
        FakeNetworkManagerTest::SetUp();
        // Needs the base SetUp() first: the setting is built on the system bus that the fakes run
        // on.
        handler = IPv6TrafficHandler::make(NetworkManagerIPv6Setting::make(buses.system()), defaults, notifier);
    }
    std::optional<std::string> remembered() { return defaults->string(handler->ipv6LastStateUserDefaultsKey); }

    std::shared_ptr<testing::SettableNotifier> notifier = std::make_shared<testing::SettableNotifier>();
    // Declared after the notifier and so destroyed before it, which lets the handler deregister
    // from a notifier that is still there.
    IPv6TrafficHandler::Ptr handler;
};

TEST_F(IPv6Test, AutomaticIsSwitchedOffWhileConnectedAndBackAfterwards) {
    setIPv6Method("auto");
    notifier->set(vpnState(State::disconnected));  // already automatic: nothing to do
    EXPECT_EQ(reapplies(), 0);

    notifier->set(vpnState(State::connected));
    // The fake speaks NetworkManager's words, "auto" and "disabled", while the defaults keep the
    // handler's own word, "automatic".
    EXPECT_EQ(ipv6Method(), "disabled");
    EXPECT_EQ(remembered(), "automatic");
    // The states between connected and disconnected must neither restore nor switch off again, so
    // the total stays at the 1 from connecting.
    for (const auto state : {State::reasserting, State::connecting, State::disconnecting}) {
        notifier->set(vpnState(state));
    }
    EXPECT_EQ(reapplies(), 1);

    notifier->set(vpnState(State::disconnected));
    EXPECT_EQ(ipv6Method(), "auto");
    EXPECT_EQ(reapplies(), 2);
    EXPECT_EQ(remembered(), std::nullopt);
}

TEST_F(IPv6Test, IPv6ThatTheUserTurnedOffStaysOffWhateverAnEarlierSessionRemembered) {
    setIPv6Method("auto");
    notifier->set(vpnState(State::connected));
    notifier->set(vpnState(State::disconnected));
    // The user turns IPv6 off; the next session starts with it off.
    setIPv6Method("disabled");
    // The first session cost two reapplies, off and back on. This one starts with IPv6 off and has
    // nothing to switch or restore, so the total is still 2.
    notifier->set(vpnState(State::connected));
    notifier->set(vpnState(State::disconnected));
    EXPECT_EQ(ipv6Method(), "disabled");
    EXPECT_EQ(reapplies(), 2);

    // A value left by a session that ended while connected is used once, then gone.
    defaults->set("automatic", handler->ipv6LastStateUserDefaultsKey);
    // A second disconnected in a row still acts, because the stored value decides and not the
    // change of state. The same call below finds nothing stored and leaves IPv6 off.
    notifier->set(vpnState(State::disconnected));
    EXPECT_EQ(ipv6Method(), "auto");
    setIPv6Method("disabled");
    notifier->set(vpnState(State::disconnected));
    EXPECT_EQ(ipv6Method(), "disabled");
}

TEST_F(IPv6Test, NoActiveWiFiConnectionChangesNothingAndTheHandlerDeregisters) {
    notifier->set(vpnState(State::connected));
    notifier->set(vpnState(State::disconnected));
    EXPECT_EQ(reapplies(), 0);
    EXPECT_EQ(remembered(), std::nullopt);
    // Proves that the handler was registered, so the empty list after reset() comes from its
    // destructor.
    ASSERT_EQ(notifier->observers.size(), 1U);
    handler.reset();
    EXPECT_TRUE(notifier->observers.empty());
}

}  // namespace
}  // namespace zelk::app
