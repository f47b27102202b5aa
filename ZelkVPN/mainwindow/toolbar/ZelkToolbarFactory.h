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

class SharedServices;

/// The main window's `ZelkToolbar` over the application's services.
class ZelkToolbarFactory final : public ZelkToolbarProviding {
public:
    /// Over the process's shared services.
    ZelkToolbarFactory();
    explicit ZelkToolbarFactory(SharedServices& shared) : shared_(shared) {}

    QToolBar* makeToolbar(QMainWindow* parentWindow) override;

private:
    SharedServices& shared_;
};

}  // namespace zelk::app
