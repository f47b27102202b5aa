#pragma once

#include <QLabel>
#include <QPushButton>
#include <QTextEdit>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ZelkAppCore/account/UserSession.h"
#include "ZelkVPN/base/AppIdentifiers.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/support/ZendeskService.h"
#include "ZelkVPN/uikit/ChildWindow.h"
#include "ZelkVPN/uikit/ZelkButton.h"

namespace zelk::app {

/// The contact form's window, titled.
class ContactUsWindow : public ChildWindow {
public:
    explicit ContactUsWindow(QWidget* content = nullptr) : ChildWindow(miniaturizableStyleMask, content) {
        showTitle();
    }
};

/// What the form's model asks of its coordinator.
class ContactUsInitialCoordinating {
public:
    virtual ~ContactUsInitialCoordinating() noexcept = default;
    virtual void showBlankMessageAlert() = 0;
    virtual void showAlreadySentAlert(const std::string& email) = 0;
    virtual void showFailureAlert() = 0;
    /// The no-network alert on the window's content.
    virtual void showNoNetworkAlert() = 0;
    virtual void showSuccessScreen() = 0;
    virtual void close() = 0;
};

/// What the confirmation's model asks of its coordinator.
class ContactUsSuccessCoordinating {
public:
    virtual ~ContactUsSuccessCoordinating() noexcept = default;
    virtual void close() = 0;
};

/// What the form asks of its model.
class ContactUsInitialInteracting {
public:
    virtual ~ContactUsInitialInteracting() noexcept = default;
    /// Sends the editor's text (none: the editor has none).
    virtual void send(const std::optional<std::string>& message) = 0;
    virtual void cancel() = 0;
};

/// What the confirmation asks of its model.
class ContactUsSuccessInteracting {
public:
    virtual ~ContactUsSuccessInteracting() noexcept = default;
    virtual void close() = 0;
};

/// The signed-in user's e-mail address, or the empty text.
std::string contactEmail(const core::UserSession::Ptr& userSession);

/// The form's model: its texts, the send button's state, and the send.
class ContactUsInitialViewModel final : public ContactUsInitialInteracting,
                                        public std::enable_shared_from_this<ContactUsInitialViewModel> {
public:
    using Ptr = std::shared_ptr<ContactUsInitialViewModel>;
    /// The shortest wait between two requests that went out.
    static constexpr std::chrono::seconds requestInterval{300};

    struct DTO {
        std::string screenTitle;
        std::string screenText;
        std::string secondScreenText;
        std::string cancelButtonTitle;
        std::string sendButtonTitle;
        std::string textFieldPlaceholder;
        static DTO make(const std::string& email);
    };

    /// The help desk and the network check; none: the real ones.
    ContactUsInitialViewModel(std::shared_ptr<ContactUsInitialCoordinating> coordinator,
                              core::UserSession::Ptr userSession, AppRuntimeDefaultsProviding::Ptr appRuntimeDefaults,
                              ZendeskServiceProviding::Ptr zendeskService = nullptr,
                              std::function<bool()> isConnectedToNetwork = nullptr);

    void send(const std::optional<std::string>& message) override;
    void cancel() override;

    Observable<DTO> dto;
    Observable<bool> isSendButtonEnabled{true};
    const std::shared_ptr<ContactUsInitialCoordinating> coordinator;
    const ZendeskServiceProviding::Ptr zendeskService;
    const std::function<bool()> isConnectedToNetwork;
    const AppRuntimeDefaultsProviding::Ptr appRuntimeDefaults;
    const std::string email;
};

/// The message editor: plain text, with a placeholder while it is empty.
class ContactUsFormTextField : public QTextEdit {
public:
    explicit ContactUsFormTextField(QWidget* parent = nullptr);
    /// Shown while the editor is empty; none: nothing.
    void setPlaceholder(const std::optional<std::string>& placeholder);
    const std::optional<std::string>& placeholder() const { return placeholder_; }

private:
    std::optional<std::string> placeholder_;
};

/// The form: title, two texts, the editor, Cancel and Send.
class ContactUsInitialViewController : public QWidget {
public:
    static constexpr const char* nibName = "ContactUsInitialViewController";
    explicit ContactUsInitialViewController(ContactUsInitialViewModel::Ptr viewModel);

