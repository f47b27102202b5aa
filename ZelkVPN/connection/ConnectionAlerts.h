#pragma once

#include <QMessageBox>
#include <QWidget>

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkAppCore/api/ZelkAPI.h"
#include "ZelkAppCore/connection/Preset.h"

namespace zelk::app {

/// Alert styles: warning, informational, critical.
enum class AlertStyle { warning = 0, informational = 1, critical = 2 };

/// Responses of the first and the second button.
inline constexpr int alertFirstButtonReturn = 1000;
inline constexpr int alertSecondButtonReturn = 1001;

/// A controller that wants to know which button closed an alert shown on its window.
class AlertButtonActionHandler {
public:
    virtual ~AlertButtonActionHandler() noexcept = default;
    virtual void alertButtonAction(QMessageBox& alert, int response) = 0;
};

/// Where the alerts reach the application's windows; set by the application at start-up.
struct AlertRoutes {
    /// The main window's split view controller; none when the application has no main window.
    std::function<QWidget*()> mainController;
    /// Opens the preferences on the presets tab with that preset in the editor.
    std::function<void(const core::Preset& preset)> openPresetEditor;
};
void setAlertRoutes(AlertRoutes routes);
AlertRoutes alertRoutes();

/// A window-modal alert on the controller's window: `title` and `message` shown as they
/// are, the button texts looked up in the localization table. When it closes, a
/// controller that is an `AlertButtonActionHandler` hears the response. A controller
/// that is not on screen gets nothing, and nothing is reported.
void showAlert(QWidget* controller, const std::string& title, const std::string& message,
               const std::string& firstButton, bool hasSecondButton, const std::string& secondButton, AlertStyle style);

/// The no-network alert on the controller's window, then the log line "No internet connection.".
void raiseNoNetworkAlert(QWidget* controller, const core::LoggerDescriber::Ptr& logger);

/// The alert for a preset that cannot be connected; any other error, or no preset, is only logged.
void showAlertForConnectError(QWidget* controller, const std::exception& error,
                              const std::optional<core::Preset>& preset, const core::LoggerDescriber::Ptr& logger);

/// An application-modal question; answers 1000 for the first button, 1001 for the second.
/// An empty second button text means one button.
int showModalAlert(const std::string& message, const std::string& information, const std::string& firstButtonTitle,
                   const std::string& secondButtonTitle, AlertStyle style);

/// The sign-in error alert on the controller, else on the main window's split view controller.
void showLoginErrorAlert(const core::ResponseError& error, QWidget* controller = nullptr);

}  // namespace zelk::app
