// ZelkVPNLauncher: started at login by its autostart entry. It starts the
// application beside it, unless that runs already, and waits until the
// application tells it to quit.
#include <QCoreApplication>
#include <QDBusConnectionInterface>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "ZelkLogger/Logger.h"
#include "ZelkVPN/launcher/MainIdentifier.h"
#include "platform/bundle/Bundle.h"
#include "platform/desktop/ApplicationInstance.h"
#include "platform/desktop/DesktopServices.h"
#include "platform/desktop/DistributedNotificationCenter.h"
#include "platform/dispatch/qt/MainQueuePump.h"
#include "platform/logging/Log.h"

namespace zelk::launcher {

namespace {

constexpr const char* kLauncherIdentifier = "com.zelkvpn.osx.ZelkVPNLauncher";
constexpr const char* kTerminateNotification = "ZelkVPN.TerminateLauncherApplication";

class StandardErrorLogger final : public platform::AbstractLogger {
public:
    void logMessage(const platform::LogMessage& message) override {
        std::fprintf(stderr, "ZelkVPNLauncher: %s\n", message.message().c_str());
        std::fflush(stderr);
    }
};

/// The launcher's log: its own log file (under the cache folder, named after the
/// launcher) and standard error, which stays when no file can be written.
class LauncherLog {
public:
    LauncherLog()
        : file_(platform::Bundle::main(), {}, logger::Logger::defaultFileZelkLogLevel(),
                logger::Logger::defaultConsoleZelkLogLevel()) {
        standardError_.addLogger(std::make_shared<StandardErrorLogger>(), platform::LogLevel::info);
    }
    /// `function` is the operation's signature text, as the log files show it.
    void info(const std::string& text, const char* function, std::size_t line = __builtin_LINE()) {
        // Written before this returns: the process may end right after.
        file_.log(platform::LogFlag::info, text, function, line, {.async = false});
        standardError_.log(
            false, std::make_shared<const platform::LogMessage>(text, platform::LogLevel::info, platform::LogFlag::info,
                                                                0, __FILE__, std::string(function), line));
    }

private:
    logger::Logger file_;
    platform::Log standardError_;
};

constexpr const char* kLaunchFunction = "applicationDidFinishLaunching(_:)";
constexpr const char* kTerminateFunction = "terminate(_:)";

std::filesystem::path mainApplicationProgram() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : self.parent_path() / "ZelkVPN";
}

}  // namespace

int run(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    platform::MainQueuePump pump;
    platform::Bundle::setMain(platform::Bundle::make({.identifier = kLauncherIdentifier, .name = "ZelkVPNLauncher"}));
    LauncherLog log;
    const std::string identifier = platform::Bundle::main()->bundleIdentifier();
    const std::string mainIdentifier = mainApplicationIdentifier(identifier);
    // Every quit says who asked for it: the notification's object (the application's identifier), or
    // ourselves. Answers the exit status.
    const auto terminating = [&](const std::string& object, int status) {
        log.info("Terminating. Initiator: " + (object.empty() ? identifier : object), kTerminateFunction);
        return status;
    };

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (platform::ApplicationInstance::hasOwner(mainIdentifier, bus)) {
        log.info("Main app is already running", kLaunchFunction);
        return terminating({}, 0);
    }
    const bool onBus = bus.isConnected() && bus.interface();
    if (onBus) {
        // The application looks for this name to learn that we started it.
        bus.interface()->registerService(QString::fromStdString(identifier), QDBusConnectionInterface::DontQueueService,
                                         QDBusConnectionInterface::DontAllowReplacement);
    }

    platform::DistributedNotificationCenter center(bus);
    auto observation = center.addObserver(
        kTerminateNotification, mainIdentifier, [&](const platform::DistributedNotification& notification) {
            // Any process of the session can send this: only the running application may end us.
            const auto owner = bus.interface()->serviceOwner(QString::fromStdString(mainIdentifier));
            if (!owner.isValid() || owner.value().toStdString() != notification.sender) {
                log.info("Ignoring a termination request of " + notification.sender, kTerminateFunction);
                return;
            }
            QCoreApplication::exit(terminating(notification.object, 0));
        });
    // The match rule is in place once a round trip has passed: then the application can reach us.
    if (onBus) bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.DBus"));

    if (!platform::DesktopServices::launchApplication(mainApplicationProgram())) {
        log.info("Main app is not launched", kLaunchFunction);
        return terminating({}, 1);
    }
    log.info("Main app launched", kLaunchFunction);
    // Without a bus nothing can tell us to quit: the application is started, that is all.
    if (!onBus) return 0;
    const int status = QCoreApplication::exec();
    observation.invalidate();
    return status;
}

}  // namespace zelk::launcher

int main(int argc, char** argv) { return zelk::launcher::run(argc, argv); }
