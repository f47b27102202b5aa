#include "ZelkVPN/sidebar/SidebarController.h"

#include <QHBoxLayout>

#include "ZelkVPN/sidebar/SidebarChrome.h"
#include "ZelkVPN/uikit/Palette.h"

namespace zelk::app {

SidebarController::SidebarController(std::shared_ptr<SidebarDataProvider> dataProvider, bool isBottomViewHidden,
                                     QWidget* parent)
    : QWidget(parent), dataProvider_(std::move(dataProvider)) {
    setObjectName("sidebar");
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, AppColor::sidebarBackground());
    setPalette(palette);

    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(10, 10, 10, 0);
    searchField_ = new SidebarSearchField(this);
    layout_->addWidget(searchField_);
    layout_->addStretch(1);

    auto* bottomBar = new QWidget(this);
    bottomBar->setObjectName("sidebarBottomView");
    auto* bottomLayout = new QHBoxLayout(bottomBar);
    bottomLayout->setContentsMargins(0, 6, 0, 6);
    preferencesButton_ = new SidebarPreferencesButton(bottomBar);
    bottomLayout->addWidget(preferencesButton_);
    bottomLayout->addStretch(1);
    layout_->addWidget(bottomBar);
    bottomBar->setVisible(!isBottomViewHidden);
    QObject::connect(preferencesButton_, &QPushButton::clicked, this, [this] {
        if (preferencesButtonAction) preferencesButtonAction(preferencesButton_);
    });
}

void SidebarController::setTopViewConstraint(int constant) {
    QMargins margins = layout_->contentsMargins();
    margins.setTop(constant);
    layout_->setContentsMargins(margins);
}

int SidebarController::topViewConstraint() const { return layout_->contentsMargins().top(); }

void focusWithCursorAtEnd(QLineEdit* field) {
    if (!field || !field->window()) return;
    field->window()->activateWindow();
    field->setFocus(Qt::OtherFocusReason);
    field->setCursorPosition(static_cast<int>(field->text().size()));
}

}  // namespace zelk::app
