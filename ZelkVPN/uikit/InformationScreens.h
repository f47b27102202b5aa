#pragma once

#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ZelkVPN/uikit/AttributedString.h"
#include "ZelkVPN/uikit/ZelkButton.h"

namespace zelk::app {

class AttributedLabel;

/// The address of the service's privacy policy.
extern const char* const privacyPolicyAddress;
/// The support article that explains the keyring prompt.
extern const char* const keychainSupportArticleAddress;

/// The content of an information screen. The bottom view is a widget that is also
/// `InformationForUserInteractable`; the screen takes it over when it shows.
struct InformationForUserDataProviding {
    virtual ~InformationForUserDataProviding() noexcept = default;
    AttributedString screenTitle;
    AttributedString screenText;
    std::optional<QImage> screenImage;
    QPointer<QWidget> bottomView;
    /// Run when the screen's window closes, however it is closed.
    std::function<void()> dismissed;
};

/// Title style of the information screens: 30 px bold, line height 30, info text colour.
AttributedString makeInformationTitle(const std::string& text);
/// Body style: 13 px regular, info text colour, left aligned.
TextAttributes informationBodyStyle();

/// Why the desktop will ask for keyring access.
struct KeychainInfoDTO : InformationForUserDataProviding {
    static AttributedString makeScreenText();
};

/// The application has moved to a new listing.
struct MoveAppDTO : InformationForUserDataProviding {
    static AttributedString makeScreenText();
};

/// The data-collection consent.
struct PrivacyConsentDTO : InformationForUserDataProviding {
    AttributedString firstCheckboxText;
    AttributedString secondCheckboxText;
    AttributedString thirdCheckboxText;
    AttributedString bottomText;
    static AttributedString makeThirdCheckboxText();
    static AttributedString makeBottomText();
};

/// The keychain screen, its "gotIt" button running `closeAction` as `dismissed`.
std::shared_ptr<KeychainInfoDTO> makeKeychainInfoDTO(std::function<void()> closeAction);
/// The consent screen over `bottomView` (made with "agree" and "agreeToRequired" when none).
std::shared_ptr<PrivacyConsentDTO> makePrivacyConsentContent(QWidget* bottomView);
/// The move screen; its confirm button runs `buttonAction` then closes the window.
std::shared_ptr<MoveAppDTO> makeMoveAppDTO(std::function<void()> buttonAction);

/// Lays out an information screen: title, text and bottom view on the left, the picture on the right.
class InformationForUserViewController : public QWidget {
public:
    static constexpr const char* nibName = "InformationForUserViewController";
    explicit InformationForUserViewController(
        std::shared_ptr<InformationForUserDataProviding> presentationDataProvider);

    AttributedLabel* screenTitle;
    AttributedLabel* screenText;
    QLabel* screenImage;
    QWidget* textContainer;

private:
    std::shared_ptr<InformationForUserDataProviding> presentationDataProvider_;
};

/// The consent screen: the common shape plus three checkbox rows and a bottom text.
class PrivacyInfoViewController : public QWidget {
public:
    static constexpr const char* nibName = "PrivacyInfoViewController";
    explicit PrivacyInfoViewController(std::shared_ptr<PrivacyConsentDTO> presentationDataProvider);

    AttributedLabel* screenTitle;
    AttributedLabel* screenText;
    AttributedLabel* firstCheckboxText;
    AttributedLabel* secondCheckboxText;
    AttributedLabel* thirdCheckboxText;
    AttributedLabel* bottomText;
    QCheckBox* thirdCheckbox;
    QLabel* screenImage;
    QWidget* textContainer;
    static constexpr int checkboxHeightPadding = 8;

private:
    std::shared_ptr<PrivacyConsentDTO> presentationDataProvider_;
};

/// Closes the window that shows `view`, when it is in one.
void closeWindowOf(QWidget* view);

/// The keychain screen's bottom: a "gotIt" button that runs the close action and a help text.
class KeychainInfoScreenBottomView : public QWidget, public InformationForUserInteractable {
public:
    static constexpr const char* nibName = "KeychainInfoScreenBottomView";
    KeychainInfoScreenBottomView();
    void setCloseAction(std::function<void()> closeAction) override;
    InformationForUserButton* button;
    AttributedLabel* keychainHelpTextView;
};

/// A primary button and a blue text button.
class TwoButtonsInfoBottomView : public QWidget, public InformationForUserInteractable {
public:
    static constexpr const char* nibName = "TwoButtonsInfoBottomView";
    TwoButtonsInfoBottomView();
    void setMainButton(const std::string& title, std::function<void()> action);
    void setSecondaryButton(const std::string& title, std::function<void()> action);
    void setCloseAction(std::function<void()>) override {}
    ZelkButton* mainButton;
    InformationForUserButton* secondaryButton;
    QLabel* bottomTextLabel;
};

/// One primary button.
class OneButtonInfoBottomView : public QWidget, public InformationForUserInteractable {
public:
    static constexpr const char* nibName = "OneButtonInfoBottomView";
    OneButtonInfoBottomView();
    void configure(const std::string& title, std::function<void()> action);
    void setCloseAction(std::function<void()>) override {}
    ZelkButton* button;
};

/// The move screen's bottom: download now (runs `buttonAction`) and not now; both close the window.
class MoveAppBottomView : public QWidget, public InformationForUserInteractable {
public:
    static constexpr const char* nibName = "MoveAppBottomView";
    MoveAppBottomView();
    void setCloseAction(std::function<void()>) override {}
    ZelkButton* confirmButton;
    ZelkButton* dismissButton;
    std::function<void()> buttonAction;
};

/// The consent screen's bottom: each button runs its action and then closes the window.
class PrivacyInfoBottomView : public QWidget, public InformationForUserInteractable {
public:
    static constexpr const char* nibName = "PrivacyInfoBottomView";
    PrivacyInfoBottomView();
    void configureMainButton(const std::string& title, std::function<void()> action);
    void configureSecondaryButton(const std::string& title, std::function<void()> action);
    void setCloseAction(std::function<void()>) override {}
    ZelkButton* mainButton;
    InformationForUserButton* secondaryButton;
};

/// The main window's bar that offers to move the application.
class MoveAppMainBottomView : public QWidget {
public:
    static constexpr const char* nibName = "MoveAppMainBottomView";
    MoveAppMainBottomView();
    ZelkButton* moveNowButton;
    QLabel* movePromptLabel;
    static constexpr double moveNowButtonHight = 25;
    static constexpr double movenowButtonWidth = 94;
    static constexpr double buttonPadding = 8;
    std::function<void()> buttonAction;

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace zelk::app
