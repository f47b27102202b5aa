/*
 * Fills the Help menu and carries out its items through callables handed in at construction.
 * Showing the menu rebuilds its items from the current sign-in state. A chosen item calls its
 * dependency and, except for the profile reset, then reports an analytics event. Links go through
 * a helper that turns a failed launch, immediate or late, into a log line and an alert.
 */
#include "ZelkVPN/support/HelpMenu.h"

#include <QApplication>
#include <QMessageBox>

#include "ZelkLogger/Logger.h"
#include "ZelkVPN/base/AppLogger.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/base/Routes.h"
#include "ZelkVPN/base/SharedServices.h"
#include "ZelkVPN/connection/VPNConfigClearingController.h"
#include "platform/desktop/DesktopServices.h"

namespace zelk::app {

namespace {

void tellUserLinkFailed(const std::string& url) {
    applicationLogger()->error("Could not open " + url + ": no web browser could be started.");
    auto* alert = new QMessageBox(QMessageBox::Warning, QString::fromStdString(strings::openLinkFailedTitle()),
                                  QString::fromStdString(strings::openLinkFailedTitle()), QMessageBox::Ok,
                                  QApplication::activeWindow());
    alert->setObjectName("openLinkFailedAlert");
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setInformativeText(QString::fromStdString(strings::openLinkFailedText() + "\n" + url));
    alert->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Returns at once instead of blocking the caller as exec() would; the alert then lives on its
    // own and frees itself on closing, so no pointer to it is kept.
    alert->open();
}

}  // namespace

bool openURLOrTellUser(const std::string& url) {
    // The callback can run after this function has returned, so it carries its own copy of the
    // address.
    const bool started = platform::DesktopServices::openURLReporting(url, [url](bool opened) {
        if (!opened) tellUserLinkFailed(url);
    });
    if (!started) tellUserLinkFailed(url);
    return started;
}

HelpMenu::Dependencies HelpMenu::applicationDependencies() {
    Dependencies dependencies;
    dependencies.isUserLoggedIn = [] { return SharedServices::shared().userSession()->isUserLoggedIn(); };
    dependencies.eventHandlers = [] { return routeServices().eventHandlers(); };
    dependencies.startContactUs = [] { routes::startContactUs(); };
    dependencies.openURL = &openURLOrTellUser;
    dependencies.revealFile = [](const std::filesystem::path& file) {
        // Built on the first reveal and reused until the process ends.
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
    // Gives the menu items before its first showing. This already calls isUserLoggedIn, so that
    // callable must be set when the menu is constructed.
    update();
}

void HelpMenu::update() {
    // Without this, a second showing would append another set of items below the first.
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
    send(TrackingEvent::user(Constants::Analytics::Event::Action::emailSupport,
                             Constants::Analytics::Event::Label::emailSupport));
}

void HelpMenu::knowledgeBaseAction() {
    // True means that an opener was started, so the event is sent even if that opener reports a
    // failure later.
    if (!dependencies_.openURL(knowledgeBaseAddress)) return;
    send(TrackingEvent::user(Constants::Analytics::Event::Action::knowledgeBase,
                             Constants::Analytics::Event::Label::knowledgeBase));
}

void HelpMenu::exportVpnLogAction() {
    const auto logFile = dependencies_.currentLogFile();
    // An empty path leaves nothing to reveal, but the click is still reported.
    if (!logFile.empty()) dependencies_.revealFile(logFile);
    send(TrackingEvent::event(Constants::Analytics::Event::Category::help,
                              Constants::Analytics::Event::Action::activityLogClick));
}

void HelpMenu::removeVPNProfileButtonAction() { dependencies_.resetVPNProfile(); }

// The handlers are fetched at the moment of sending, so a list that changed since the menu was
// built is picked up.
void HelpMenu::send(const TrackingEvent& event) { track(dependencies_.eventHandlers(), event); }

}  // namespace zelk::app
