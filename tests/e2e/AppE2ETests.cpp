// The installed desktop application end to end: installed from this build into a
// temporary prefix, run on the test's X display with the fake logind,
// NetworkManager, notification server and tray watcher on private buses, the
// fake service with a signed-in user and a server without a template version
// (so the installation's default template serves it), and the real helper
// daemon and OpenVPN server in network namespaces (zelkvpn-demo-env). Driven through its tray menu
// and logind as a desktop would; checked on the tunnel device, traffic, the
// tray icon, notifications, resolv.conf, the exit status and screenshots.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <QColor>
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPoint>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process/Process.h"
#include "tests/fixtures/NetnsOpenVpnServer.h"
#include "tests/fixtures/TunnelChecks.h"
#include "tests/fixtures/dbus/PrivateBuses.h"
#include "tests/fixtures/dbus/TrayItemReading.h"
#include "tests/support/ScreenInk.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelk::testsupport::MenuEntry;
using zelk::testsupport::readFile;
using zelk::testsupport::readMenuEntry;
using zelk::testsupport::runEventsUntil;

const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kItem = QStringLiteral("org.kde.StatusNotifierItem");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
constexpr int kEchoCount = 3;
/// Points of the main window (from its top left corner): the sidebar's search field,
/// and the connect button and "dots" of the first row of its results.
const QPoint kSearchField(104, 94);
const QPoint kFirstResultConnect(60, 162);
const QPoint kFirstResultDots(189, 162);
/// The notification centre's bell on the map.
const QPoint kBell(244, 486);

/// A call on the test's own session-bus connection, answered while Qt's events run.
QDBusMessage call(const QDBusConnection& bus, const QDBusMessage& message) {
    QDBusPendingCall pending = bus.asyncCall(message, 5000);
    runEventsUntil([&] { return pending.isFinished(); }, 10s);
    return pending.reply();
}

/// The ARGB32 images of an IconPixmap property.
std::vector<QImage> readPixmaps(const QDBusMessage& reply) {
    std::vector<QImage> result;
    for (const auto& [width, height, bytes] : zelk::testsupport::readIconPixmaps(reply)) {
        if (width <= 0 || height <= 0 || bytes.size() != qsizetype(width) * height * 4) continue;
        QImage image(width, height, QImage::Format_ARGB32);
        // Network byte order: A, R, G, B.
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const auto* p = reinterpret_cast<const uchar*>(bytes.constData()) + (y * width + x) * 4;
                image.setPixel(x, y, qRgba(p[1], p[2], p[3], p[0]));
            }
        }
        result.push_back(image);
    }
    return result;
}

