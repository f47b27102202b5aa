#pragma once

#include <memory>

class QMainWindow;
class QToolBar;

namespace zelk::app {

/// Makes the toolbar of a window.
class ZelkToolbarProviding {
public:
    using Ptr = std::shared_ptr<ZelkToolbarProviding>;
    virtual ~ZelkToolbarProviding() noexcept = default;

    /// A toolbar for `parentWindow`, owned by it.
    virtual QToolBar* makeToolbar(QMainWindow* parentWindow) = 0;
};

/// The main window's toolbar; its items come with the main window's screens.
class ZelkToolbarFactory final : public ZelkToolbarProviding {
public:
    QToolBar* makeToolbar(QMainWindow* parentWindow) override;
};

}  // namespace zelk::app
