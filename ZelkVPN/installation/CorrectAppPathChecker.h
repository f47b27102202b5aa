#pragma once

#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkVPN/uikit/ChildWindow.h"
#include "ZelkVPN/uikit/InformationScreens.h"

class QEventLoop;

namespace zelk::app {

/// The prompt that offers to move the application into the applications folder.
struct IncorrectPathInfoDTO : InformationForUserDataProviding {};

/// The program this process runs, as the kernel knows it.
std::filesystem::path runningBundlePath();

/// Tells whether the running program lies directly in the applications folder
/// (the install prefix's bin folder) and offers to move it there. A successful
/// move starts the moved copy and ends this process.
class CorrectAppPathChecker : public std::enable_shared_from_this<CorrectAppPathChecker> {
public:
    using Ptr = std::shared_ptr<CorrectAppPathChecker>;

    /// Modal responses: the prompt ends the session with abort after "show
    /// location" or a failed move (or when its window is closed), with continue
    /// after a successful move.
    static constexpr int abortResponse = -1001;
    static constexpr int continueResponse = -1002;
    /// The program's name in the applications folder.
    static constexpr const char* installedName = "ZelkVPN";
    /// When set to an absolute path, the applications folder instead of the
    /// install prefix's bin folder (for tests and staged installations).
    static constexpr const char* applicationsDirectoryVariable = "ZELK_APPLICATIONS_DIR";

    /// What the checker works on; each empty member takes the process's own.
    struct Environment {
        /// The running program.
        std::filesystem::path bundlePath;
        /// The applications folder; none: $ZELK_APPLICATIONS_DIR, else the install prefix's bin.
        std::optional<std::filesystem::path> applicationsDirectory;
        /// Starts the moved copy; false when it could not.
        std::function<bool(const std::filesystem::path& program)> launch;
        /// Ends the process at once with the status.
        std::function<void(int status)> exit;
        /// Shows the program in the file manager.
        std::function<void(const std::filesystem::path& program)> reveal;
        /// Shows an error as an application-modal alert.
        std::function<void(const std::string& message)> showAlert;
    };

    static Ptr make(Environment environment = {});

    /// The applications folder, looked up on first use and kept.
    const std::optional<std::filesystem::path>& applicationsDirectoryURL();
    const std::filesystem::path& bundleURL() const { return environment_.bundlePath; }

    /// Whether the program's folder is the applications folder itself (not a subfolder).
    bool isInApplicationsFolder();

    /// The prompt: move and show location when the applications folder is
    /// writable, else show location only, as its main button.
    std::shared_ptr<IncorrectPathWindow> makeMoveAppWindow();

    /// Copies the program into the applications folder under a temporary name and
    /// renames it over the copy there, then removes the program from where it
    /// was. A failure is logged and shown and leaves the installed copy as it was.
    bool tryToMoveApp();

    /// Runs the prompt application-modal until one of its actions ends it, or
    /// its window closes (abort); orders the window out and answers the response.
    int runModal(const std::shared_ptr<IncorrectPathWindow>& window);

private:
    explicit CorrectAppPathChecker(Environment environment);

    std::filesystem::path destinationURL() const;
    bool isApplicationsFolderWritable();
    void showLocation();
    void moveApp();
    void endModal(int response);

    Environment environment_;
    std::optional<std::optional<std::filesystem::path>> applicationsDirectory_;
    QEventLoop* modalLoop_ = nullptr;
    std::optional<int> response_;
};

/// At launch: when the application is not in the applications folder, runs the
/// move prompt modally and answers its response; continue when it is in place.
int runMoveAppPromptIfNeeded(CorrectAppPathChecker::Environment environment = {});

/// Brings the window and the application to the front; with an action, sends an
/// "appUsage" event of that action to every handler.
void activateWindow(QWidget* window, const std::optional<Constants::Analytics::Event::Action>& usageAction,
                    const std::vector<AnalyticsTrackable::Ptr>& eventHandlers);
/// The same with the handlers of the shared trackers container.
void activateWindow(QWidget* window, const std::optional<Constants::Analytics::Event::Action>& usageAction);

}  // namespace zelk::app
