#pragma once

#include <QWidget>

#include <memory>

#include "ZelkVPN/uikit/ChildWindow.h"

namespace zelk::app {

/// The contact form's window, titled.
class ContactUsWindow : public ChildWindow {
public:
    explicit ContactUsWindow(QWidget* content = nullptr) : ChildWindow(miniaturizableStyleMask, content) {
        showTitle();
    }
};

/// Makes the contact form's window.
class ContactUsWindowFactoryProviding {
public:
    using Ptr = std::shared_ptr<ContactUsWindowFactoryProviding>;
    virtual ~ContactUsWindowFactoryProviding() noexcept = default;
    /// A new, empty contact window.
    virtual std::shared_ptr<ContactUsWindow> makeContactUsWindow() = 0;
};

/// Makes the contact form's screens.
class ContactUsControllerFactoryProviding {
public:
    using Ptr = std::shared_ptr<ContactUsControllerFactoryProviding>;
    virtual ~ContactUsControllerFactoryProviding() noexcept = default;
    /// A new form, owned by whoever shows it.
    virtual QWidget* makeContactUsInitialController() = 0;
};

/// Opens the contact form, or brings the open one to the front with a fresh form.
class ContactUsCoordinator {
public:
    ContactUsCoordinator(ContactUsWindowFactoryProviding::Ptr windowFactory,
                         ContactUsControllerFactoryProviding::Ptr viewControllerFactory);
    void start();

    const ContactUsWindowFactoryProviding::Ptr windowFactory;
    const ContactUsControllerFactoryProviding::Ptr viewControllerFactory;
};

}  // namespace zelk::app
