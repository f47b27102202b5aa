#pragma once

#include <QObject>

#include <functional>

#include "platform/dispatch/DispatchQueue.h"

class QWidget;

namespace zelk::app {

/// Tells when the user has finished resizing a window. X11 reports no end of a live
/// resize: a resize followed by `quietPeriod` (on the dispatch clock) without another
/// counts as one finished resize. Main thread only; lives as a child of the window.
class WindowLiveResizeObserver final : public QObject {
public:
    static constexpr auto quietPeriod = std::chrono::milliseconds(500);

    /// Watches `window` until it is destroyed; `didEndLiveResize` runs once per resize.
    static WindowLiveResizeObserver* install(QWidget& window, std::function<void()> didEndLiveResize);
    ~WindowLiveResizeObserver() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    WindowLiveResizeObserver(QWidget& window, std::function<void()> didEndLiveResize);

    std::function<void()> didEndLiveResize_;
    platform::DispatchWorkItem::Ptr pending_;
};

}  // namespace zelk::app
