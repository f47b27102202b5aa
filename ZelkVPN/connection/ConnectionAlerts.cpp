/*
 * Builds the connection and sign-in alerts as Qt message boxes and reduces the way each one closes
 * to one of two response numbers. One builder makes every box; it is then either opened as a
 * sheet, which returns at once and reports through a callback, or run modally, which blocks until
 * answered. Sheets need a controller whose window is visible, while the modal question has no
 * parent. Window routes live in a mutex-guarded slot and are looked up when needed.
 */
#include "ZelkVPN/connection/ConnectionAlerts.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include <memory>
#include <mutex>

#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/connection/ConnectHelper.h"

namespace zelk::app {

namespace {

std::mutex gRoutesMutex;
AlertRoutes& routesSlot() {
    static AlertRoutes routes;
    return routes;
}

QMessageBox::Icon icon(AlertStyle style) {
    switch (style) {
        case AlertStyle::warning: return QMessageBox::Warning;
        case AlertStyle::informational: return QMessageBox::Information;
        case AlertStyle::critical: return QMessageBox::Critical;
    }
    // Reached only by a value outside the three enumerators, which then gets the warning icon.
    return QMessageBox::Warning;
}

QString text(const std::string& value) { return QString::fromStdString(value); }

/// An alert with its buttons; the first button is the default, the last the escape button.
QMessageBox* makeAlert(QWidget* parent, const std::string& title, const std::string& message,
                       const std::string& firstButton, const std::optional<std::string>& secondButton,
                       AlertStyle style) {
    // With a parent, Qt's ownership applies; showModalAlert passes null and owns the box itself.
    auto* alert = new QMessageBox(parent);
    alert->setIcon(icon(style));
    alert->setText(text(title));
    alert->setInformativeText(text(message));
    // Texts can come from outside (a helper's reason): shown as they are, never read as markup or links.
    for (auto* label : alert->findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
    auto* first = alert->addButton(text(firstButton), QMessageBox::AcceptRole);
    // response() recognizes the button by this object name, so the name must stay the same in both
    // places; the visible text changes with the language.
    first->setObjectName(QStringLiteral("firstButton"));
    alert->setDefaultButton(first);
    // With one button, Escape counts as that button and gives 1000. When a second exists it takes
    // over the escape role below, so Escape gives 1001.
    alert->setEscapeButton(first);
    if (secondButton) {
        auto* second = alert->addButton(text(*secondButton), QMessageBox::RejectRole);
        second->setObjectName(QStringLiteral("secondButton"));
        alert->setEscapeButton(second);
    }
    return alert;
}

// No clicked button, or one with another name, counts as the second response, so an alert closed
// without a choice isn't taken as consent.
int response(const QMessageBox& alert) {
    const auto* clicked = alert.clickedButton();
    if (clicked && clicked->objectName() == QStringLiteral("firstButton")) return alertFirstButtonReturn;
    return alertSecondButtonReturn;
}

bool isOnScreen(const QWidget* controller) { return controller && controller->window()->isVisible(); }

/// Shows the alert as a sheet on the controller's window and hands the response on when it closes.
void beginSheet(QMessageBox* alert, std::function<void(QMessageBox&, int)> ended) {
    alert->setWindowModality(Qt::WindowModal);
    // The box deletes itself after closing, so callers must not keep or delete the pointer.
    alert->setAttribute(Qt::WA_DeleteOnClose);
    // The alert is also the connection's context object, so the callback can't outlive it. Qt's
    // own result code is ignored in favour of response().
    QObject::connect(alert, &QMessageBox::finished, alert, [alert, ended = std::move(ended)](int) {
        if (ended) ended(*alert, response(*alert));
    });
    alert->open();
}

}  // namespace

void setAlertRoutes(AlertRoutes routes) {
    std::lock_guard lock(gRoutesMutex);
    routesSlot() = std::move(routes);
}

// Returns a copy, so callers run a route after the mutex is released.
AlertRoutes alertRoutes() {
    std::lock_guard lock(gRoutesMutex);
    return routesSlot();
}

void showAlert(QWidget* controller, const std::string& title, const std::string& message,
               const std::string& firstButton, bool hasSecondButton, const std::string& secondButton,
               AlertStyle style) {
    // Checked before the box is built, so nothing is left to clean up on an early return.
    if (!isOnScreen(controller)) return;
    auto* alert = makeAlert(controller->window(), title, message, localizedString(firstButton),
                            hasSecondButton ? std::optional(localizedString(secondButton)) : std::nullopt, style);
    // The sheet belongs to the window, so the controller can be destroyed while it is open.
    // QPointer then turns null and the answer is dropped.
    QPointer<QWidget> target(controller);
    beginSheet(alert, [target](QMessageBox& ended, int answer) {
        if (!target) return;
        // Handling the answer is optional: a controller that doesn't implement the interface
        // simply has its alert closed.
        if (auto* handler = dynamic_cast<AlertButtonActionHandler*>(target.data())) {
            handler->alertButtonAction(ended, answer);
        }
    });
}

void raiseNoNetworkAlert(QWidget* controller, const core::LoggerDescriber::Ptr& logger) {
    // Title and text are localized here, whereas "close" is passed as a key for showAlert to look
    // up. The log line below is written even when the controller is off screen and no alert
    // appears.
    showAlert(controller, localizedString("alertNoNetworkTitle"), localizedString("alertNoNetworkText"), "close", false,
              "", AlertStyle::critical);
    if (logger) logger->info("No internet connection.");
}

void showAlertForConnectError(QWidget* controller, const std::exception& error,
                              const std::optional<core::Preset>& preset, const core::LoggerDescriber::Ptr& logger) {
    const auto* connectError = dynamic_cast<const ConnectHelper::ConnectErrorException*>(&error);
    // Both are needed: the error supplies the title and the preset is what the edit button opens.
    if (!connectError || !preset) {
        if (logger) logger->error(error.what());
        return;
    }
    if (!isOnScreen(controller)) return;
    // The button texts are used as they are.
    auto* alert =
        makeAlert(controller->window(), connectError->what(), localizedString("alertPresetUnavailableEditMessage"),
                  localizedString("alertPresetUnavailableEditButton"), localizedString("cancel"), AlertStyle::warning);
    // The preset is copied into the callback because the sheet outlives this call and the caller's
    // reference. The route is looked up on the answer, so one set while the sheet was open is
    // used.
    beginSheet(alert, [preset = *preset](QMessageBox&, int answer) {
        if (answer != alertFirstButtonReturn) return;
        if (const auto open = alertRoutes().openPresetEditor) open(preset);
    });
}

int showModalAlert(const std::string& message, const std::string& information, const std::string& firstButtonTitle,
                   const std::string& secondButtonTitle, AlertStyle style) {
    // Without a parent, the unique_ptr is what frees the box. exec() runs a nested event loop, so
    // other events are still processed before the answer comes back, and the response is read
    // before the box is destroyed.
    std::unique_ptr<QMessageBox> owned(
        makeAlert(nullptr, message, information, localizedString(firstButtonTitle),
                  secondButtonTitle.empty() ? std::nullopt : std::optional(localizedString(secondButtonTitle)), style));
    owned->setWindowModality(Qt::ApplicationModal);
    owned->exec();
    return response(*owned);
}

void showLoginErrorAlert(const core::ResponseError& error, QWidget* controller) {
    QWidget* target = controller;
    if (!target) {
        // The main window's controller is a fallback for a null argument only; a given controller
        // that is off screen isn't replaced, and showAlert then shows nothing.
        const auto main = alertRoutes().mainController;
        target = main ? main() : nullptr;
    }
    if (!target) return;
    // Every error case other than unreachable gets the general text.
    const char* message = error.errorCase() == core::ResponseError::Case::unreachable ? "alertLoginErrorUnreachable"
                                                                                      : "alertLoginErrorUnknown";
    showAlert(target, localizedString("alertLoginErrorTitle"), localizedString(message), "close", false, "",
              AlertStyle::critical);
}

}  // namespace zelk::app
