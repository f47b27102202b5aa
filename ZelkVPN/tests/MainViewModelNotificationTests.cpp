/*
 * Checks that UserNotificationCenter posts while the machine is awake and drops what it is given
 * during sleep. Sleep signals travel from logind through the workspace to the center, and posts
 * travel through DesktopServices to a server whose record is read back as JSON. All of this is
 * asynchronous, so the test waits for each effect before it takes the next step.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <memory>

#include "ZelkVPN/notifications/PushServices.h"
#include "platform/desktop/DesktopServices.h"
#include "platform/workspace/LogindWorkspace.h"
#include "tests/fixtures/dbus/PrivateBuses.h"
#include "tests/support/QtTestEnvironment.h"

namespace zelk::app {
namespace {

using testsupport::runEventsUntil;

const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new testsupport::QtTestEnvironment);

// The first reply argument holds the record as JSON text. A missing or malformed reply gives an
// empty array, so a waiting caller just polls again.
QJsonArray postedNotifications(testsupport::PrivateBuses& buses) {
    return QJsonDocument::fromJson(
               buses.control(QStringLiteral("Notifications")).arguments().value(0).toString().toUtf8())
        .array();
}

// The notification server and logind are the fakes on private buses; the
// workspace is the real one following logind's sleep signals.
TEST(UserNotificationCenter, PostsWithTheDefaultSoundWhileAwakeAndNothingWhileAsleep) {
    testsupport::PrivateBuses buses;
    ASSERT_TRUE(buses.startFakes());
    const auto workspace = platform::LogindWorkspace::make(buses.system());
    ASSERT_TRUE(runEventsUntil([&] { return workspace->holdsSleepInhibitor(); }));
    const auto center = std::make_shared<UserNotificationCenter>(
        std::make_shared<platform::DesktopServices>("ZelkVPN", buses.session()));
    center->observeSleep(workspace);

    center->notify("ZelkVPN", "Connected to Germany");
    ASSERT_TRUE(runEventsUntil([&] { return postedNotifications(buses).size() == 1; }));
    const QJsonObject first = postedNotifications(buses).at(0).toObject();
    EXPECT_EQ(first.value(QStringLiteral("appName")).toString(), QStringLiteral("ZelkVPN"));
    EXPECT_EQ(first.value(QStringLiteral("summary")).toString(), QStringLiteral("ZelkVPN"));
    EXPECT_EQ(first.value(QStringLiteral("body")).toString(), QStringLiteral("Connected to Germany"));
    EXPECT_FALSE(first.value(QStringLiteral("soundName")).toString().isEmpty());

    buses.control(QStringLiteral("PrepareForSleep"), {true});
    // The signal needs time to cross the bus. Without this wait the next notification could be
    // posted before the center knows of the sleep.
    ASSERT_TRUE(runEventsUntil([&] { return center->isAsleep(); }));
    center->notify("ZelkVPN", "Connected to Austria");
    buses.control(QStringLiteral("PrepareForSleep"), {false});
    ASSERT_TRUE(runEventsUntil([&] { return !center->isAsleep(); }));
    center->notify("ZelkVPN", "Connected to France");

    // Calls reach the server in order: once the last one is there, one made while asleep would be too.
    ASSERT_TRUE(runEventsUntil([&] { return postedNotifications(buses).size() >= 2; }));
    const auto posted = postedNotifications(buses);
    // Three notifications were requested, but just Germany and France may arrive.
    ASSERT_EQ(posted.size(), 2);
    EXPECT_EQ(posted.at(1).toObject().value(QStringLiteral("body")).toString(), QStringLiteral("Connected to France"));
}

}  // namespace
}  // namespace zelk::app
