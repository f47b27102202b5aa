/*
 * Sends desktop actions over D-Bus and checks what they end up asking of the connection. A call
 * from the second connection reaches the claimed instance, whose handler passes the action name
 * and a menu factory to DesktopActions::activate. Whether something ran is noted in one list,
 * while the fixture's seams note the requests in another. Both ends live in this process, so a
 * call only gets through while the test runs the event loop.
 */
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>

#include <string>
#include <vector>

#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/tests/DockMenuTestSupport.h"
#include "platform/desktop/ApplicationInstance.h"
#include "tests/fixtures/dbus/PrivateBuses.h"
#include "tests/support/QtTestEnvironment.h"

namespace zelk::app::testing {
namespace {

// Registered during static initialization, ahead of the test run as googletest requires;
// googletest owns and deletes the environment.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new testsupport::QtTestEnvironment);

using Names = std::vector<std::string>;

/// The running instance on a private session bus, its desktop actions served by
/// dock menus over the fixture's store and seams; the desktop calls from a connection of its own.
class DesktopActionsTest : public DockMenuFixture {
protected:
    void SetUp() override {
        DockMenuFixture::SetUp();
        instance = std::make_unique<platform::ApplicationInstance>(
            applicationBundleIdentifier,
            platform::ApplicationInstance::Handlers{[] {}, [](std::vector<std::string>) {},
                                                    [this](const std::string& action) {
                                                        // The factory builds the menu when the action
                                                        // arrives, so it sees the state set just before.
                                                        // After release() the fixture no longer owns the
                                                        // menu.
                                                        const bool ran = DesktopActions::activate(
                                                            action, [this] { return makeMenu().release(); });
                                                        // Written after activate returns, so once this entry
                                                        // exists the requests made during that call are
                                                        // already in calls.
                                                        handled.push_back(action + (ran ? " ran" : " did nothing"));
                                                    }},
            buses.session());
        // A failure here skips the test body but not TearDown, which then meets a null desktop.
        ASSERT_EQ(instance->claim({}).role, platform::ApplicationInstance::Role::primary);
        desktop = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromStdString(buses.sessionAddress()), "desktop"));
        ASSERT_TRUE(desktop->isConnected());
    }
    void TearDown() override {
        // Our handle goes first, because Qt keeps a named connection open while a QDBusConnection
        // still refers to it.
        desktop.reset();
        QDBusConnection::disconnectFromBus("desktop");
        // Goes before the base fixture is torn down, since its handler builds menus from that
        // fixture's store and seams.
        instance.reset();
        DockMenuFixture::TearDown();
    }

    /// Calls ActivateAction as the desktop does and waits until the instance has handled it.
    void activate(const char* action) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QString::fromStdString(applicationBundleIdentifier),
            QString::fromStdString(platform::ApplicationInstance::objectPath(applicationBundleIdentifier)),
            "org.freedesktop.Application", "ActivateAction");
        // The arguments are the action's name, its parameters and the platform data; the handler
        // above receives only the name.
        call << QString(action) << QVariantList{QVariant(1)} << QVariantMap{{"desktop-startup-id", "x"}};
        // Counted before sending, because handled keeps growing over the rows: for the third call
        // the wait ends when the size goes from 2 to 3.
        const std::size_t before = handled.size();
        // Does not block, as the events that deliver the call are run by the wait below.
        desktop->asyncCall(call);
        ASSERT_TRUE(testsupport::runEventsUntil([&] { return handled.size() > before; }));
    }

    // Declared before the instance and the connection, so the buses are destroyed after both.
    testsupport::PrivateBuses buses;
    std::unique_ptr<platform::ApplicationInstance> instance;
    std::unique_ptr<QDBusConnection> desktop;
    Names handled;
};

TEST_F(DesktopActionsTest, QuickConnectAndDisconnectRunTheMenusItemsOfTheCurrentState) {
    // Same format as the fixture's connect seam writes: target key, then source.
    const std::string quick =
        "connect " + core::ConnectionTarget::quick().primaryKey() + " " + rawValue(ConnectSource::dockIconBest);
    const struct {
        AppStateCase state;
        bool ruleActive;
        const char* action;
        const char* outcome;
        Names calls;
    } cases[] = {
        {AppStateCase::disconnected, false, "QuickConnect", "ran", {quick}},
        {AppStateCase::connected, false, "Disconnect", "ran", {"disconnect"}},
        {AppStateCase::snoozed, true, "Disconnect", "ran", {"disconnect force"}},
        // Nothing to stop, nothing to start, or no such action.
        {AppStateCase::disconnected, false, "Disconnect", "did nothing", {}},
        {AppStateCase::connected, false, "QuickConnect", "did nothing", {}},
        {AppStateCase::requireSession, false, "QuickConnect", "did nothing", {}},
        {AppStateCase::disconnected, false, "Unknown", "did nothing", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + core::AppStateManagerConstants::AppState(c.state).description());
        // State and rule are set before the call because the menu is built while it is handled;
        // calls is cleared because all rows share one fixture.
        state = c.state;
        ruleActive = c.ruleActive;
        calls.clear();
        activate(c.action);
        EXPECT_EQ(handled.back(), std::string(c.action) + " " + c.outcome);
        // For the "did nothing" rows this also proves that no request slipped through to the
        // connection.
        EXPECT_EQ(calls, c.calls);
    }
}

}  // namespace
}  // namespace zelk::app::testing
