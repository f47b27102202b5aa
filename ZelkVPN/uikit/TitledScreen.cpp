/*
 * Builds a white screen with a bold title as the first item of a vertical column, to which callers
 * add their own views. The title and the column belong to the screen, so Qt deletes them with it.
 */
#include "ZelkVPN/uikit/TitledScreen.h"

#include "ZelkVPN/uikit/Palette.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

TitledScreen::TitledScreen(const char* objectName, const std::string& title, QWidget* parent) : QWidget(parent) {
    setObjectName(QString::fromUtf8(objectName));
    setBackgroundColor(this, Qt::white);
    screenTitle = new QLabel(QString::fromStdString(title), this);
    screenTitle->setObjectName("screenTitle");
    screenTitle->setFont(systemFont(20, QFont::Bold));
    QPalette text = screenTitle->palette();
    text.setColor(QPalette::WindowText, AppColor::infoText());
    screenTitle->setPalette(text);
    column = new QVBoxLayout(this);
    column->setContentsMargins(32, 32, 32, 28);
    column->setSpacing(16);
    column->addWidget(screenTitle);
    setMinimumSize(420, 200);
}

}  // namespace zelk::app
