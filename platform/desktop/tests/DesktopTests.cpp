/*
 * Checks the desktop layer from one process: autostart entries in temporary folders, desktop-file
 * text, notifications, file reveals and links. The bus tests run against fake services on a
 * private bus and read back what arrived there. One Qt application and main-queue pump, set up
 * before the first test, serve the whole run, and the tests turn the event loop with
 * runEventsUntil to get asynchronous answers.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusVariant>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <memory>

#include "platform/desktop/Autostart.h"
#include "platform/desktop/DesktopServices.h"
#include "platform/dispatch/qt/MainQueuePump.h"
#include "platform/process/Process.h"
#include "tests/fixtures/dbus/PrivateBuses.h"

namespace zelk::platform {
namespace {

using testsupport::runEventsUntil;

/// One QCoreApplication with the main-queue pump for the whole binary.
class QtCoreEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // The pump is made after the application and removed before it, so it never exists without
        // one.
        app_ = std::make_unique<QCoreApplication>(argc_, argv_);
        pump_ = std::make_unique<MainQueuePump>();
    }
    void TearDown() override {
        pump_.reset();
        app_.reset();
    }

private:
    // QCoreApplication keeps a reference to argc and the argv pointer, so these are members that
    // outlive it instead of locals of SetUp.
    int argc_ = 1;
    char name_[16] = "desktop_tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QCoreApplication> app_;
    std::unique_ptr<MainQueuePump> pump_;
};
// Google Test takes ownership of the pointer. Registering from a namespace-scope initializer gets
// it in place before main() runs the tests.
[[maybe_unused]] const auto* const environment = ::testing::AddGlobalTestEnvironment(new QtCoreEnvironment);

const std::string kEntryName = "com.zelkvpn.osx.ZelkVPNLauncher.desktop";

class AutostartTest : public ::testing::Test {
protected:
    DesktopEntry launcherEntry(const std::string& exec) {
        return DesktopEntry{{{"Type", "Application"},
                             {"Name", "ZelkVPN Launcher"},
                             {"Exec", DesktopEntry::execLine({exec, "--at-login"})},
                             {"X-GNOME-Autostart-enabled", "true"}}};
    }

    // Must stay above autostart, whose paths are built from it, as members are initialized in the
    // order they are declared.
    testsupport::TemporaryDirectory root;
    Autostart autostart{{root / "config/autostart", {root / "xdg/autostart"}}};
};

TEST_F(AutostartTest, WrittenEntryReadsBackValidatesAndIsRemoved) {
    ASSERT_TRUE(autostart.write(kEntryName, launcherEntry("/opt/Zelk VPN/bin/ZelkVPNLauncher")));
    const auto found = autostart.find(kEntryName);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->isUserEntry);
    EXPECT_EQ(found->path, root / "config/autostart" / kEntryName);
    EXPECT_EQ(found->entry.value("Exec"), "\"/opt/Zelk VPN/bin/ZelkVPNLauncher\" --at-login");
    EXPECT_TRUE(autostart.isEnabled(kEntryName));

    SpawnOptions validate;
    validate.arguments = {"/usr/bin/desktop-file-validate", found->path.string()};
    validate.output = Stream::pipe();
    // Warnings on standard error join the captured output, so the empty string expected below
    // rules them out as well as a failing status.
    validate.error = Stream::sameAsOutput();
    const auto result = run(validate, std::chrono::seconds(30));
    EXPECT_TRUE(result.status.success()) << result.output;
    EXPECT_EQ(result.output, "");

    ASSERT_TRUE(autostart.remove(kEntryName));
    EXPECT_FALSE(autostart.find(kEntryName));
    EXPECT_FALSE(autostart.isEnabled(kEntryName));
}

TEST_F(AutostartTest, UserEntryHidesTheSystemEntryOfTheSameName) {
    std::filesystem::create_directories(root / "xdg/autostart");
    root.write("xdg/autostart/" + kEntryName, launcherEntry("/usr/bin/ZelkVPNLauncher").text());
    ASSERT_TRUE(autostart.isEnabled(kEntryName));
    EXPECT_FALSE(autostart.find(kEntryName)->isUserEntry);

    // Removing cannot touch the system folder: a hidden user entry stands over it.
    ASSERT_TRUE(autostart.remove(kEntryName));
    const auto found = autostart.find(kEntryName);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->isUserEntry);
    // Hidden=true counts as deleted in the desktop entry specification: find() still gives the
    // entry, but isEnabled() is false.
    EXPECT_TRUE(found->entry.flag("Hidden"));
    EXPECT_FALSE(autostart.isEnabled(kEntryName));

    ASSERT_TRUE(autostart.write(kEntryName, launcherEntry("/usr/bin/ZelkVPNLauncher")));
    EXPECT_TRUE(autostart.isEnabled(kEntryName));
}

TEST_F(AutostartTest, RefusesNamesOutsideTheFolder) {
    // The last name needs its length of 3, as a plain literal would stop at the NUL and become the
    // ordinary name "a".
    for (const std::string& name :
         std::vector<std::string>{"", ".", "..", "../escape.desktop", "a/b.desktop", std::string("a\0b", 3)}) {
        EXPECT_FALSE(autostart.write(name, launcherEntry("/bin/true"))) << name;
        EXPECT_FALSE(autostart.find(name)) << name;
    }
    // From config/autostart the name ../escape.desktop leads to this path, so a file here would
    // mean a write had left the folder.
    EXPECT_FALSE(std::filesystem::exists(root / "config/escape.desktop"));
}

TEST(DesktopEntry, ValuesAndExecArgumentsSurviveTheRoundTrip) {
    DesktopEntry entry{{{"Type", "Application"},
                        {"Name", " Two\nlines\\ and\ttab"},
                        {"Exec", DesktopEntry::execLine({"/bin/a b", "100%", "$HOME", "q\"uote", "plain"})}}};
    // The groups before and after the entry each hold a Name too. If parse() took keys from them,
    // Name could become "no" and the comparison would fail.
    const auto parsed = DesktopEntry::parse("# comment\n[Other]\nName=no\n" + entry.text() + "[Later]\nName=no\n");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->values, entry.values);
    // The space, the dollar and the quote each force quoting, the last two with a backslash as
    // well; 100% only doubles its percent sign, which would otherwise start a field code.
    EXPECT_EQ(entry.value("Exec"), R"("/bin/a b" 100%% "\$HOME" "q\"uote" plain)");
    EXPECT_FALSE(DesktopEntry::parse("[Desktop Action x]\nName=a\n"));
}

TEST(DesktopServices, NotificationAndRevealReachTheDesktopsServices) {
    testsupport::PrivateBuses buses;
    ASSERT_TRUE(buses.startFakes());
    DesktopServices desktop("ZelkVPN", buses.session());

    // The outer optional tells whether the callback has run, the inner one whether the server gave
    // an id, so an answer without an id still ends the wait.
    std::optional<std::optional<std::uint32_t>> id;
    desktop.notify("Connected", "Your traffic is protected", [&](std::optional<std::uint32_t> answer) { id = answer; });
    ASSERT_TRUE(runEventsUntil([&] { return id.has_value(); }));
    EXPECT_EQ(*id, 1u);
    const auto recorded =
        QJsonDocument::fromJson(buses.control(QStringLiteral("Notifications")).arguments().value(0).toString().toUtf8())
            .array();
    ASSERT_EQ(recorded.size(), 1);
    const QJsonObject first = recorded.at(0).toObject();
    EXPECT_EQ(first.value(QStringLiteral("appName")).toString(), QStringLiteral("ZelkVPN"));
    EXPECT_EQ(first.value(QStringLiteral("summary")).toString(), QStringLiteral("Connected"));
    EXPECT_EQ(first.value(QStringLiteral("body")).toString(), QStringLiteral("Your traffic is protected"));
    EXPECT_FALSE(first.value(QStringLiteral("soundName")).toString().isEmpty());

    // A space and a percent sign in the path must be escaped in the file URL: the space becomes
    // %20 and %1 becomes %251, so it is not read as an escape.
    desktop.revealFile("/var/log/zelk vpn/app%1.log");
    ASSERT_TRUE(runEventsUntil(
        [&] { return !buses.control(QStringLiteral("ShownItems")).arguments().value(0).toStringList().isEmpty(); }));
    EXPECT_EQ(buses.control(QStringLiteral("ShownItems")).arguments().value(0).toStringList(),
              QStringList{QStringLiteral("file:///var/log/zelk%20vpn/app%251.log")});
}

TEST(DesktopServices, ANotificationsTextsShowAsGivenWhetherTheServerReadsMarkupOrNot) {
    testsupport::PrivateBuses buses;
    ASSERT_TRUE(buses.startFakes());
    const std::string summary = "<b>Home</b> & co";
    const std::string body = "Connected to <img src=\"/etc/hostname\"> &amp; more";
    struct Case {
        QStringList capabilities;
        QString body;
    };
    // A server without body-markup gets the body untouched. With it the body is escaped, so that
    // &amp; turns into &amp;amp; and still shows as &amp;. The summary is expected unchanged in
    // both cases.
    const Case cases[] = {
        {{QStringLiteral("body"), QStringLiteral("sound")}, QString::fromStdString(body)},
        {{QStringLiteral("body"), QStringLiteral("body-markup")},
         QStringLiteral("Connected to &lt;img src=&quot;/etc/hostname&quot;&gt; &amp;amp; more")},
    };
    // The fake keeps its record across both cases: the first case reads entries 0 and 1, the
    // second entries 2 and 3 of four.
    int sent = 0;
    for (const auto& [capabilities, expectedBody] : cases) {
        buses.control(QStringLiteral("SetNotificationCapabilities"), {capabilities});
        // Made after the capabilities are set, and anew for each case, so an answer for the
        // earlier case cannot carry over.
        DesktopServices desktop("ZelkVPN", buses.session());
        // Two at once: both wait for the one question about the server's capabilities.
        int answered = 0;
        for (int i = 0; i < 2; ++i) desktop.notify(summary, body, [&](std::optional<std::uint32_t>) { ++answered; });
        ASSERT_TRUE(runEventsUntil([&] { return answered == 2; }));
        const auto recorded =
            QJsonDocument::fromJson(
                buses.control(QStringLiteral("Notifications")).arguments().value(0).toString().toUtf8())
                .array();
        ASSERT_EQ(recorded.size(), sent + 2);
        for (int i = sent; i < sent + 2; ++i) {
            const QJsonObject each = recorded.at(i).toObject();
            EXPECT_EQ(each.value(QStringLiteral("summary")).toString(), QString::fromStdString(summary));
            EXPECT_EQ(each.value(QStringLiteral("body")).toString(), expectedBody)
                << capabilities.join(',').toStdString();
        }
        sent += 2;
    }
}

// The tray's tests rely on the fake watcher: what an item registers is listed.
TEST(FakeStatusNotifierWatcher, ListsRegisteredItems) {
    testsupport::PrivateBuses buses;
    ASSERT_TRUE(buses.startFakes());
    auto session = buses.session();
    const QString watcher = QStringLiteral("org.kde.StatusNotifierWatcher");
    QDBusMessage registration = QDBusMessage::createMethodCall(watcher, QStringLiteral("/StatusNotifierWatcher"),
                                                               watcher, QStringLiteral("RegisterStatusNotifierItem"));
    // Only a path is registered. The watcher has to put the caller's unique bus name before it,
    // which is what the list is compared with below.
    registration << QStringLiteral("/StatusNotifierItem");
    ASSERT_EQ(session.call(registration).type(), QDBusMessage::ReplyMessage);

    QDBusMessage get =
        QDBusMessage::createMethodCall(watcher, QStringLiteral("/StatusNotifierWatcher"),
                                       QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << watcher << QStringLiteral("RegisteredStatusNotifierItems");
    const QDBusMessage reply = session.call(get);
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(qvariant_cast<QDBusVariant>(reply.arguments().value(0)).variant().toStringList(),
              QStringList{session.baseService() + QStringLiteral("/StatusNotifierItem")});
}

TEST(DesktopServices, OpensOnlyTheLinksItKnows) {
    // Refused are a script, the application's own scheme, a text that looks like a command option
    // and local files.
    for (const std::string link :
         {"javascript:alert(1)", "zelkvpn-sl://x", "-e", "file:///etc/passwd", "file:relative", ""}) {
        EXPECT_FALSE(DesktopServices::openURL(link)) << link;
    }
}

}  // namespace
}  // namespace zelk::platform
