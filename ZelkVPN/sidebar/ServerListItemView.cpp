/*
 * Lays out and drives one reusable row of a server list: an icon, a title, a status bubble and a
 * star. configure fills it from a list item and stores that item's actions; a mouse release on the
 * row then runs the connect action, and the star button runs its own. Hovering only switches a
 * flag and the cursor, and paintEvent turns the flag into a background.
 */
#include "ZelkVPN/sidebar/ServerListItemView.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "ZelkVPN/uikit/Palette.h"
#include "ZelkVPN/uikit/SmallViews.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

// title is created as a child of connectButton, so connectButton must be declared before it in the
// class.
ServerListItemView::ServerListItemView()
    : imageView(new QLabel(this)),
      connectButton(new QWidget(this)),
      favouriteButton(new ImageButton(this)),
      title(new ElidingLabel(connectButton)),
      connectionStatusBubble(new StatusBubble(this)) {
    setObjectName(nibName);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 0, 8, 0);
    row->setSpacing(8);
    row->addWidget(imageView);
    // The stretch factor gives the connect area the width the other parts leave over, which pushes
    // the bubble and the star to the right.
    row->addWidget(connectButton, 1);
    row->addWidget(connectionStatusBubble);
    row->addWidget(favouriteButton);
    auto* connectArea = new QHBoxLayout(connectButton);
    connectArea->setContentsMargins(0, 0, 0, 0);
    connectArea->addWidget(title);
    // The connect area is the row itself: its clicks are the row's.
    connectButton->setAttribute(Qt::WA_TransparentForMouseEvents);
    imageView->setFixedSize(16, 16);
    // Clicks on the icon fall through to the row as well. The star button stays opaque to the
    // mouse, so clicking it does not connect.
    imageView->setAttribute(Qt::WA_TransparentForMouseEvents);
    favouriteButton->setFixedSize(16, 16);
    title->setFont(systemFont(12, QFont::Medium));
    QObject::connect(favouriteButton, &QAbstractButton::clicked, this, [this] { favouriteButtonClicked(); });
    // Comes last because it uses the title and the star button set up above.
    setNormalAppearance();
}

void ServerListItemView::refreshStar() {
    favouriteButton->setImage(imageNamed(isFavourite ? "favouriteOn" : "favouriteOff", QSize(16, 16)));
}

void ServerListItemView::setHighlightedAppearance() {
    highlighted_ = true;
    refreshStar();
    setCursor(Qt::PointingHandCursor);
    // Only requests a repaint; the background itself is drawn in paintEvent from highlighted_.
    update();
}

void ServerListItemView::setNormalAppearance() {
    highlighted_ = false;
    setTextColor(title, AppColor::serverRowText());
    refreshStar();
    setCursor(Qt::ArrowCursor);
    update();
}

void ServerListItemView::showFavourite(bool shown) {
    favouriteButton->setVisible(shown);
    refreshStar();
}

void ServerListItemView::favouriteButtonClicked() {
    if (favouriteButtonAction) favouriteButtonAction();
    // The view flips its own copy of the flag, so the star changes at once without the item being
    // read again; the next configure overwrites it.
    isFavourite = !isFavourite;
    refreshStar();
}

void ServerListItemView::prepareForReuse() {
    TableCellView::prepareForReuse();
    // A row reused while the pointer was over it may have had no leave event, and would otherwise
    // keep the hover look for its next item.
    setNormalAppearance();
}

void ServerListItemView::enterEvent(QEnterEvent* event) {
    TableCellView::enterEvent(event);
    setHighlightedAppearance();
}

void ServerListItemView::leaveEvent(QEvent* event) {
    TableCellView::leaveEvent(event);
    setNormalAppearance();
}

// A press alone neither selects the row nor connects: the release does.
void ServerListItemView::mousePressEvent(QMouseEvent* event) { event->accept(); }

void ServerListItemView::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    // Qt sends the release to the widget that took the press, even when the pointer has left it.
    // The bounds test lets the user drag off the row to cancel.
    if (rect().contains(event->position().toPoint()) && connectButtonAction) connectButtonAction();
}

void ServerListItemView::configure(const ListItemPresentable& item) {
    setPlainTitle(title, item.title());
    // Shared by both kinds of item. A null image sets an empty pixmap, so a reused row does not
    // keep the icon of its former item.
    const auto fill = [this](const std::shared_ptr<const HighlightableImage>& image, std::function<void()> action) {
        connectButtonAction = std::move(action);
        highlightableImage = image;
        imageView->setPixmap(image ? QPixmap::fromImage(image->image()) : QPixmap());
    };
    if (const auto* server = dynamic_cast<const ServerListItem*>(&item)) {
        fill(server->connectButtonImage(), server->connectButtonAction());
        favouriteButtonAction = server->favoriteButtonAction();
        // Set before showFavourite, which redraws the star from this flag.
        isFavourite = server->isFavoriteServer();
        showFavourite(true);
    } else if (const auto* place = dynamic_cast<const RegionCountryListItem*>(&item)) {
        fill(place->connectButtonImage(), place->connectButtonAction());
        showFavourite(false);
    } else {
        // Another item type is a programming error: the row would not know its image or its
        // actions.
        fatalError("unrecognized ListItemPresentable type");
    }
}

void ServerListItemView::paintEvent(QPaintEvent*) {
    // Without the hover the row paints nothing of its own; its child widgets are drawn on top of
    // the background either way.
    if (!highlighted_) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath background;
    background.addRoundedRect(QRectF(rect()), 4, 4);
    painter.fillPath(background, AppColor::serverRowHover());
}

}  // namespace zelk::app
