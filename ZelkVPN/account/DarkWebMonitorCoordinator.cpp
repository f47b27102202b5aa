/*
 * Builds the dark-web monitor's screen, a title at the top left of an otherwise empty column, and
 * hands it out through a coordinator.
 */
#include "ZelkVPN/account/DarkWebMonitorCoordinator.h"

#include <QVBoxLayout>

#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/uikit/Palette.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

DarkWebMonitorViewController::DarkWebMonitorViewController(QWidget* parent) : QWidget(parent) {
    setObjectName("darkWebMonitorViewController");
    titleLabel = new QLabel(QString::fromStdString(strings::settingsTabDarkWebMonitor()), this);
    titleLabel->setObjectName("darkWebMonitorTitle");
    titleLabel->setTextFormat(Qt::PlainText);
    titleLabel->setFont(systemFont(20, QFont::Medium));
    setTextColor(titleLabel, ThemeColor::monitorTitleText());
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(32, 32, 32, 32);
    column->addWidget(titleLabel, 0, Qt::AlignLeft | Qt::AlignTop);
    // Takes up the remaining height, which keeps the title at the top.
    column->addStretch(1);
}

QWidget* DarkWebMonitorCoordinator::start() {
    // Without a factory the coordinator makes the standard screen itself, with no parent.
    QWidget* made = viewControllersFactory_ ? viewControllersFactory_->makeDarkWebMonitorViewController()
                                            : new DarkWebMonitorViewController;
    // A QPointer, so it turns null by itself when the screen is deleted.
    viewController = made;
    return made;
}

}  // namespace zelk::app
