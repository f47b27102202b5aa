#include "ZelkVPN/support/HelpMenu.h"

#include "ZelkLogger/Logger.h"
#include "ZelkVPN/shell/LocalizedStrings.h"
#include "ZelkVPN/shell/Router.h"
#include "ZelkVPN/shell/SharedServices.h"
#include "ZelkVPN/shell/WindowsFactory.h"
#include "platform/desktop/DesktopServices.h"

namespace zelk::app {

HelpMenu::Dependencies HelpMenu::applicationDependencies() {
    Dependencies dependencies;
    dependencies.isUserLoggedIn = [] { return SharedServices::shared().userSession()->isUserLoggedIn(); };
    dependencies.eventHandlers = [] { return Router::services().eventHandlers(); };
    dependencies.startContactUs = [] { makeContactUsCoordinator().start(); };
    dependencies.openURL = &platform::DesktopServices::openURL;
    dependencies.revealFile = [](const std::filesystem::path& file) {
        static platform::DesktopServices desktop("ZelkVPN");
        desktop.revealFile(file);
    };
    dependencies.currentLogFile = &logger::Logger::currentLogFileURL;
    dependencies.resetVPNProfile = [] {
        SharedServices::shared().vpnConfigClearingController().resetVPNProfileAttemptEvent();
    };
    return dependencies;
}

HelpMenu::HelpMenu(QWidget* parent) : HelpMenu(applicationDependencies(), parent) {}

HelpMenu::HelpMenu(Dependencies dependencies, QWidget* parent) : QMenu(parent), dependencies_(std::move(dependencies)) {
    QObject::connect(this, &QMenu::aboutToShow, this, [this] { update(); });
    update();
}

void HelpMenu::update() {
    clear();
    if (dependencies_.isUserLoggedIn()) {
        addAction(QString::fromStdString(strings::emailSupport()), this, [this] { emailSupportAction(); });
    }
    addAction(QString::fromStdString(strings::knowledgeBase()), this, [this] { knowledgeBaseAction(); });
    addAction(QString::fromStdString(strings::activityLogs()), this, [this] { exportVpnLogAction(); });
    addSeparator();
    addAction(QString::fromStdString(strings::clearVPNProfile()), this, [this] { removeVPNProfileButtonAction(); });
}

void HelpMenu::emailSupportAction() {
    dependencies_.startContactUs();
    send("user", "emailSupport", "Clicked on email support button");
}

void HelpMenu::knowledgeBaseAction() {
    if (!dependencies_.openURL(knowledgeBaseAddress)) return;
    send("user", "knowledgeBase", "Clicked on knowledge base button");
}

void HelpMenu::exportVpnLogAction() {
    const auto logFile = dependencies_.currentLogFile();
    if (!logFile.empty()) dependencies_.revealFile(logFile);
    send("help", "activityLogClick");
}

void HelpMenu::removeVPNProfileButtonAction() { dependencies_.resetVPNProfile(); }

void HelpMenu::send(const char* category, const char* action, std::optional<std::string> label) {
    sendEventToHandlers(dependencies_.eventHandlers(), category, action, std::move(label));
}

}  // namespace zelk::app
