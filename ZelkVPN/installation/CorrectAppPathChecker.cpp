/*
 * Checks whether the program runs from its install directory and, if not, offers to move it there.
 * The prompt runs in a nested event loop that its buttons, or closing the window, end with a
 * response. A successful move copies the file, removes the old one, starts the copy and exits this
 * process. Functions in the environment that reach outside, such as launching and exiting, get
 * defaults when left empty. The helpers at the end bring a window to the front and track a usage
 * action.
 */
#include "ZelkVPN/installation/CorrectAppPathChecker.h"

#include <unistd.h>

#include <QEvent>
#include <QEventLoop>
#include <QMessageBox>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "ZelkVPN/analytics/AnalyticsTrackersContainer.h"
#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/base/AppLogger.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/base/SharedServices.h"
#include "ZelkVPN/uikit/ViewHelpers.h"
#include "platform/desktop/DesktopServices.h"
#include "platform/files/AtomicFile.h"

#ifndef ZELK_INSTALL_BIN_DIR
#error "ZELK_INSTALL_BIN_DIR must be defined by the build"
#endif

namespace zelk::app {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Makes differently written paths comparable by resolving links and dots: /opt/./bin and
// /opt/bin/../bin both become /opt/bin when these are plain directories. weakly_canonical also
// accepts a path whose last parts do not exist; if it fails, the dots are resolved in the text
// alone.
std::filesystem::path comparable(const std::filesystem::path& path) {
    std::error_code error;
    auto canonical = std::filesystem::weakly_canonical(path, error);
    return error ? path.lexically_normal() : canonical;
}

std::optional<std::filesystem::path> lookUpApplicationsDirectory() {
    if (const char* moved = std::getenv(CorrectAppPathChecker::applicationsDirectoryVariable); moved && *moved) {
        const std::filesystem::path path(moved);
        // A relative value is ignored, as its meaning would depend on the working directory; the
        // built-in directory is used instead.
        if (path.is_absolute()) return path;
    }
    return std::filesystem::path(ZELK_INSTALL_BIN_DIR);
}

std::optional<std::vector<std::uint8_t>> readProgram(const std::filesystem::path& path, std::error_code& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // Opening a stream need not set errno, so ENOENT stands in to keep the error from reading
        // as success.
        error = std::error_code(errno ? errno : ENOENT, std::generic_category());
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = std::make_error_code(std::errc::io_error);
        return std::nullopt;
    }
    return bytes;
}

/// Ends the modal session with abort when the prompt's window closes before an action did.
class CloseWatcher final : public QObject {
public:
    // Qt drops the filter when this object is destroyed, so the watcher has to live as long as the
    // modal loop.
    CloseWatcher(QWidget* window, std::function<void()> closed) : closed_(std::move(closed)) {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Close) closed_();
        // False lets the event through, so the window still closes as usual.
        return false;
    }

private:
    std::function<void()> closed_;
};

}  // namespace

