#pragma once

#include <QMainWindow>

#include <chrono>
#include <functional>

#include "ZelkVPN/base/ActivationPolicy.h"
#include "ZelkVPN/mainwindow/toolbar/ZelkToolbarFactory.h"

namespace zelk::app {

/// The main window.
class AppWindow final : public QMainWindow {
public:
    static constexpr int minimumWidth = 870;
    static constexpr int minimumHeight = 400;

    /// `flags` are added to those of a normal window; `toolbarFactory` none: a toolbar without items.
    explicit AppWindow(Qt::WindowFlags flags = {}, ZelkToolbarProviding::Ptr toolbarFactory = nullptr);

    /// Sets the window up, gives it its toolbar and `contentViewController` as
    /// its content (the window takes it), then shows it centred in front unless
    /// "appIcon" says menu bar only, which keeps it hidden. Called once.
    void configure(QWidget* contentViewController);

    /// The look of the window's toolbar (objectName "mainToolbar"): a white title area with a
    /// faint separator line under it. Set on the toolbar before its items, not on the window:
    /// a style sheet on the window would restyle every widget of its content.
    static QString toolbarStyleSheet();

    const ZelkToolbarProviding::Ptr& toolbarFactory() const { return toolbarFactory_; }
    /// Centres the window on its screen, shows it and brings it to the front.
    void present();
    /// Runs `work` on the main thread once the window has drawn its first frame: when
    /// it is first exposed, right after that drawing. A hidden window has no frame to
    /// wait for, and a shown one that stays covered is not waited for longer than
    /// `bound`. Nothing runs once the window is gone.
    void afterFirstFrame(std::function<void()> work, std::chrono::milliseconds bound = std::chrono::milliseconds(500));

private:
    void setUpWindow();

    ZelkToolbarProviding::Ptr toolbarFactory_;
};

}  // namespace zelk::app
