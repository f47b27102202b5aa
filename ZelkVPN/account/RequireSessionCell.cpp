/*
 * Draws the table row that offers log-in and sign-up. registerView() gives the view registry a
 * factory under the cell's name, the constructor lays out the labels and buttons once, and
 * configure() fills them from a record and may run again with another one.
 */
#include "ZelkVPN/account/RequireSessionCell.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include <mutex>

#include "ZelkVPN/uikit/Palette.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

void RequireSessionCell::registerView() {
    // The flag lets registerView() be called repeatedly, from more than one thread too, while the
    // factory is registered once.
    static std::once_flag once;
    std::call_once(once,
                   [] { ViewFactoryRegistry::shared().registerView(nibName, [] { return new RequireSessionCell; }); });
}

RequireSessionCell::RequireSessionCell() {
    setObjectName("requireSessionCell");
    titleLabel = new QLabel(this);
    // Plain text keeps Qt from interpreting markup: a title with "<b>" is shown as typed.
    titleLabel->setTextFormat(Qt::PlainText);
    titleLabel->setFont(systemFont(14, QFont::Bold));
    subtitleLabel = new QLabel(this);
    subtitleLabel->setTextFormat(Qt::PlainText);
    subtitleLabel->setFont(systemFont(12));
    subtitleLabel->setWordWrap(true);
    loginButton = new ZelkButton(ZelkButtonConfiguration::defaultConfiguration(), this);
    loginButton->setObjectName("loginButton");
    signupButton = new ZelkButton(ZelkButtonConfiguration::defaultConfiguration(), this);
    signupButton->setObjectName("signupButton");

    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    // This stretch and the one below the labels keep the pair centred vertically.
    texts->addStretch(1);
    texts->addWidget(titleLabel);
    texts->addWidget(subtitleLabel);
    texts->addStretch(1);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 8, 0, 8);
    layout->setSpacing(12);
    layout->addLayout(texts, 1);
    layout->addWidget(loginButton, 0, Qt::AlignVCenter);
    layout->addWidget(signupButton, 0, Qt::AlignVCenter);
}

void RequireSessionCell::configure(const CellPresentable& item) {
    const auto* dto = dynamic_cast<const RequireSessionCellDTO*>(&item);
    if (!dto) return;
    titleLabel->setText(QString::fromStdString(dto->title));
    subtitleLabel->setText(QString::fromStdString(dto->subtitle));
    loginButton->applyPlainTitleStyle(dto->loginButtonTitle);
    signupButton->setConfiguration(ZelkButtonConfiguration::title(dto->signupButtonTitle));
    // The record is copied because `item` is only a reference and may be gone when the button is
    // pressed. An unset callback makes the press do nothing.
    loginButton->clickAction = [item = *dto] {
        if (item.onLoginButtonAction) item.onLoginButtonAction();
    };
    signupButton->clickAction = [item = *dto] {
        if (item.onSignupButtonAction) item.onSignupButtonAction();
    };
    loginButton->setEnabled(dto->isEnabled);
    signupButton->setEnabled(dto->isEnabled);
}

}  // namespace zelk::app