std::filesystem::path runningBundlePath() {
    std::error_code error;
    // The link names the executable file itself, so the "bundle" here is a single file and its
    // parent is the directory that gets checked.
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

CorrectAppPathChecker::Ptr CorrectAppPathChecker::make(Environment environment) {
    return Ptr(new CorrectAppPathChecker(std::move(environment)));
}

// Fills in just what the caller left empty, so a caller can replace any one of these actions
// without supplying the rest.
CorrectAppPathChecker::CorrectAppPathChecker(Environment environment) : environment_(std::move(environment)) {
    if (environment_.bundlePath.empty()) environment_.bundlePath = runningBundlePath();
    if (environment_.applicationsDirectory) applicationsDirectory_ = environment_.applicationsDirectory;
    if (!environment_.launch) {
        environment_.launch = [](const std::filesystem::path& program) {
            return platform::DesktopServices::launchApplication(program);
        };
    }
    if (!environment_.exit) {
        environment_.exit = [](int status) {
            // At once: the moved copy runs its own launch; nothing of this one's ending matters.
            std::fflush(nullptr);
            // _Exit runs no static destructors or atexit handlers and need not flush stdio, which
            // is why the buffers are flushed first.
            std::_Exit(status);
        };
    }
    if (!environment_.reveal) {
        environment_.reveal = [](const std::filesystem::path& program) {
            // Kept for the process: the file manager's answer may come after the prompt is gone.
            static platform::DesktopServices desktop(applicationName);
            desktop.revealFile(program);
        };
    }
    if (!environment_.showAlert) {
        environment_.showAlert = [](const std::string& message) {
            QMessageBox alert(QMessageBox::Warning, qs(applicationName), qs(message), QMessageBox::Ok);
            alert.setWindowModality(Qt::ApplicationModal);
            alert.exec();
        };
    }
}

const std::optional<std::filesystem::path>& CorrectAppPathChecker::applicationsDirectoryURL() {
    // The outer optional tells whether the directory has been determined, the inner one whether
    // there is any. The lookup therefore happens once.
    if (!applicationsDirectory_) applicationsDirectory_ = lookUpApplicationsDirectory();
    return *applicationsDirectory_;
}

// Does no lookup of its own: unless the environment supplied a directory, the path is empty until
// applicationsDirectoryURL() has been called. The move methods call that first.
std::filesystem::path CorrectAppPathChecker::destinationURL() const {
    return applicationsDirectory_ && *applicationsDirectory_ ? **applicationsDirectory_ / installedName
                                                             : std::filesystem::path();
}

bool CorrectAppPathChecker::isInApplicationsFolder() {
    const auto& folder = applicationsDirectoryURL();
    if (!folder) return false;
    // Compares the containing directory and not the file name, so a renamed program in the right
    // place still passes.
    return comparable(bundleURL().parent_path()) == comparable(*folder);
}

bool CorrectAppPathChecker::isApplicationsFolderWritable() {
    const auto& folder = applicationsDirectoryURL();
    // Write access to the directory is what counts, because the move creates an entry there by
    // renaming, even when an older copy exists.
    return folder && ::access(folder->c_str(), W_OK) == 0;
}

std::shared_ptr<IncorrectPathWindow> CorrectAppPathChecker::makeMoveAppWindow() {
    auto* bottomView = fromNib<TwoButtonsInfoBottomView>();
    // The button actions hold the checker weakly, so a window that outlives it has buttons that do
    // nothing.
    const std::weak_ptr<CorrectAppPathChecker> weakSelf = weak_from_this();
    auto show = [weakSelf] {
        if (auto self = weakSelf.lock()) self->showLocation();
    };
    if (isApplicationsFolderWritable()) {
        bottomView->setMainButton(strings::incorrectAppPathMoveApp(), [weakSelf] {
            if (auto self = weakSelf.lock()) self->moveApp();
        });
        bottomView->setSecondaryButton(strings::incorrectAppPathShowLocation(), show);
    } else {
        // Without write access a move would fail, so showing the location becomes the one action
        // offered.
        bottomView->setMainButton(strings::incorrectAppPathShowLocation(), show);
    }

    auto content = std::make_shared<IncorrectPathInfoDTO>();
    content->screenTitle = makeInformationTitle(strings::incorrectAppPathTitle());
    content->screenText = AttributedString(qs(strings::incorrectAppPathExplanation()), informationBodyStyle());
    if (QImage image = imageNamed("applicationsFolderDialog"); !image.isNull()) content->screenImage = image;
    content->bottomView = bottomView;
    content->dismissed = [] {};
    return ChildWindow::make<IncorrectPathWindow>(new InformationForUserViewController(content));
}

void CorrectAppPathChecker::showLocation() {
    environment_.reveal(bundleURL());
    endModal(abortResponse);
}

void CorrectAppPathChecker::moveApp() {
    if (!tryToMoveApp()) {
        endModal(abortResponse);
        return;
    }
    // The response is recorded before the launch and the exit, so if a supplied exit function
    // returns, runModal() still ends with continueResponse.
    endModal(continueResponse);
    if (!applicationsDirectoryURL()) return;
    const auto moved = destinationURL();
    if (!environment_.launch(moved)) {
        applicationLogger()->error("Failed to start the moved app at " + moved.string());
    }
    environment_.exit(0);
}

bool CorrectAppPathChecker::tryToMoveApp() {
    if (!applicationsDirectoryURL()) return false;
    const auto destination = destinationURL();
    const auto source = bundleURL();
    applicationLogger()->info("Moving app from " + source.string() + " to " + destination.string());

    std::error_code error;
    // If both paths already lead to the same file, through a link for instance, there is nothing
    // to copy, and going on would end in removing the source.
    if (std::filesystem::equivalent(source, destination, error)) return true;
    // equivalent() may report an error, for example for a missing file, and it must not pass for
    // the reason of a later failure.
    error.clear();
    // The old copy is replaced in one rename, so it stays whole until the new one is complete.
    const auto bytes = readProgram(source, error);
    // The copy is made from bytes alone, so the execute permission has to be given explicitly:
    // 0755 lets all users read and run it and the owner write it.
    if (!bytes || !platform::writeFileAtomically(destination, *bytes, 0755, &error)) {
        const std::string reason = error ? error.message() : "cannot read " + source.string();
        applicationLogger()->error("Failed to move app to " + destination.string() + ": " + reason);
        environment_.showAlert(reason);
        return false;
    }
    // A leftover source is no failure, since the new copy is complete by now. Linux allows
    // removing the file of a running program; the process keeps using it until it ends.
    if (!std::filesystem::remove(source, error) && error) {
        applicationLogger()->warning("The app stays at " + source.string() + " as well: " + error.message());
    }
    return true;
}

void CorrectAppPathChecker::endModal(int response) {
    // The first response wins. After a move has recorded continueResponse, the close event of the
    // window also asks for an abort, which changes nothing.
    if (!response_) response_ = response;
    if (modalLoop_) modalLoop_->exit(*response_);
}

int CorrectAppPathChecker::runModal(const std::shared_ptr<IncorrectPathWindow>& window) {
    response_.reset();
    QEventLoop loop;
    modalLoop_ = &loop;
    CloseWatcher watcher(window.get(), [this] { endModal(abortResponse); });
    window->setWindowModality(Qt::ApplicationModal);
    window->present();
    // A response may already exist if the window was closed while being presented. Calling exit()
    // on a loop that has not started has no effect, so exec() would then wait for an event that
    // has already passed.
    if (!response_) loop.exec(QEventLoop::DialogExec);
    // Cleared before the window is closed, because closing it calls endModal() through the watcher
    // once more.
    modalLoop_ = nullptr;
    window->close();
    return response_.value_or(abortResponse);
}

int runMoveAppPromptIfNeeded(CorrectAppPathChecker::Environment environment) {
    const auto checker = CorrectAppPathChecker::make(std::move(environment));
    if (checker->isInApplicationsFolder()) return CorrectAppPathChecker::continueResponse;
    // The local shared pointer keeps the checker alive throughout the prompt, which the weakly
    // held button actions rely on.
    return checker->runModal(checker->makeMoveAppWindow());
}

void activateWindow(QWidget* window, const std::optional<Constants::Analytics::Event::Action>& usageAction,
                    const std::vector<AnalyticsTrackable::Ptr>& eventHandlers) {
    // The window may be null; the usage action is then still tracked.
    if (window) {
        window->show();
        window->raise();
        window->activateWindow();
    }
    if (!usageAction) return;
    track(eventHandlers, TrackingEvent::appUsage({*usageAction, std::nullopt, std::nullopt, std::nullopt}));
}

void activateWindow(QWidget* window, const std::optional<Constants::Analytics::Event::Action>& usageAction) {
    activateWindow(window, usageAction,
                   usageAction ? SharedServices::shared().analyticsTrackers().eventHandlers
                               : std::vector<AnalyticsTrackable::Ptr>{});
}

}  // namespace zelk::app
