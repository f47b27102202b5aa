/*
 * Tests the one-instance claim and the distributed notifications across real processes, started
 * from the probe program on private buses. A probe's standard output is the channel back: its
 * lines tell the role it got and, for an owner, the calls it served, so the tests wait for a line
 * count and then compare text. Probes that share a runtime folder compete for one lock even on
 * separate buses. The notification test instead observes in this process and lets probes post.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <QDBusConnectionInterface>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/desktop/ApplicationInstance.h"
#include "platform/desktop/DistributedNotificationCenter.h"
#include "platform/dispatch/DispatchQueue.h"
#include "tests/fixtures/dbus/PrivateBuses.h"

namespace zelk::platform {
namespace {

using testsupport::runEventsUntil;

const std::string kIdentifier = "com.zelkvpn.osx";

/// A probe process and the lines it has printed so far.
class Probe {
public:
    // Only standard output goes into the pipe, as the tests read it line by line; errors pass to
    // the test's own standard error, where they show in its log.
    Probe(const std::vector<std::string>& arguments, std::vector<std::string> environment) {
        SpawnOptions options;
        options.arguments = {ZELK_DESKTOP_PROBE};
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        options.environment = std::move(environment);
        options.environment.emplace_back("QT_QPA_PLATFORM=offscreen");
        options.output = Stream::pipe();
        options.error = Stream::descriptor(STDERR_FILENO);
        process_ = std::make_unique<Process>(Process::spawn(options));
    }

    /// The complete lines printed so far.
    const std::vector<std::string>& lines() {
        char buffer[4096];
        pollfd p{.fd = process_->output(), .events = POLLIN, .revents = 0};
        // A zero timeout makes this a drain, not a wait: it takes what the pipe holds now and
        // returns, so callers poll through eventually(). At end of file read() gives 0 and the
        // loop stops.
        while (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
            const ssize_t got = ::read(process_->output(), buffer, sizeof buffer);
            if (got <= 0) break;
            partial_.append(buffer, static_cast<std::size_t>(got));
        }
        // A read can end in the middle of a line. After "role pri" the text stays in partial_, and
        // once "mary" and the line break arrive, the whole "role primary" moves to lines_.
        for (auto end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n')) {
            lines_.push_back(partial_.substr(0, end));
            partial_.erase(0, end + 1);
        }
        // The vector grows on later calls, so a reference to one of its elements may dangle after
        // the next call.
        return lines_;
    }
    bool printed(const std::string& line) {
        const auto& all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    Process& process() { return *process_; }

private:
    std::unique_ptr<Process> process_;
    std::string partial_;
    std::vector<std::string> lines_;
};

// Dots become slashes, and the hyphen becomes an underscore because D-Bus object paths allow only
// letters, digits and underscores between slashes.
TEST(ApplicationInstance, ObjectPathFollowsTheIdentifier) {
    EXPECT_EQ(ApplicationInstance::objectPath("com.zelkvpn.osx"), "/com/zelkvpn/osx");
    EXPECT_EQ(ApplicationInstance::objectPath("org.example.my-app"), "/org/example/my_app");
}

/// A runtime folder of the user's own, as the session's $XDG_RUNTIME_DIR is.
class RuntimeFolder {
public:
    // Replaces the mode with 0700, which the XDG base directory specification requires of this
    // folder.
    RuntimeFolder() { std::filesystem::permissions(folder_.path(), std::filesystem::perms::owner_all); }
    std::string variable() const { return "XDG_RUNTIME_DIR=" + folder_.path().string(); }
    const std::filesystem::path& path() const { return folder_.path(); }

private:
    testsupport::TemporaryDirectory folder_{"zelk-runtime"};
};

/// The environment of a process on `buses` with the runtime folder.
std::vector<std::string> on(const testsupport::PrivateBuses& buses, const RuntimeFolder& runtime) {
    auto environment = buses.environment();
    environment.push_back(runtime.variable());
    return environment;
}

TEST(ApplicationInstance, SixProcessesGiveOneOwnerThatGetsEveryOtherProcesssLinksWhole) {
    testsupport::PrivateBuses buses;
    RuntimeFolder runtime;
    std::vector<std::unique_ptr<Probe>> probes;
    for (int i = 0; i < 6; ++i) {
        const std::string base = "zelkvpn-sl://probe" + std::to_string(i);
        probes.push_back(std::make_unique<Probe>(
            std::vector<std::string>{"claim", kIdentifier, base + "/a?x=1", base + "/b c"}, on(buses, runtime)));
    }
    Probe* owner = nullptr;
    // Roles are read with front(), so every probe must have printed its first line before the loop
    // below.
    ASSERT_TRUE(testsupport::eventually(
        [&] { return std::all_of(probes.begin(), probes.end(), [](auto& p) { return !p->lines().empty(); }); }));
    int secondaries = 0;
    for (auto& probe : probes) {
        const std::string& role = probe->lines().front();
        if (role == "role primary") {
            EXPECT_EQ(owner, nullptr) << "two owners";
            owner = probe.get();
        } else {
            EXPECT_EQ(role, "role secondary");
            EXPECT_EQ(probe->process().wait(), (ExitStatus{ExitStatus::Kind::exited, 0}));
            ++secondaries;
        }
    }
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(secondaries, 5);

    // Six lines are the role line and one open line from each of the five secondaries; the owner's
    // own links are not printed. They arrive in no fixed order, hence the search with printed().
    ASSERT_TRUE(testsupport::eventually([&] { return owner->lines().size() == 6; }));
    for (std::size_t i = 0; i < probes.size(); ++i) {
        if (probes[i].get() == owner) continue;
        const std::string base = "zelkvpn-sl://probe" + std::to_string(i);
        EXPECT_TRUE(owner->printed("open " + base + "/a?x=1 " + base + "/b c")) << base;
    }

    // The desktop's own calls reach the owner.
    auto session = buses.session();
    const QString path = QString::fromStdString(ApplicationInstance::objectPath(kIdentifier));
    const QString name = QString::fromStdString(kIdentifier);
    const QString interface = QStringLiteral("org.freedesktop.Application");
    QDBusMessage activate = QDBusMessage::createMethodCall(name, path, interface, QStringLiteral("Activate"));
    // The map is the platform data the interface expects, a{sv} on the bus; ActivateAction below
    // also takes its parameters as a list of variants before it.
    activate << QVariantMap();
    EXPECT_EQ(session.call(activate).type(), QDBusMessage::ReplyMessage);
    QDBusMessage action = QDBusMessage::createMethodCall(name, path, interface, QStringLiteral("ActivateAction"));
    action << QStringLiteral("QuickConnect") << QVariantList() << QVariantMap();
    EXPECT_EQ(session.call(action).type(), QDBusMessage::ReplyMessage);
    // Each call above waited for its reply before the next was sent, so the two lines come seventh
    // and eighth in that order.
    ASSERT_TRUE(testsupport::eventually([&] { return owner->lines().size() == 8; }));
    EXPECT_EQ(owner->lines()[6], "activate");
    EXPECT_EQ(owner->lines()[7], "action QuickConnect");
    EXPECT_TRUE(ApplicationInstance::hasOwner(kIdentifier, session));

    // A secondary without links activates the owner.
    Probe plain({"claim", kIdentifier}, on(buses, runtime));
    ASSERT_TRUE(testsupport::eventually([&] { return owner->lines().size() == 9; }));
    EXPECT_EQ(owner->lines()[8], "activate");
    EXPECT_EQ(plain.process().wait(), (ExitStatus{ExitStatus::Kind::exited, 0}));

    owner->process().terminate(std::chrono::seconds(5));
    // The bus gives up the name once it sees the connection close, which may come a little after
    // the process has ended.
    EXPECT_TRUE(testsupport::eventually([&] { return !ApplicationInstance::hasOwner(kIdentifier, session); }));
}

// Each session its own bus, as two runs of the application in sessions of their own
// have: the user's lock keeps one instance, and the socket beside it carries the links.
TEST(ApplicationInstance, ProcessesOfOneUserOnTwoSessionBusesGiveOneOwner) {
    // Two buses but one runtime folder: the second bus has no owner of the name, so only the lock
    // in the folder can make the later probes secondary.
    testsupport::PrivateBuses first, second;
    RuntimeFolder runtime;
    Probe owner({"claim", kIdentifier, "zelkvpn-sl://first"}, on(first, runtime));
    ASSERT_TRUE(testsupport::eventually([&] { return !owner.lines().empty(); }));
    ASSERT_EQ(owner.lines().front(), "role primary");

    Probe other({"claim", kIdentifier, "zelkvpn-sl://second/a b", "zelkvpn-sl://second/c"}, on(second, runtime));
    EXPECT_EQ(other.process().wait(), (ExitStatus{ExitStatus::Kind::exited, 0}));
    ASSERT_FALSE(other.lines().empty());
    EXPECT_EQ(other.lines().front(), "role secondary");
    Probe plain({"claim", kIdentifier}, on(second, runtime));
    EXPECT_EQ(plain.process().wait(), (ExitStatus{ExitStatus::Kind::exited, 0}));
    ASSERT_TRUE(testsupport::eventually([&] { return owner.lines().size() == 3; }));
    EXPECT_EQ(owner.lines()[1], "open zelkvpn-sl://second/a b zelkvpn-sl://second/c");
    EXPECT_EQ(owner.lines()[2], "activate");
    EXPECT_FALSE(ApplicationInstance::hasOwner(kIdentifier, second.session())) << "the second bus has no owner";

    // Once the owner is gone, the next process on either bus takes over.
    owner.process().terminate(std::chrono::seconds(5));
    Probe next({"claim", kIdentifier}, on(second, runtime));
    ASSERT_TRUE(testsupport::eventually([&] { return !next.lines().empty(); }));
    EXPECT_EQ(next.lines().front(), "role primary");
    next.process().terminate(std::chrono::seconds(5));
}

TEST(ApplicationInstance, WithoutASessionBusItRunsUnguarded) {
    testsupport::TemporaryDirectory nowhere;
    // The address names a socket in a new, empty folder, so connecting fails.
    Probe probe({"claim", kIdentifier, "zelkvpn-sl://x"},
                {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (nowhere / "no-bus").string()});
    EXPECT_EQ(probe.process().wait(), (ExitStatus{ExitStatus::Kind::exited, 0}));
    ASSERT_FALSE(probe.lines().empty());
    // rfind with position 0 tests for a prefix, so whatever the message adds after these words is
    // left open.
    EXPECT_EQ(probe.lines().front().rfind("role unguarded no session bus", 0), 0u) << probe.lines().front();
}

// Three observers share one center: one takes the name with any object, one wants kIdentifier as
// the object and one listens for another name, which must stay silent.
TEST(DistributedNotificationCenter, ReachesObserversInAnotherProcessFilteredByObject) {
    testsupport::PrivateBuses buses;
    DistributedNotificationCenter center(buses.session());
    const std::string name = "ZelkVPN.TerminateLauncherApplication";
    std::vector<DistributedNotification> all, ours;
    auto any = center.addObserver(name, std::nullopt, [&](const DistributedNotification& n) { all.push_back(n); });
    auto filtered = center.addObserver(name, kIdentifier, [&](const DistributedNotification& n) {
        EXPECT_TRUE(DispatchQueue::isMainThread());
        ours.push_back(n);
    });
    auto other = center.addObserver("Another.Name", std::nullopt,
                                    [&](const DistributedNotification&) { ADD_FAILURE() << "another name delivered"; });
    // The match rules are in place once a round trip has passed.
    buses.session().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.DBus"));

    Probe poster({"post", name, "com.example.other", kIdentifier}, buses.environment());
    EXPECT_EQ(poster.process().wait(), (ExitStatus{ExitStatus::Kind::exited, 0}));
    // The poster sends one notification for each object, so the unfiltered observer gets two and
    // the filtered one gets one. Their callbacks are waited for separately.
    ASSERT_TRUE(runEventsUntil([&] { return all.size() == 2; }));
    ASSERT_TRUE(runEventsUntil([&] { return !ours.empty(); }));
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_EQ(ours[0].name, name);
    EXPECT_EQ(ours[0].object, kIdentifier);
    EXPECT_EQ(ours[0].userInfo, (std::map<std::string, std::string>{{"initiator", "probe"}}));
    EXPECT_EQ(ours[0].sender.front(), ':');
    EXPECT_EQ(all[0].object, "com.example.other");

    filtered.invalidate();
    Probe again({"post", name, kIdentifier}, buses.environment());
    EXPECT_EQ(again.process().wait(), (ExitStatus{ExitStatus::Kind::exited, 0}));
    // The third notification matches the filter too. Once the unfiltered observer has it, an
    // unchanged count of one shows that invalidate() took effect.
    ASSERT_TRUE(runEventsUntil([&] { return all.size() == 3; }));
    EXPECT_EQ(ours.size(), 1u);
}

}  // namespace
}  // namespace zelk::platform
