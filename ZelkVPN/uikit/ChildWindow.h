#pragma once

#include <QEventLoop>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zelk::app {

class ChildWindow;

/// The child windows on screen, held strongly: the list the application delegate owns.
class ChildWindowRegistry {
public:
    using Ptr = std::shared_ptr<ChildWindowRegistry>;

    /// The application's list; none until the application sets one (then nothing is recorded).
    static Ptr current();
    static void setCurrent(Ptr registry);

    const std::vector<std::shared_ptr<ChildWindow>>& currentChildWindows() const { return windows_; }
    void append(const std::shared_ptr<ChildWindow>& window);
    void remove(const ChildWindow* window);

private:
    std::vector<std::shared_ptr<ChildWindow>> windows_;
};

/// Every window but the main window: one look, alive after closing, recorded
/// while on screen so that an opener brings an open one forward.
class ChildWindow : public QWidget, public std::enable_shared_from_this<ChildWindow> {
public:
    /// Style masks, as bits: titled 0x1, closable 0x2, miniaturizable 0x4,
    /// textured background 0x100, full-size content 0x8000.
    enum StyleMask : std::uint32_t {
        titled = 0x1,
        closable = 0x2,
        miniaturizable = 0x4,
        texturedBackground = 0x100,
        fullSizeContentView = 0x8000,
    };
    static constexpr std::uint32_t standardStyleMask = 0x8003;
    static constexpr std::uint32_t uncloseableStyleMask = 0x8001;
    static constexpr std::uint32_t miniaturizableStyleMask = 0x8007;

    /// The Qt window flags of a style mask.
    static Qt::WindowFlags windowFlags(std::uint32_t styleMask);

    /// A window of type `T`, deleted on the event loop once the last holder lets go.
    template <class T, class... Args>
    static std::shared_ptr<T> make(Args&&... args) {
        return std::shared_ptr<T>(new T(std::forward<Args>(args)...), [](T* window) { window->deleteLater(); });
    }

    explicit ChildWindow(std::uint32_t styleMask, QWidget* contentViewController = nullptr);

    std::uint32_t styleMask() const { return styleMask_; }
    bool alreadyShown() const { return alreadyShown_; }
    virtual bool isModal() const { return false; }

    /// The window's content; the window owns it until it closes.
    QWidget* contentViewController() const { return content_; }
    void setContentViewController(QWidget* content);

    /// First time: centres the window, records it, then runs it modally (returning
    /// when it closes) or shows it in front. Later: brings it to the front only.
    void present();
    /// Whether a modal session of this window runs.
    bool isRunningModal() const { return modalLoop_ != nullptr; }

protected:
    /// Any close (button, title bar, the application): drops the content, ends the
    /// modal session and leaves the registry.
    void closeEvent(QCloseEvent* event) override;

    /// Shows "ZelkVPN" as the title instead of none.
    void showTitle();
    /// Shows `title` as the window's title (title bar and taskbar entry).
    void showTitle(const std::string& title);

private:
    std::uint32_t styleMask_;
    bool alreadyShown_ = false;
    QPointer<QWidget> content_;
    QEventLoop* modalLoop_ = nullptr;
};

/// The first window in the registry that is a `T` (or derives from it), or none.
template <class T>
std::shared_ptr<T> existingChildWindow() {
    const auto registry = ChildWindowRegistry::current();
    if (!registry) return nullptr;
    for (const auto& window : registry->currentChildWindows()) {
        if (auto typed = std::dynamic_pointer_cast<T>(window)) return typed;
    }
    return nullptr;
}

/// The keychain explanation: application-modal until it closes.
class KeychainWindow : public ChildWindow {
public:
    explicit KeychainWindow(QWidget* content = nullptr) : ChildWindow(uncloseableStyleMask, content) {}
    bool isModal() const override { return true; }
};

/// The data-collection consent screen, titled as its screen.
class PrivacyDataWindow : public ChildWindow {
public:
    explicit PrivacyDataWindow(QWidget* content = nullptr);
};

/// The move-the-application screen, titled.
class AppMoveWindow : public ChildWindow {
public:
    explicit AppMoveWindow(QWidget* content = nullptr) : ChildWindow(uncloseableStyleMask, content) { showTitle(); }
};

/// The wrong-install-location notice.
class IncorrectPathWindow : public ChildWindow {
public:
    explicit IncorrectPathWindow(QWidget* content = nullptr) : ChildWindow(standardStyleMask, content) {}
};

/// The password-expired flow's window, titled.
class PasswordExpiredWindow : public ChildWindow {
public:
    explicit PasswordExpiredWindow(QWidget* content = nullptr) : ChildWindow(miniaturizableStyleMask, content) {
        showTitle();
    }
};

/// The log-in and sign-up prompt, titled as its prompt.
class ZelkAuthWindow : public ChildWindow {
public:
    explicit ZelkAuthWindow(QWidget* content = nullptr);
};

/// The rating dialog.
class RatingWindow : public ChildWindow {
public:
    explicit RatingWindow(QWidget* content = nullptr) : ChildWindow(standardStyleMask, content) {}
};

/// The Sentrel feature dialog.
class SentrelWindow : public ChildWindow {
public:
    explicit SentrelWindow(QWidget* content = nullptr) : ChildWindow(standardStyleMask, content) {}
};

/// The presets introduction, titled as its screen.
class PresetsIntroWindow : public ChildWindow {
public:
    explicit PresetsIntroWindow(QWidget* content = nullptr);
};

/// One notification's details.
class NotificationDetailsWindow : public ChildWindow {
public:
    explicit NotificationDetailsWindow(QWidget* content = nullptr) : ChildWindow(0x8103, content) {}
};

}  // namespace zelk::app