    QLabel* screenTitle;
    QLabel* screenText;
    QLabel* secondScreenText;
    ZelkButton* sendButton;
    QPushButton* cancelButton;
    ContactUsFormTextField* textField;
    std::weak_ptr<ContactUsInitialInteracting> interactor;
    const ContactUsInitialViewModel::Ptr viewModel;

private:
    void apply(const ContactUsInitialViewModel::DTO& dto);
    void sendClicked();
};

/// The confirmation's model.
class ContactUsSuccessViewModel final : public ContactUsSuccessInteracting {
public:
    using Ptr = std::shared_ptr<ContactUsSuccessViewModel>;
    struct DTO {
        std::string screenTitle;
        std::string screenText;
        std::string screenDisclaimer;
        std::string closeButtonTitle;
        static DTO make(const std::string& email);
    };
    ContactUsSuccessViewModel(std::shared_ptr<ContactUsSuccessCoordinating> coordinator,
                              core::UserSession::Ptr userSession);
    void close() override;

    Observable<DTO> dto;
    const std::shared_ptr<ContactUsSuccessCoordinating> coordinator;
    const std::string email;
};

/// The confirmation: title, body, disclaimer and Close.
class ContactUsSuccessViewController : public QWidget {
public:
    static constexpr const char* nibName = "ContactUsSuccessViewController";
    explicit ContactUsSuccessViewController(ContactUsSuccessViewModel::Ptr viewModel);

    QLabel* successTitle;
    QLabel* successBody;
    QLabel* successDisclaimer;
    ZelkButton* closeButton;
    std::weak_ptr<ContactUsSuccessInteracting> interactor;
    const ContactUsSuccessViewModel::Ptr viewModel;

private:
    void apply(const ContactUsSuccessViewModel::DTO& dto);
};

/// Makes the contact form's window.
class ContactUsWindowFactoryProviding {
public:
    using Ptr = std::shared_ptr<ContactUsWindowFactoryProviding>;
    virtual ~ContactUsWindowFactoryProviding() noexcept = default;
    /// A new, empty contact window.
    virtual std::shared_ptr<ContactUsWindow> makeContactUsWindow() = 0;
};

/// Makes the contact form's screens over their models.
class ContactUsControllerFactoryProviding {
public:
    using Ptr = std::shared_ptr<ContactUsControllerFactoryProviding>;
    virtual ~ContactUsControllerFactoryProviding() noexcept = default;
    virtual ContactUsInitialViewController* makeContactUsInitialController(
        ContactUsInitialViewModel::Ptr viewModel) = 0;
    virtual ContactUsSuccessViewController* makeContactUsSuccessController(
        ContactUsSuccessViewModel::Ptr viewModel) = 0;
};

/// Opens the contact form, or brings the open one to the front with a fresh form.
/// The screens' models hold the coordinator, the coordinator its window: all go
/// when the window's content does.
class ContactUsCoordinator final : public ContactUsInitialCoordinating,
                                   public ContactUsSuccessCoordinating,
                                   public std::enable_shared_from_this<ContactUsCoordinator> {
public:
    using Ptr = std::shared_ptr<ContactUsCoordinator>;

    /// `userSession` none: the application's shared session.
    ContactUsCoordinator(ContactUsWindowFactoryProviding::Ptr windowFactory,
                         ContactUsControllerFactoryProviding::Ptr viewControllerFactory,
                         core::UserSession::Ptr userSession = nullptr);
    void start();
    /// The process's in-memory values that every form reads and writes.
    static const AppRuntimeDefaultsProviding::Ptr& appRuntimeDefaults();

    void showBlankMessageAlert() override;
    void showAlreadySentAlert(const std::string& email) override;
    void showFailureAlert() override;
    void showNoNetworkAlert() override;
    void showSuccessScreen() override;
    void close() override;

    const ContactUsWindowFactoryProviding::Ptr windowFactory;
    const ContactUsControllerFactoryProviding::Ptr viewControllerFactory;
    const std::shared_ptr<ContactUsWindow>& window() const { return window_; }

private:
    core::UserSession::Ptr userSession() const;
    void showCloseAlert(const std::string& title, const std::string& message);

    core::UserSession::Ptr userSession_;
    std::shared_ptr<ContactUsWindow> window_;
};

}  // namespace zelk::app
