/*
 * Checks the network name text rule and the NetworkManager-backed Wi-Fi object. The object runs
 * against a fake NetworkManager on a private bus, which the tests steer through control calls: add
 * a device, associate it, rename its access point, drop it. Names are read straight after a
 * control call, while change notices need the event loop to run until they arrive.
 */
#include <gtest/gtest.h>

#include <QDBusObjectPath>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/wifi/NetworkManagerWiFi.h"
#include "tests/fixtures/dbus/PrivateBuses.h"

namespace zelk::platform {
namespace {

using testsupport::runEventsUntil;

// Device type numbers as NetworkManager's D-Bus interface defines them.
constexpr uint kEthernet = 1;
constexpr uint kWifi = 2;

TEST(WiFiNameText, AcceptsOnlyWellFormedUtf8WithoutNul) {
    const struct {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"Home", true},
        {"Caf\xc3\xa9 \xf0\x9f\x93\xb6", true},
        {std::string("a\0b", 3), false},
        {"\xff\xfe", false},
        {"\xc0\xaf", false},          // overlong '/'
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xe2\x82", false},          // cut short
    };
    for (const auto& c : cases) EXPECT_EQ(isValidWiFiName(c.bytes), c.valid) << c.bytes;
}

class NetworkManagerWiFiTest : public ::testing::Test {
protected:
    // The fakes must be up before the object is made on their bus. If they fail to start, the
    // fatal assertion ends SetUp and the test body does not run, so no test meets a null wifi.
    void SetUp() override {
        ASSERT_TRUE(buses.startFakes());
        wifi = NetworkManagerWiFi::make(buses.system());
    }

    // A reply without arguments gives an empty object path here, since value(0) returns an invalid
    // variant instead of reading past the list.
    QDBusObjectPath addDevice(uint type) {
        return qvariant_cast<QDBusObjectPath>(buses.control(QStringLiteral("AddDevice"), {type}).arguments().value(0));
    }
    QDBusObjectPath associate(const QDBusObjectPath& device, const QByteArray& ssid) {
        return qvariant_cast<QDBusObjectPath>(
            buses.control(QStringLiteral("Associate"), {QVariant::fromValue(device), ssid}).arguments().value(0));
    }

    // Declared before wifi and therefore destroyed after it, so the buses outlast the object that
    // uses them.
    testsupport::PrivateBuses buses;
    NetworkManagerWiFi::Ptr wifi;
};

TEST_F(NetworkManagerWiFiTest, NameOnlyWhenAWiFiDeviceIsAssociatedWithATextName) {
    EXPECT_EQ(wifi->wifiName(), std::nullopt) << "no device";
    addDevice(kEthernet);
    EXPECT_EQ(wifi->wifiName(), std::nullopt) << "no Wi-Fi device";
    const auto device = addDevice(kWifi);
    EXPECT_EQ(wifi->wifiName(), std::nullopt) << "not associated";
    const auto point = associate(device, QByteArray("Caf\xc3\xa9 Net"));
    EXPECT_EQ(wifi->wifiName(), "Caf\xc3\xa9 Net");
    // The explicit length keeps the trailing zero byte as part of the name.
    buses.control(QStringLiteral("SetSsid"), {QVariant::fromValue(point), QByteArray("\xff\xfe\x00", 3)});
    EXPECT_EQ(wifi->wifiName(), std::nullopt) << "not UTF-8";
    buses.control(QStringLiteral("SetSsid"), {QVariant::fromValue(point), QByteArray()});
    EXPECT_EQ(wifi->wifiName(), std::nullopt) << "hidden network";
    buses.control(QStringLiteral("Disassociate"), {QVariant::fromValue(device)});
    EXPECT_EQ(wifi->wifiName(), std::nullopt) << "disassociated";
}

TEST_F(NetworkManagerWiFiTest, NoNetworkManagerGivesNoName) {
    associate(addDevice(kWifi), "Home");
    // Makes sure there was a name to lose; without this the empty result after the service stops
    // would prove nothing.
    ASSERT_EQ(wifi->wifiName(), "Home");
    ASSERT_TRUE(buses.control(QStringLiteral("SetNetworkManagerRunning"), {false}).arguments().value(0).toBool());
    EXPECT_EQ(wifi->wifiName(), std::nullopt);
}

TEST_F(NetworkManagerWiFiTest, RoamingAndRenamingCallTheChangeHandlerOnTheMainQueue) {
    const auto device = addDevice(kWifi);
    int changes = 0;
    // The closure refers to a local counter, while wifi belongs to the fixture and outlives the
    // test body. Setting the empty handler at the end also cuts that tie.
    wifi->setWifiChangeHandler([&] {
        EXPECT_TRUE(DispatchQueue::isMainThread());
        ++changes;
    });
    associate(device, "Office");
    ASSERT_TRUE(runEventsUntil([&] { return changes >= 1; }));
    EXPECT_EQ(wifi->wifiName(), "Office");

    // The tests wait for more calls than before, not for an exact number, because one change on
    // the bus may lead to several calls.
    const int beforeRoaming = changes;
    const auto point = associate(device, "Office 5G");
    ASSERT_TRUE(runEventsUntil([&] { return changes > beforeRoaming; }));
    EXPECT_EQ(wifi->wifiName(), "Office 5G");

    const int beforeRename = changes;
    buses.control(QStringLiteral("SetSsid"), {QVariant::fromValue(point), QByteArray("Guest")});
    ASSERT_TRUE(runEventsUntil([&] { return changes > beforeRename; }));
    EXPECT_EQ(wifi->wifiName(), "Guest");

    wifi->setWifiChangeHandler({});
    const int stopped = changes;
    buses.control(QStringLiteral("Disassociate"), {QVariant::fromValue(device)});
    // That nothing comes can only be shown by waiting: the condition has to stay false for the
    // whole 300 ms.
    EXPECT_FALSE(runEventsUntil([&] { return changes > stopped; }, std::chrono::milliseconds(300)));
}

}  // namespace
}  // namespace zelk::platform
