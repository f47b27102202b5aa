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
    /// The running application's delegate; none before it is set or outside the application.
    static AppDelegate* appDelegate();

protected:
    bool event(QEvent* event) override;

private:
    AppDelegate* delegate_ = nullptr;
};

}  // namespace zelk::app