/// The whole test: the application's set-up, its process and what a desktop sees of it.
class AppE2ETest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0) {
            skipReason_ = "needs root";
            return;
        }
        if (const auto reason = zelk::testing::NetnsOpenVpnServer::skipReason(); !reason.empty()) {
            skipReason_ = reason;
            return;
        }
        if (!std::getenv("DISPLAY")) skipReason_ = "no X display (run under xvfb-run)";
    }

    void SetUp() override {
        if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
        screenshots_ = fs::path(ZELK_E2E_BUILD_DIR) / "ui-screenshots" / "app-e2e" /
                       ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(screenshots_);
        fs::create_directories(screenshots_);
        logs_ = screenshots_ / "demo-logs";
        ASSERT_TRUE(buses_.startFakes());
        install();
        startEnvironment();
        rememberSetting("quitAlertSuppressionState", 1);
        resolvConfBefore_ = readFile(facts_.at("ZELK_DEMO_RESOLV_CONF"));
        ASSERT_FALSE(resolvConfBefore_.empty());
    }

    void TearDown() override {
        if (app_) {
            app_->terminate(5s);
            app_.reset();
        }
        if (accessibility_) {
            QDBusConnection::disconnectFromBus(QStringLiteral("accessibility"));
            accessibility_->terminate(5s);
            accessibility_.reset();
        }
        if (HasFailure()) {
            std::cerr << "application output (last part):\n" << tail(readFile(directory_ / "app.log"), 6000);
            // The application's own logs stay beside the screenshots.
            const fs::path logs = screenshots_ / "logs";
            std::error_code error;
            fs::remove_all(logs, error);
            fs::create_directories(logs, error);
            fs::copy(directory_ / "home" / "cache", logs, fs::copy_options::recursive, error);
            fs::copy_file(directory_ / "app.log", logs / "app-output.log", error);
            std::cerr << "application logs: " << logs.string() << "\n";
        }
        if (environment_) {
            environment_->closeInput();
            const auto status = environment_->waitFor(60s);
            if (!status) environment_->terminate(5s);
            EXPECT_TRUE(status && *status == zelk::platform::ExitStatus{}) << "zelkvpn-demo-env did not end cleanly";
            environment_.reset();
        }
        for (const char* name : {"ZELK_DEMO_CLIENT_NAMESPACE", "ZELK_DEMO_SERVER_NAMESPACE"}) {
            if (facts_.count(name)) {
                EXPECT_FALSE(fs::exists("/run/netns/" + facts_.at(name))) << facts_.at(name);
            }
        }
    }

    static std::string tail(const std::string& text, std::size_t count) {
        return text.size() > count ? text.substr(text.size() - count) : text;
    }

    /// cmake --install of this build into the test's prefix.
    void install() {
        const auto result = zelk::platform::run(
            {.arguments = {ZELK_E2E_CMAKE, "--install", ZELK_E2E_BUILD_DIR, "--prefix", prefix_.string()},
             .output = zelk::platform::Stream::pipe(),
             .error = zelk::platform::Stream::sameAsOutput()},
            300s);
        ASSERT_EQ(result.exitCode(), 0) << tail(result.output, 4000);
        ASSERT_TRUE(fs::is_regular_file(prefix_ / "bin" / "ZelkVPN"));
    }

    /// Starts zelkvpn-demo-env and reads its lines up to "ready".
    void startEnvironment() {
        environment_ = std::make_unique<zelk::platform::Process>(zelk::platform::Process::spawn(
            {.arguments = {ZELK_E2E_DEMO_ENV, "--home", (directory_ / "home").string(), "--app-share",
                           (prefix_ / "share" / "zelkvpn").string(), "--logs", logs_.string()},
             .environment = inheritedSanitizerOptions(),
             .input = zelk::platform::Stream::pipe(),
             .output = zelk::platform::Stream::pipe(),
             .error = zelk::platform::Stream::descriptor(STDERR_FILENO)}));
        std::string pending;
        const auto deadline = std::chrono::steady_clock::now() + 180s;
        bool ready = false;
        while (!ready && std::chrono::steady_clock::now() < deadline) {
            pollfd output{.fd = environment_->output(), .events = POLLIN, .revents = 0};
            if (::poll(&output, 1, 500) <= 0) continue;
            char buffer[4096];
            const ssize_t count = ::read(environment_->output(), buffer, sizeof buffer);
            ASSERT_GT(count, 0) << "zelkvpn-demo-env ended during its set-up";
            pending.append(buffer, static_cast<std::size_t>(count));
            for (std::size_t end; !ready && (end = pending.find('\n')) != std::string::npos;) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (line == "ready") ready = true;
                const auto equals = line.find('=');
                if (equals == std::string::npos) continue;
                const std::string name = line.substr(0, equals), value = line.substr(equals + 1);
                if (name.starts_with("ZELK_DEMO_")) facts_[name] = value;
                else appEnvironment_.push_back(line);
            }
        }
        ASSERT_TRUE(ready) << "zelkvpn-demo-env was not ready within 180 s";
    }

    static std::vector<std::string> inheritedSanitizerOptions() {
        std::vector<std::string> result;
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) result.push_back(std::string(name) + "=" + value);
        }
        return result;
    }

    void rememberSetting(const std::string& key, const nlohmann::json& value) {
        const fs::path file = directory_ / "home" / "config" / "com.zelkvpn.osx" / "defaults.json";
        auto settings = nlohmann::json::parse(readFile(file));
        settings[key] = value;
        std::ofstream(file) << settings.dump() << "\n";
    }

    void startApp() {
        std::vector<std::string> environment = appEnvironment_;
        for (const auto& line : buses_.environment()) environment.push_back(line);
        const fs::path runtime = directory_ / "runtime";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        // Memory errors end the application with a failure; what it still holds
        // when it exits (requests under way, cycles among them) is not checked here.
        std::string asan = "detect_leaks=0";
        if (const char* value = std::getenv("ASAN_OPTIONS")) asan = std::string(value) + ":" + asan;
        if (const char* value = std::getenv("UBSAN_OPTIONS"))
            environment.push_back(std::string("UBSAN_OPTIONS=") + value);
        for (const auto& line : displayEnvironment()) environment.push_back(line);
        if (accessibility_) environment.push_back("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1");
        environment.insert(environment.end(), {"ASAN_OPTIONS=" + asan, "XDG_RUNTIME_DIR=" + runtime.string(),
                                               "QT_QPA_PLATFORM=xcb", "QT_QPA_PLATFORMTHEME=", "QT_SCALE_FACTOR=1",
                                               "ZELK_APPLICATIONS_DIR=" + (prefix_ / "bin").string()});
        const int log = ::open((directory_ / "app.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(log, 0);
        app_ = std::make_unique<zelk::platform::Process>(zelk::platform::Process::spawn(
            {.arguments = {ZELK_E2E_DEMO_ENV, "exec", facts_.at("ZELK_DEMO_SERVICE_DIRECTORY"),
                           (prefix_ / "bin" / "ZelkVPN").string()},
             .environment = environment,
             .output = zelk::platform::Stream::descriptor(log),
             .error = zelk::platform::Stream::descriptor(log)}));
        ::close(log);
    }

    /// The application's live tray item on the watcher; empty until it registered.
    QString trayItem() {
        QDBusMessage get = QDBusMessage::createMethodCall(kWatcher, "/StatusNotifierWatcher", kProperties, "Get");
        get << kWatcher << QStringLiteral("RegisteredStatusNotifierItems");
        const QStringList items =
            qvariant_cast<QDBusVariant>(call(session_, get).arguments().value(0)).variant().toStringList();
        for (const QString& item : items) {
            QDBusMessage owner = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                                "org.freedesktop.DBus", "NameHasOwner");
            owner << item.section('/', 0, 0);
            if (call(session_, owner).arguments().value(0).toBool()) return item;
        }
        return {};
    }

    QDBusMessage itemCall(const QString& interface, const QString& method) const {
        const QString path = item_.contains('/') ? '/' + item_.section('/', 1) : QStringLiteral("/StatusNotifierItem");
        return QDBusMessage::createMethodCall(item_.section('/', 0, 0), path, interface, method);
    }

    QVariant itemProperty(const QString& name) {
        QDBusMessage get = itemCall(kProperties, "Get");
        get << kItem << name;
        return qvariant_cast<QDBusVariant>(call(session_, get).arguments().value(0)).variant();
    }

    /// The tray icon's largest image as the watcher's desktop would draw it.
    QImage trayIcon() {
        QDBusMessage get = itemCall(kProperties, "Get");
        get << kItem << QStringLiteral("IconPixmap");
        QImage largest;
        for (const auto& image : readPixmaps(call(session_, get))) {
            if (image.width() > largest.width()) largest = image;
        }
        return largest;
    }

    QDBusMessage menuCall(const QString& method) {
        if (menuPath_.isEmpty()) menuPath_ = qvariant_cast<QDBusObjectPath>(itemProperty("Menu")).path();
        return QDBusMessage::createMethodCall(item_.section('/', 0, 0), menuPath_, "com.canonical.dbusmenu", method);
    }

    /// Opens the tray menu as the desktop does and gives its entries.
    std::vector<MenuEntry> openMenu() {
        QDBusMessage aboutToShow = menuCall("AboutToShow");
        aboutToShow << 0;
        call(session_, aboutToShow);
        QDBusMessage layout = menuCall("GetLayout");
        layout << 0 << -1 << QStringList{};
        const QDBusMessage reply = call(session_, layout);
        if (reply.type() != QDBusMessage::ReplyMessage) return {};
        return readMenuEntry(qvariant_cast<QDBusArgument>(reply.arguments().value(1))).children;
    }

    std::optional<MenuEntry> menuEntry(const QString& labelStart) {
        for (const auto& entry : openMenu()) {
            if (entry.label.startsWith(labelStart)) return entry;
        }
        return std::nullopt;
    }

    /// Chooses the entry whose label starts with `labelStart`, waiting (bounded) for it to be offered.
    void choose(const QString& labelStart) {
        std::optional<MenuEntry> entry;
        ASSERT_TRUE(runEventsUntil([&] { return (entry = menuEntry(labelStart)).has_value(); }, 30s))
            << "no \"" << labelStart.toStdString() << "\" in the tray menu";
        QDBusMessage event = menuCall("Event");
        event << entry->id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
        call(session_, event);
    }

    void screenshot(const std::string& name) {
        const auto result = zelk::platform::run(
            {.arguments = {"/usr/bin/import", "-silent", "-window", "root", "png:" + (screenshots_ / name).string()},
             .environment = displayEnvironment(),
             .error = zelk::platform::Stream::pipe()},
            30s);
        EXPECT_EQ(result.exitCode(), 0) << result.error;
    }

    /// Whether the main window's toolbar holds a status word drawn in #37A31B: green
    /// ink (the colour blended into the white ground by anti-aliasing) wider than the
    /// status icon, which has that colour too.
    bool statusWordIsGreen() {
        auto geometry = mainWindowGeometry();
        if (!geometry.count("X") || !geometry.count("Y") || !geometry.count("WIDTH")) return false;
        const fs::path shot = directory_.path() / "window.png";
        const auto grabbed =
            zelk::platform::run({.arguments = {"/usr/bin/import", "-silent", "-window", "root", "png:" + shot.string()},
                                 .environment = displayEnvironment()},
                                30s);
        QImage screen(QString::fromStdString(shot.string()));
        if (grabbed.exitCode() != 0 || screen.isNull()) return false;
        // The toolbar: the top of the window, below a menu bar.
        const QRect toolbar = QRect(geometry["X"], geometry["Y"], geometry["WIDTH"], 90).intersected(screen.rect());
        const QRect ink = zelk::testsupport::inkIn(screen, toolbar, QColor(0x37A31B)).bounds;
        return ink.right() - ink.left() > 25;
    }

    void saveTrayIcon(const std::string& name, const QImage& icon) {
        EXPECT_TRUE(icon.scaled(64, 64).save(QString::fromStdString((screenshots_ / name).string()))) << name;
    }

    /// Whether the tunnel is up in the client namespace and carries every echo request.
    bool tunnelCarriesTraffic() {
        const auto& ns = facts_.at("ZELK_DEMO_CLIENT_NAMESPACE");
        return !zelk::testing::tunnelAddress(ns).empty() &&
               zelk::testing::echoReplies(ns, facts_.at("ZELK_DEMO_TUNNEL_PEER"), kEchoCount) == kEchoCount;
    }
    bool tunnelGone() { return zelk::testing::tunnelAddress(facts_.at("ZELK_DEMO_CLIENT_NAMESPACE")).empty(); }

    /// The helper daemons running in the client namespace.
    std::vector<pid_t> helperDaemons() {
        return zelk::testing::helperDaemonPids(facts_.at("ZELK_DEMO_CLIENT_NAMESPACE"),
                                               facts_.at("ZELK_DEMO_HELPER_PROGRAM"));
    }

    QJsonArray notifications() {
        const QDBusMessage reply = buses_.control(QStringLiteral("Notifications"));
        return QJsonDocument::fromJson(reply.arguments().value(0).toString().toUtf8()).array();
    }

    std::string describe() {
        return "\nhelper daemon log (last part):\n" + tail(readFile(facts_.at("ZELK_DEMO_HELPER_LOG")), 3000);
    }

    /// What the demo's fake service was asked so far, one "METHOD path?query status" line each.
    std::vector<std::string> serviceRequests() {
        std::vector<std::string> result;
        std::istringstream lines(readFile(facts_.at("ZELK_DEMO_SERVICE_REQUESTS")));
        for (std::string line; std::getline(lines, line);) {
            const auto entry = nlohmann::json::parse(line, nullptr, false);
            if (!entry.is_object()) continue;
            const auto status = entry.value("status", nlohmann::json()).is_number() ? entry["status"].get<int>() : 0;
            result.push_back(entry.value("method", "") + " " + entry.value("path", "") + "?" +
                             entry.value("query", "") + " " + std::to_string(status));
        }
        return result;
    }
    bool askedFor(const std::string& start, std::size_t from = 0) {
        const auto requests = serviceRequests();
        for (std::size_t i = from; i < requests.size(); ++i) {
            if (requests[i].starts_with(start)) return true;
        }
        return false;
    }

    /// The main window's place on the screen: X, Y, WIDTH, HEIGHT.
    std::map<std::string, int> mainWindowGeometry() {
        const auto found = zelk::platform::run({.arguments = {"/usr/bin/xdotool", "search", "--onlyvisible", "--name",
                                                              "^ZelkVPN$", "getwindowgeometry", "--shell"},
                                                .environment = displayEnvironment(),
                                                .output = zelk::platform::Stream::pipe()},
                                               10s);
        std::map<std::string, int> geometry;
        std::istringstream lines(found.output);
        for (std::string line; std::getline(lines, line);) {
            if (const auto equals = line.find('='); equals != std::string::npos) {
                try {
                    geometry[line.substr(0, equals)] = std::stoi(line.substr(equals + 1));
                } catch (const std::exception&) {
                }
            }
        }
        return geometry;
    }

    /// Runs xdotool with these arguments on the test's display.
    void xdotool(const std::vector<std::string>& arguments) {
        std::vector<std::string> command{"/usr/bin/xdotool"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        const auto result = zelk::platform::run(
            {.arguments = command, .environment = displayEnvironment(), .error = zelk::platform::Stream::pipe()}, 10s);
        EXPECT_EQ(result.exitCode(), 0) << result.error;
        runEventsUntil([] { return false; }, 300ms);
    }
    /// A click at a point of the main window.
    void clickInWindow(int x, int y) {
        const auto geometry = mainWindowGeometry();
        xdotool(
            {"mousemove", std::to_string(geometry.at("X") + x), std::to_string(geometry.at("Y") + y), "click", "1"});
    }

    /// Opens an application link as a second start does; whether the service was then
    /// asked for `request` ("METHOD path?query status" start) within 30 s.
    bool openedAsking(const QString& link, const std::string& request) {
        const auto before = serviceRequests().size();
        QDBusMessage open =
            QDBusMessage::createMethodCall(QStringLiteral("com.zelkvpn.osx"), QStringLiteral("/com/zelkvpn/osx"),
                                           QStringLiteral("org.freedesktop.Application"), QStringLiteral("Open"));
        open << QStringList{link} << QVariantMap{};
        call(session_, open);
        return runEventsUntil([&] { return askedFor(request, before); }, 30s);
    }

    /// The application's windows (popovers included) that are shown.
    std::size_t shownWindows() {
        const auto found = zelk::platform::run(
            {.arguments = {"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(app_->pid()), ""},
             .environment = displayEnvironment(),
             .output = zelk::platform::Stream::pipe()},
            10s);
        return static_cast<std::size_t>(std::count(found.output.begin(), found.output.end(), '\n'));
    }

    /// Starts the session's accessibility bus and connects to it; call before startApp().
    void startAccessibilityBus() {
        std::vector<std::string> environment = buses_.environment();
        for (const auto& line : displayEnvironment()) environment.push_back(line);
        // Its socket in a folder of the test's own, not the user's cache.
        const fs::path runtime = directory_ / "accessibility";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        environment.push_back("XDG_RUNTIME_DIR=" + runtime.string());
        accessibility_ = std::make_unique<zelk::platform::Process>(
            zelk::platform::Process::spawn({.arguments = {"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"},
                                            .environment = environment,
                                            .output = zelk::platform::Stream::null(),
                                            .error = zelk::platform::Stream::null()}));
        const QDBusMessage getAddress =
            QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                           QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress"));
        QString address;
        ASSERT_TRUE(runEventsUntil(
            [&] {
                const QDBusMessage reply = call(session_, getAddress);
                if (reply.type() == QDBusMessage::ReplyMessage) address = reply.arguments().value(0).toString();
                return !address.isEmpty();
            },
            20s))
            << "no accessibility bus";
        accessibilityBus_ = QDBusConnection::connectToBus(address, QStringLiteral("accessibility"));
        ASSERT_TRUE(accessibilityBus_.isConnected()) << address.toStdString();
    }

    /// The (bus name, path) children of an accessible object.
    std::vector<std::pair<QString, QString>> accessibleChildren(const QString& service, const QString& path) {
        const QDBusMessage reply =
            call(accessibilityBus_,
                 QDBusMessage::createMethodCall(service, path, QStringLiteral("org.a11y.atspi.Accessible"),
                                                QStringLiteral("GetChildren")));
        std::vector<std::pair<QString, QString>> children;
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return children;
        const auto argument = qvariant_cast<QDBusArgument>(reply.arguments().at(0));
        argument.beginArray();
        while (!argument.atEnd()) {
            QString name;
            QDBusObjectPath child;
            argument.beginStructure();
            argument >> name >> child;
            argument.endStructure();
            children.emplace_back(name, child.path());
        }
        argument.endArray();
        return children;
    }

    /// Whether a shown widget of the application is named `text` for assistive technology
    /// (a label: its text), found from the accessibility registry's list of applications.
    bool accessibleShows(const QString& text) {
        const QString accessible = QStringLiteral("org.a11y.atspi.Accessible");
        auto pending = accessibleChildren(QStringLiteral("org.a11y.atspi.Registry"),
                                          QStringLiteral("/org/a11y/atspi/accessible/root"));
        for (int visited = 0; !pending.empty() && visited < 5000; ++visited) {
            const auto [service, path] = pending.back();
            pending.pop_back();
            QDBusMessage get = QDBusMessage::createMethodCall(service, path, kProperties, QStringLiteral("Get"));
            get << accessible << QStringLiteral("Name");
            const QString name =
                qvariant_cast<QDBusVariant>(call(accessibilityBus_, get).arguments().value(0)).variant().toString();
            if (name == text && accessibleShowing(service, path)) return true;
            for (auto& child : accessibleChildren(service, path)) pending.push_back(std::move(child));
        }
        return false;
    }

    /// The "showing" bit of an accessible object's state set.
    bool accessibleShowing(const QString& service, const QString& path) {
        const QDBusMessage reply =
            call(accessibilityBus_,
                 QDBusMessage::createMethodCall(service, path, QStringLiteral("org.a11y.atspi.Accessible"),
                                                QStringLiteral("GetState")));
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
        const auto argument = qvariant_cast<QDBusArgument>(reply.arguments().at(0));
        std::vector<quint32> words;
        argument.beginArray();
        while (!argument.atEnd()) {
            quint32 word = 0;
            argument >> word;
            words.push_back(word);
        }
        argument.endArray();
        constexpr int kShowing = 25;  // ATSPI_STATE_SHOWING
        return !words.empty() && (words[0] & (1u << kShowing)) != 0;
    }

    /// Whether the notification server was asked to show one whose summary or body holds `text`.
    bool notified(const QString& text) {
        for (const auto& entry : notifications()) {
            const auto object = entry.toObject();
            if (object.value("summary").toString().contains(text) || object.value("body").toString().contains(text))
                return true;
        }
        return false;
    }

    /// scripts/demo-push with these arguments, as the demo prints it, for this build's demo
    /// (or the push folder `folder`).
    zelk::platform::RunResult runDemoPush(const std::vector<std::string>& arguments, std::string folder = {}) {
        std::vector<std::string> command{std::string(ZELK_E2E_SOURCE_DIR) + "/scripts/demo-push"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        if (folder.empty()) folder = facts_.at("ZELK_DEMO_PUSH_DIRECTORY");
        std::vector<std::string> environment{"PATH=/usr/bin:/bin",
                                             "ZELK_RUN_BUILD_DIR=" + std::string(ZELK_E2E_BUILD_DIR),
                                             "ZELK_DEMO_PUSH_DIRECTORY=" + folder};
        return zelk::platform::run({.arguments = command,
                                    .environment = environment,
                                    .output = zelk::platform::Stream::pipe(),
                                    .error = zelk::platform::Stream::sameAsOutput()},
                                   60s);
    }
    void demoPush(const std::vector<std::string>& arguments) {
        const auto result = runDemoPush(arguments);
        ASSERT_EQ(result.exitCode(), 0) << result.output;
    }

    /// The X display of the test and its authority, for the programs it starts.
    static std::vector<std::string> displayEnvironment() {
        std::vector<std::string> result{std::string("DISPLAY=") + std::getenv("DISPLAY")};
        if (const char* authority = std::getenv("XAUTHORITY")) result.push_back(std::string("XAUTHORITY=") + authority);
        return result;
    }

    static inline std::string skipReason_;
    zelk::testsupport::TemporaryDirectory directory_{"zelk-app-e2e"};
    const fs::path prefix_ = directory_.path() / "prefix";
    /// Where zelkvpn-demo-env copies the application's and the helper's logs when it ends:
    /// beside the screenshots.
    fs::path logs_;
    /// The test's own folder of screenshots (and of logs when it fails).
    fs::path screenshots_;
    zelk::testsupport::PrivateBuses buses_;
    QDBusConnection session_ = buses_.session();
    std::unique_ptr<zelk::platform::Process> environment_;
    std::unique_ptr<zelk::platform::Process> app_;
    /// The session's accessibility bus (at-spi-bus-launcher), when a test reads the
    /// application's widgets as a screen reader does.
    std::unique_ptr<zelk::platform::Process> accessibility_;
    QDBusConnection accessibilityBus_{QString()};
    std::map<std::string, std::string> facts_;
    std::vector<std::string> appEnvironment_;
    std::string resolvConfBefore_;
    QString item_;
    QString menuPath_;
};

TEST_F(AppE2ETest, QuickConnectFromTheTraySurvivesSleepAndQuitLeavesNothingBehind) {
    // a. Starts signed in: its tray item registers and offers a quick connect.
    startApp();
    ASSERT_TRUE(runEventsUntil([&] { return !(item_ = trayItem()).isEmpty(); }, 60s)) << describe();
    ASSERT_TRUE(runEventsUntil([&] { return menuEntry("Quick Connect").has_value(); }, 60s))
        << "not signed in: no \"Quick Connect\" in the tray menu" << describe();
    ASSERT_TRUE(runEventsUntil([&] { return !trayIcon().isNull(); }, 10s));
    const QImage disconnectedIcon = trayIcon();
    saveTrayIcon("a-tray-icon-disconnected.png", disconnectedIcon);
    screenshot("a-signed-in.png");

    // b. "Quick Connect" from the tray menu: a tunnel that carries traffic, the
    // connected icon and the connected notification.
    choose("Quick Connect");
    ASSERT_TRUE(runEventsUntil([&] { return tunnelCarriesTraffic(); }, 90s)) << "no working tunnel" << describe();
    // The server lists no template version and the service serves no template:
    // the tunnel runs on the default one, copied from the installation at the start.
    const fs::path templates = directory_.path() / "home" / "data" / "com.zelkvpn.osx" / "Templates";
    EXPECT_TRUE(fs::is_regular_file(templates / "1.0.0" / "config_template.xslt"));
    ASSERT_TRUE(runEventsUntil([&] { return trayIcon() != disconnectedIcon; }, 20s))
        << "the tray icon stayed the disconnected one";
    const QImage connectedIcon = trayIcon();
    saveTrayIcon("b-tray-icon-connected.png", connectedIcon);
    EXPECT_TRUE(runEventsUntil(
        [&] {
            for (const auto& entry : notifications()) {
                if (entry.toObject().value("body").toString().startsWith("Connected to")) return true;
            }
            return false;
        },
        20s))
        << QJsonDocument(notifications()).toJson().toStdString();
    screenshot("b-connected.png");

    // e. The main window, opened as a second start opens it, shows the status word in #37A31B.
    QDBusMessage activate =
        QDBusMessage::createMethodCall(QStringLiteral("com.zelkvpn.osx"), QStringLiteral("/com/zelkvpn/osx"),
                                       QStringLiteral("org.freedesktop.Application"), QStringLiteral("Activate"));
    activate << QVariantMap{};
    call(session_, activate);
    EXPECT_TRUE(runEventsUntil([&] { return statusWordIsGreen(); }, 20s)) << "no #37A31B status word in the toolbar";
    screenshot("e-main-window-connected.png");

    // c. Sleep, OpenVPN killed meanwhile, wake: it connects again.
    buses_.control(QStringLiteral("PrepareForSleep"), {true});
    runEventsUntil([] { return false; }, 500ms);
    for (const pid_t pid : zelk::testing::openVpnPids(facts_.at("ZELK_DEMO_CLIENT_NAMESPACE"))) ::kill(pid, SIGKILL);
    ASSERT_TRUE(runEventsUntil([&] { return tunnelGone(); }, 30s)) << "the tunnel outlived OpenVPN";
    // The device goes with OpenVPN; the helper reports the end once it has cleaned up after it.
    // The machine wakes after the application has learnt it, as after a night's sleep.
    ASSERT_TRUE(runEventsUntil([&] { return trayIcon() == disconnectedIcon; }, 30s))
        << "the application never learnt that the tunnel ended" << describe();
    screenshot("c-asleep-tunnel-down.png");
    buses_.control(QStringLiteral("PrepareForSleep"), {false});
    ASSERT_TRUE(runEventsUntil([&] { return tunnelCarriesTraffic(); }, 90s)) << "no reconnect on wake" << describe();
    EXPECT_TRUE(runEventsUntil([&] { return trayIcon() == connectedIcon; }, 20s));
    screenshot("c-awake-reconnected.png");

    // d. Quit from the tray menu with the quit alert suppressed: it disconnects,
    // restores resolv.conf byte for byte and exits 0.
    choose("Quit");
    std::optional<zelk::platform::ExitStatus> status;
    ASSERT_TRUE(runEventsUntil([&] { return (status = app_->waitFor(0ms)).has_value(); }, 60s))
        << "still running 60 s after Quit" << describe();
    app_.reset();
    EXPECT_EQ(*status, zelk::platform::ExitStatus{}) << describe();
    EXPECT_TRUE(runEventsUntil([&] { return tunnelGone(); }, 30s));
    EXPECT_TRUE(runEventsUntil([&] { return readFile(facts_.at("ZELK_DEMO_RESOLV_CONF")) == resolvConfBefore_; }, 30s))
        << readFile(facts_.at("ZELK_DEMO_RESOLV_CONF"));
    screenshot("d-quit.png");
}

TEST_F(AppE2ETest, AHelperKilledWhileConnectedComesBackWithoutItsTunnelAndTheTrayTellsTheTruth) {
    startApp();
    ASSERT_TRUE(runEventsUntil([&] { return !(item_ = trayItem()).isEmpty(); }, 60s)) << describe();
    ASSERT_TRUE(runEventsUntil([&] { return menuEntry("Quick Connect").has_value(); }, 60s)) << describe();
    ASSERT_TRUE(runEventsUntil([&] { return !trayIcon().isNull(); }, 10s));
    const QImage disconnectedIcon = trayIcon();
    choose("Quick Connect");
    ASSERT_TRUE(runEventsUntil([&] { return tunnelCarriesTraffic(); }, 90s)) << "no working tunnel" << describe();
    ASSERT_TRUE(runEventsUntil([&] { return trayIcon() != disconnectedIcon; }, 20s));
    const QImage connectedIcon = trayIcon();
    const auto daemons = helperDaemons();
    const auto tunnelOpenVpn = zelk::testing::openVpnPids(facts_.at("ZELK_DEMO_CLIENT_NAMESPACE"));
    ASSERT_EQ(daemons.size(), 1u) << describe();
    ASSERT_FALSE(tunnelOpenVpn.empty());

    // Killed as a crash would: its OpenVPN ends with it and a new daemon takes over.
    ::kill(daemons[0], SIGKILL);
    EXPECT_TRUE(runEventsUntil(
        [&] {
            const auto running = zelk::testing::openVpnPids(facts_.at("ZELK_DEMO_CLIENT_NAMESPACE"));
            for (pid_t pid : tunnelOpenVpn) {
                if (std::find(running.begin(), running.end(), pid) != running.end()) return false;
            }
            const auto now = helperDaemons();
            return now.size() == 1 && now[0] != daemons[0];
        },
        15s))
        << "the killed daemon's OpenVPN still runs, or no new daemon came" << describe();
    // The back end connects the tunnel the user wanted again, through the new
    // daemon; the tray shows it only once it carries traffic again.
    ASSERT_TRUE(runEventsUntil([&] { return tunnelCarriesTraffic(); }, 90s)) << "no tunnel again" << describe();
    EXPECT_TRUE(runEventsUntil([&] { return trayIcon() == connectedIcon; }, 20s)) << describe();
    screenshot("f-helper-restarted-reconnected.png");

    // Disconnected: resolv.conf is as it was before the first connect, byte for byte
    // (the new daemon restored what the killed one had set before its tunnel set it again).
    choose("Disconnect");
    ASSERT_TRUE(runEventsUntil([&] { return tunnelGone(); }, 30s)) << describe();
    EXPECT_TRUE(runEventsUntil([&] { return readFile(facts_.at("ZELK_DEMO_RESOLV_CONF")) == resolvConfBefore_; }, 15s))
        << readFile(facts_.at("ZELK_DEMO_RESOLV_CONF"));
    EXPECT_TRUE(runEventsUntil([&] { return trayIcon() == disconnectedIcon; }, 20s)) << describe();
    EXPECT_TRUE(runEventsUntil([&] { return menuEntry("Quick Connect").has_value(); }, 20s));
    screenshot("f-helper-restarted-disconnected.png");
}

TEST_F(AppE2ETest, TheDemoServesTheCatalogueAPushedMessageTheMonitorAndTheReferralsAndKeepsItsLogs) {
    ASSERT_NO_FATAL_FAILURE(startAccessibilityBus());
    startApp();
    ASSERT_TRUE(runEventsUntil([&] { return !(item_ = trayItem()).isEmpty(); }, 60s)) << describe();
    ASSERT_TRUE(runEventsUntil([&] { return menuEntry("Quick Connect").has_value(); }, 60s)) << describe();
    QDBusMessage activate =
        QDBusMessage::createMethodCall(QStringLiteral("com.zelkvpn.osx"), QStringLiteral("/com/zelkvpn/osx"),
                                       QStringLiteral("org.freedesktop.Application"), QStringLiteral("Activate"));
    activate << QVariantMap{};
    call(session_, activate);
    ASSERT_TRUE(runEventsUntil([&] { return mainWindowGeometry().count("X") > 0; }, 20s));
    // The channel's listener subscribes once the remote configuration named its topic.
    ASSERT_TRUE(runEventsUntil([&] { return askedFor("POST /v1/notifications/tokens? 200"); }, 60s))
        << "no opt-in to pushed messages";
    screenshot("g-catalogue.png");

    // a. Search "ger": Germany is listed; its row's connect brings the tunnel up on a German server.
    clickInWindow(kSearchField.x(), kSearchField.y());
    xdotool({"type", "--delay", "100", "ger"});
    runEventsUntil([] { return false; }, 2s);
    screenshot("h-search-ger.png");
    const auto beforeConnect = serviceRequests().size();
    clickInWindow(kFirstResultConnect.x(), kFirstResultConnect.y());
    ASSERT_TRUE(runEventsUntil([&] { return askedFor("GET /v1/servers/recommendations?", beforeConnect); }, 30s))
        << "the search's first row made no connect";
    EXPECT_TRUE(askedFor("GET /v1/servers/recommendations?filters%5Bcountry_id%5D=81", beforeConnect) ||
                askedFor("GET /v1/servers/recommendations?filters[country_id]=81", beforeConnect))
        << "not a connect to Germany";
    ASSERT_TRUE(runEventsUntil([&] { return tunnelCarriesTraffic(); }, 90s)) << "no working tunnel" << describe();
    EXPECT_TRUE(runEventsUntil([&] { return notified("Connected to Germany"); }, 20s))
        << QJsonDocument(notifications()).toJson().toStdString();
    screenshot("h-connected-to-germany.png");

    // b. A category opens its countries: the search lists Double VPN, whose "dots" opens its popover.
    clickInWindow(kSearchField.x(), kSearchField.y());
    xdotool({"key", "ctrl+a", "BackSpace"});
    xdotool({"type", "--delay", "100", "double"});
    runEventsUntil([] { return false; }, 2s);
    const auto windowsBefore = shownWindows();
    clickInWindow(kFirstResultDots.x(), kFirstResultDots.y());
    EXPECT_TRUE(runEventsUntil([&] { return shownWindows() > windowsBefore; }, 20s)) << "no popover";
    runEventsUntil([] { return false; }, 1s);
    screenshot("i-category-popover.png");
    xdotool({"key", "Escape"});

    // c. A message pushed with the printed command: a desktop notification, the banner, the bell's list.
    // A push folder that others may enter is refused: root would read its publisher's login from it.
    const fs::path loose = directory_.path() / "loose-push";
    fs::copy(facts_.at("ZELK_DEMO_PUSH_DIRECTORY"), loose, fs::copy_options::recursive);
    fs::permissions(loose, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    const auto refused = runDemoPush({"Not from the demo", "A refused push"}, loose.string());
    EXPECT_NE(refused.exitCode(), 0) << refused.output;
    ASSERT_NO_FATAL_FAILURE(demoPush({"Hello from the demo", "A pushed message"}));
    EXPECT_TRUE(runEventsUntil([&] { return notified("Hello from the demo"); }, 60s))
        << QJsonDocument(notifications()).toJson().toStdString();
    EXPECT_FALSE(notified("Not from the demo"));
    // Its banner shows over the bell for thirty seconds.
    EXPECT_TRUE(runEventsUntil([&] { return accessibleShows(QStringLiteral("Hello from the demo")); }, 30s))
        << "no banner of the pushed message";
    screenshot("j-banner.png");
    // Then the bell marks it unread with its red dot.
    EXPECT_TRUE(runEventsUntil(
        [&] {
            screenshot("j-pushed.png");
            const QImage screen(QString::fromStdString((screenshots_ / "j-pushed.png").string()));
            const auto window = mainWindowGeometry();
            const QRect bell(window.at("X") + kBell.x() - 14, window.at("Y") + kBell.y() - 14, 28, 28);
            return zelk::testsupport::inkIn(screen, bell, QColor(0xF6, 0x4F, 0x64)).pixels > 5;
        },
        60s))
        << "no unread mark on the bell";
    // The bell's list shows it, by its title.
    clickInWindow(kBell.x(), kBell.y());
    EXPECT_TRUE(runEventsUntil([&] { return accessibleShows(QStringLiteral("Hello from the demo")); }, 30s))
        << "the bell's list does not show the pushed message";
    runEventsUntil([] { return false; }, 1s);
    screenshot("j-bell-list.png");
    xdotool({"key", "Escape"});

    // d. A breach: the notification, then the monitor lists it.
    ASSERT_NO_FATAL_FAILURE(demoPush({"--breach"}));
    EXPECT_TRUE(runEventsUntil([&] { return notifications().size() >= 3; }, 60s))
        << QJsonDocument(notifications()).toJson().toStdString();
    EXPECT_TRUE(openedAsking("zelkvpn-sl://openDetectedLeaks", "GET /v1/breach-scanner/breaches? 200"))
        << "the monitor did not load its list";
    runEventsUntil([] { return false; }, 2s);
    screenshot("k-dark-web-monitor.png");

    // e. The refer-a-friend tab and the account's multi-factor row.
    EXPECT_TRUE(openedAsking("zelkvpn-sl://referralsSettings", "GET /v1/users/referrals? 200"))
        << "no refer-a-friend tab";
    runEventsUntil([] { return false; }, 2s);
    screenshot("l-refer-a-friend.png");
    EXPECT_TRUE(openedAsking("zelkvpn-sl://accountSettings", "GET /v1/users/oauth/mfa/status? 200"))
        << "no multi-factor row";
    runEventsUntil([] { return false; }, 2s);
    screenshot("m-account.png");

    for (const auto& request : serviceRequests()) {
        if (request.ends_with(" 404")) std::cerr << "not served: " << request << "\n";
    }

    // f. Quit; when the demo ends, its application's and helper's logs are kept.
    choose("Quit");
    ASSERT_TRUE(runEventsUntil([&] { return app_->waitFor(0ms).has_value(); }, 60s)) << describe();
    app_.reset();
    environment_->closeInput();
    const auto status = environment_->waitFor(60s);
    ASSERT_TRUE(status && *status == zelk::platform::ExitStatus{}) << "zelkvpn-demo-env did not end cleanly";
    environment_.reset();
    std::size_t applicationLogs = 0;
    for (const auto& entry : fs::recursive_directory_iterator(logs_ / "application")) {
        applicationLogs += entry.is_regular_file() && fs::file_size(entry.path()) > 0 ? 1 : 0;
    }
    EXPECT_GT(applicationLogs, 0u);
    // The helper daemon writes what it has to say (often nothing) there.
    EXPECT_TRUE(fs::is_regular_file(logs_ / "helper" / "daemon.log"));
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
