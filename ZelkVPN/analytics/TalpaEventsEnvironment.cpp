// Where the events library service reads the machine on Linux.
#include <QGuiApplication>
#include <QScreen>

#include <memory>

#include "ZelkAppCore/api/DomainRotation.h"
#include "ZelkAppCore/database/ApplicationSupport.h"
#include "ZelkVPN/analytics/SystemTimeZone.h"
#include "ZelkVPN/analytics/TalpaEventsService.h"
#include "ZelkVPN/base/SystemInformation.h"
#include "platform/bundle/Bundle.h"

namespace zelk::app {

namespace {

/// Follows the primary screen and its geometry; the handler runs on the main thread.
void observeScreens(const std::function<void()>& handler) {
    // The cast gives null both when no application object exists and when it is not a
    // QGuiApplication; in either case nothing is observed and the handler is not called.
    auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!application) return;
    auto follow = std::make_shared<QMetaObject::Connection>();
    auto watchPrimary = [follow, handler, application] {
        // Dropping the old connection first keeps a single geometry connection, shared by the
        // copies of this closure. On the first run it is still empty and the disconnect does
        // nothing.
        QObject::disconnect(*follow);
        if (QScreen* screen = application->primaryScreen()) {
            *follow = QObject::connect(screen, &QScreen::geometryChanged, application, [handler] { handler(); });
        }
    };
    watchPrimary();
    // A new primary screen need not come with a geometryChanged signal, so the handler is called
    // here too, after the new screen is being followed.
    QObject::connect(application, &QGuiApplication::primaryScreenChanged, application, [watchPrimary, handler] {
        watchPrimary();
        handler();
    });
}

}  // namespace

TalpaEventsService::Environment TalpaEventsService::Environment::system(core::LoggerDescriber::Ptr /*logger*/) {
    Environment environment;
    // As the data folder is now (tests move it), "talpa_events.sqlite" in it.
    environment.databaseFile = []() -> std::optional<std::filesystem::path> {
        const auto bundle = platform::Bundle::main();
        const auto directory = core::applicationSupportDirectory();
        // An empty identifier would put the file straight into the support folder, so it counts as
        // no file, which boot() reports as missingDatabaseURL.
        if (!bundle || bundle->bundleIdentifier().empty() || directory.empty()) return std::nullopt;
        return directory / bundle->bundleIdentifier() / "talpa_events.sqlite";
    };
    environment.appVersion = []() -> std::optional<std::string> {
        const auto bundle = platform::Bundle::main();
        return bundle ? bundle->shortVersion() : std::nullopt;
    };
    environment.machineModel = [] { return sysctlString("hw.model"); };
    environment.osVersionText = [] { return zelk::app::osVersionText(); };
    environment.mainScreenSize = []() -> std::optional<std::pair<int, int>> {
        const int width = mainScreenWidth();
        const int height = mainScreenHeight();
        // Sizes of zero or below mean unknown, so sendScreenSize() sends nothing instead of a text
        // like "0x0".
        if (width <= 0 || height <= 0) return std::nullopt;
        return std::pair{width, height};
    };
    // Made on the first start, on the main thread, and kept for the process.
    auto zone = std::make_shared<SystemTimeZone::Ptr>();
    // Both closures below share `zone` through this one, so reading and observing use the same
    // SystemTimeZone whichever runs first.
    auto zoneNow = [zone] {
        if (!*zone) *zone = SystemTimeZone::make();
        return *zone;
    };
    environment.timeZone = [zoneNow] { return zoneNow()->identifier(); };
    environment.observeSystemTimezone = [zoneNow](std::function<void()> handler) {
        zoneNow()->observe(std::move(handler));
    };
    environment.observeScreenParameters = [](std::function<void()> handler) { observeScreens(handler); };
    // Evaluated at each call, not captured once, so domainSuffixDidChange() can ask for the
    // address again after a rotation.
    environment.endpoint = [] { return core::currentURL(core::DomainRotation::quorvex).absoluteString(); };
    return environment;
}

}  // namespace zelk::app
