/*
 * Draws one network row from a record and runs the record's action on a click. `setDto` stores the
 * record and copies its parts into the widgets, while the icon and the title button share one
 * handler that looks up the action at click time, so a reused row acts for its latest content.
 */
#include "ZelkVPN/preferences/PreferencesTrustedNetworkCellView.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QPixmap>

#include "ZelkVPN/uikit/ViewHelpers.h"
#include "ZelkVPN/uikit/ZelkButton.h"

namespace zelk::app {

PreferencesTrustedNetworkCellView::PreferencesTrustedNetworkCellView() {
    networkImageView = new QLabel(this);
    networkImageView->setObjectName("networkImageView");
    networkImageView->setFixedSize(imageSize, imageSize);
    textLabel = new ElidingLabel(this);
    textLabel->setObjectName("textLabel");
    textLabel->setFont(systemFont(14));
    actionButton = new QPushButton(this);
    actionButton->setObjectName("actionButton");
    actionButton->setFont(systemFont(14));
    actionButton->setFlat(true);
    installPointingHandCursor(actionButton);
    // A copy: the action may reconfigure this very row.
    const auto runAction = [this] {
        if (auto action = dto_.actionButtonAction) action();
    };
    QObject::connect(actionButton, &QPushButton::clicked, this, runAction);
    buttonImageView = new ClickableImageView(this);
    buttonImageView->setObjectName("buttonImageView");
    // 20 - 4 gives a 16 px square; the scaled contents below shrink the 20 px picture to fit it.
    buttonImageView->setFixedSize(imageSize - 4, imageSize - 4);
    buttonImageView->setScaledContents(true);
    buttonImageView->clickCallback = runAction;
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 0, 6, 0);
    row->setSpacing(8);
    row->addWidget(networkImageView);
    // The stretch gives the name all the spare width, which pushes the icon and the button to the
    // right edge.
    row->addWidget(textLabel, 1);
    row->addWidget(buttonImageView);
    row->addWidget(actionButton);
}

void PreferencesTrustedNetworkCellView::registerView() {
    ViewFactoryRegistry::shared().registerView(nibName, [] { return new PreferencesTrustedNetworkCellView; });
}

void PreferencesTrustedNetworkCellView::setDto(PreferencesTrustedNetworkCellDTO dto) {
    // The parameter is moved from here, so everything below has to read `dto_`.
    dto_ = std::move(dto);
    networkImageView->setPixmap(QPixmap::fromImage(dto_.networkImage));
    setPlainTitle(textLabel, dto_.text);
    // A style sheet, not a palette: the table polishes its rows again when it re-parents them.
    textLabel->setStyleSheet(QStringLiteral("color:%1;").arg(dto_.textColor.name(QColor::HexArgb)));
    // The icon decides, not the title: a record with an icon but an empty title keeps the button.
    actionButton->setHidden(dto_.actionButtonImage.isNull());
    actionButton->setText(QString::fromStdString(dto_.actionButtonTitle));
    actionButton->setStyleSheet(
        QStringLiteral("QPushButton{color:%1;text-align:center;}").arg(dto_.textColor.name(QColor::HexArgb)));
    // As wide as its title, whatever title the row had when the layout last measured it.
    actionButton->ensurePolished();
    // A title measuring 50 px gives a minimum of 62, an empty one 12.
    actionButton->setMinimumWidth(actionButton->fontMetrics().horizontalAdvance(actionButton->text()) + 12);
    buttonImageView->setPixmap(QPixmap::fromImage(dto_.actionButtonImage));
}

// The record is copied in, so the row does not depend on the table's item afterwards.
void PreferencesTrustedNetworkCellView::configure(const CellPresentable& item) {
    if (const auto* dto = dynamic_cast<const PreferencesTrustedNetworkCellDTO*>(&item)) setDto(*dto);
}

}  // namespace zelk::app
