#pragma once

#include <QApplication>

namespace zelk::app {

class AppDelegate;

/// The application object. Closing windows never quits it; a quit request
/// from the system goes to the delegate, which decides.
class ZelkApplication final : public QApplication {
public:
    ZelkApplication(int& argc, char** argv);

    /// Receives activation changes and quit requests; set once, before the event loop runs.
    void setDelegate(AppDelegate* delegate);
    AppDelegate* delegate() const { return delegate_; }

protected:
    bool event(QEvent* event) override;

private:
    AppDelegate* delegate_ = nullptr;
};

}  // namespace zelk::app
