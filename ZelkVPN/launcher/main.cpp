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

class LauncherLog {
public:
    LauncherLog() { log_.addLogger(std::make_shared<StandardErrorLogger>(), platform::LogLevel::info); }
    void info(const std::string& text) {
        log_.log(false,
                 std::make_shared<const platform::LogMessage>(text, platform::LogLevel::info, platform::LogFlag::info,
                                                              0, __FILE__, std::nullopt, __LINE__));
    }

private:
    platform::Log log_;
};

/// The main application's identifier: ours without its last component.
std::string mainApplicationIdentifier(const std::string& identifier) {
    const auto dot = identifier.rfind('.');
    return dot == std::string::npos ? identifier : identifier.substr(0, dot);
}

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

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (platform::ApplicationInstance::hasOwner(mainIdentifier, bus)) {
        log.info("Main app is already running");
        return 0;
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
                log.info("Ignoring a termination request of " + notification.sender);
                return;
            }
            log.info("Terminating. Initiator: " + notification.sender);
            QCoreApplication::exit(0);
        });
    // The match rule is in place once a round trip has passed: then the application can reach us.
    if (onBus) bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.DBus"));

    if (!platform::DesktopServices::launchApplication(mainApplicationProgram())) {
        log.info("Main app is not launched");
        return 1;
    }
    log.info("Main app launched");
    // Without a bus nothing can tell us to quit: the application is started, that is all.
    if (!onBus) return 0;
    const int status = QCoreApplication::exec();
    observation.invalidate();
    return status;
}

}  // namespace zelk::launcher

int main(int argc, char** argv) { return zelk::launcher::run(argc, argv); }
