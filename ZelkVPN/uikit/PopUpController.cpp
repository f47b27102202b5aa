/*
 * Builds a pop-up's content in one pass: the constructor creates the labels and button, stacks
 * them in a column, fills in the texts and reports the screen view. A click runs the caller's
 * action and then closes the surrounding window. Showing the widget fixes that window's size.
 */
#include "ZelkVPN/uikit/PopUpController.h"

#include <QVBoxLayout>

#include "ZelkVPN/uikit/InformationScreens.h"
#include "ZelkVPN/uikit/Palette.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

PopUpController::PopUpController(std::string titleText_, std::string descriptionText_, std::string buttonTitle_,
                                 std::string screenName_, std::function<void()> onButtonTap_,
                                 const ScreenViewTracker& trackScreenView)
    : titleText(std::move(titleText_)),
      descriptionText(std::move(descriptionText_)),
      buttonTitle(std::move(buttonTitle_)),
      screenName(std::move(screenName_)),
      onButtonTap(std::move(onButtonTap_)) {
    setObjectName(QString::fromUtf8(nibName));
    setBackgroundColor(this, Qt::white);
    screenTitle = new QLabel(this);
    screenTitle->setFont(systemFont(20, QFont::Bold));
    screenText = new QLabel(this);
    screenText->setFont(systemFont(13));
    screenText->setWordWrap(true);
    for (auto* label : {screenTitle, screenText}) {
        QPalette text = label->palette();
        text.setColor(QPalette::WindowText, AppColor::infoText());
        label->setPalette(text);
        label->setAlignment(Qt::AlignHCenter);
    }
    button = new ZelkButton(ZelkButtonConfiguration::defaultConfiguration(), this);
    // onButtonTap is read at click time, so a callback assigned after construction is used; when
    // it is empty the click just closes the window.
    button->clickAction = [this] {
        if (onButtonTap) onButtonTap();
        closeWindowOf(this);
    };
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(32, 32, 32, 28);
    column->setSpacing(16);
    column->addWidget(screenTitle);
    column->addWidget(screenText);
    column->addWidget(button, 0, Qt::AlignHCenter);
    // With side margins of 32 each, this leaves 360 - 64 = 296 pixels for the wrapped text.
    setFixedWidth(360);
    // Needs the labels and button to exist already. During construction the virtual call runs this
    // class's version, even when a subclass overrides it.
    configureTexts();
    // The view has loaded: its one screen view.
    if (trackScreenView) trackScreenView(screenName);
}

void PopUpController::configureTexts() {
    screenTitle->setText(QString::fromStdString(titleText));
    screenText->setText(QString::fromStdString(descriptionText));
    button->setConfiguration(ZelkButtonConfiguration::title(buttonTitle));
}

void PopUpController::showEvent(QShowEvent* event) {
    // When the pop-up is its own window, nothing more is fixed here than the width set in the
    // constructor.
    QWidget::showEvent(event);
    // The window cannot be resized once the pop-up shows.
    if (window() != this) window()->setFixedSize(window()->sizeHint());
}

}  // namespace zelk::app
