#pragma once

#include "ZelkVPN/uikit/ChildWindow.h"

namespace zelk::app {

/// The contact form's window, titled.
class ContactUsWindow : public ChildWindow {
public:
    explicit ContactUsWindow(QWidget* content = nullptr) : ChildWindow(miniaturizableStyleMask, content) {
        showTitle();
    }
};

/// Opens the contact form, or brings the open one to the front.
class ContactUsCoordinator {
public:
    void start();
};

}  // namespace zelk::app
