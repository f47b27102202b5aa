/*
 * Draws and drives the sidebar's rows: custom-painted buttons and backgrounds, and two row views
 * built from them. A registered factory makes a view by name, `configure` fills it from an item,
 * pointer and table events switch it between its normal and highlighted looks, and
 * `prepareForReuse` takes the highlight away before the next item. Clicks run the function members
 * that `configure` copied, so the signals are connected once, in the constructors. Both row views
 * must keep their item area as their first child widget, because `applyStyle` finds it by that
 * position.
 */
#include "ZelkVPN/sidebar/SidebarRowViews.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <mutex>

#include "ZelkVPN/sidebar/PresetRowViews.h"
#include "ZelkVPN/sidebar/ServerListItemView.h"
#include "ZelkVPN/sidebar/SidebarChrome.h"
#include "ZelkVPN/uikit/Palette.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

void registerSidebarViews() {
    static std::once_flag once;
    // Later calls return without registering again, and a concurrent first call waits until the
    // registration is done.
    std::call_once(once, [] {
        auto& registry = ViewFactoryRegistry::shared();
        registry.registerView(SidebarHeaderItemView::nibName, [] { return new SidebarHeaderItemView; });
        registry.registerView(SidebarItemView::nibName, [] { return new SidebarItemView; });
        registry.registerView(SidebarRecentItemView::nibName, [] { return new SidebarRecentItemView; });
        registry.registerView(SidebarPresetItemView::nibName, [] { return new SidebarPresetItemView; });
        registry.registerView(SidebarPresetShortcutView::nibName, [] { return new SidebarPresetShortcutView; });
        registry.registerView(SidebarItemRow::nibName, [] { return new SidebarItemRow; });
        registry.registerView(ServerListItemView::nibName, [] { return new ServerListItemView; });
    });
}

QRect frameInWindow(const QWidget* view) { return {view->mapTo(view->window(), QPoint(0, 0)), view->size()}; }

// ---- buttons

SidebarButtonCell::SidebarButtonCell(QWidget* parent)
    : QAbstractButton(parent), titleFont_(systemFont(12, QFont::Medium)), titleColor_(AppColor::serverRowText()) {
    // A click on a row's button leaves the keyboard focus where it was.
    setFocusPolicy(Qt::NoFocus);
    // A button's own policy never shrinks below its title; a row's title elides instead.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// The title gets the width right of the icon, moved up by one point: bounds of 200 by 24 give x
// 32, y -1, width 168, height 24. `bounds` is expected to start at the origin, as `rect()` does.
QRect SidebarButtonCell::titleRect(const QRect& bounds) const {
    const int x = static_cast<int>(buttonTextPosition);
    return {x, -1, bounds.width() - x, bounds.height()};
}

QRect SidebarButtonCell::imageRect(const QRect& bounds) const {
    // For a height of 24 the middle is 12 and the icon's top 12 - 8 = 4; for an odd height such as
    // 25 the 4.5 is cut to 4.
    const double midY = bounds.top() + bounds.height() / 2.0;
    return {9, static_cast<int>(midY - imageSideLength / 2.0), imageSideLength, imageSideLength};
}

QSize SidebarButtonCell::sizeHint() const {
    // A title 60 points wide asks for 32 + 60 = 92. The vertical policy is fixed, so the 24 is the
    // height a layout gives the button.
    return {static_cast<int>(buttonTextPosition) + QFontMetrics(titleFont_).horizontalAdvance(title_), 24};
}

QSize SidebarButtonCell::minimumSizeHint() const { return {static_cast<int>(buttonTextPosition), 24}; }

void SidebarButtonCell::setTitle(const std::string& title) {
    QString plain = plainText(title);
    // Compared after the conversion to plain text, so an unchanged title keeps its elided copy and
    // causes no repaint.
    if (plain == title_) return;
    title_ = std::move(plain);
    elidedWidth_ = -1;
    // No new size hint: rows give the button their width and the title elides in it.
    update();
}

void SidebarButtonCell::setImage(QImage image) {
    image_ = std::move(image);
    update();
}

void SidebarButtonCell::setTitleStyle(const QFont& font, const QColor& color) {
    if (font == titleFont_ && color == titleColor_) return;
    titleFont_ = font;
    titleColor_ = color;
    // The same width holds a different amount of text in another font, so the elided title must be
    // made anew. `paintEvent` does that when it finds a width other than its own.
    elidedWidth_ = -1;
    update();
}

void SidebarButtonCell::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (!image_.isNull()) painter.drawImage(QRectF(imageRect(rect())), image_);
    const QRect titleArea = titleRect(rect());
    painter.setFont(titleFont_);
    painter.setPen(titleColor_);
    // A reused row paints the same title many times: it is elided once per title and width.
    if (elidedWidth_ != titleArea.width()) {
        elidedTitle_ = painter.fontMetrics().elidedText(title_, Qt::ElideRight, titleArea.width());
        elidedWidth_ = titleArea.width();
    }
    painter.drawText(titleArea, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, elidedTitle_);
}

ImageButton::ImageButton(QWidget* parent) : QAbstractButton(parent) { setFocusPolicy(Qt::NoFocus); }

void ImageButton::setImage(QImage image) {
    image_ = std::move(image);
    update();
}

void ImageButton::paintEvent(QPaintEvent*) {
    if (image_.isNull()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The image is fitted whole, scaled up or down, and what is left over is split evenly: an
    // image of 32 by 16 in a button of 16 by 16 is drawn 16 by 8, at y 4. The device-independent
    // size keeps a high-resolution image from counting as larger.
    const QSizeF size = image_.deviceIndependentSize().scaled(QSizeF(this->size()), Qt::KeepAspectRatio);
    painter.drawImage(QRectF(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), size), image_);
}

// ---- row pieces

RowItemArea::RowItemArea(QWidget* parent) : QWidget(parent), background_(AppColor::sidebarBackground()) {}

void RowItemArea::setBackground(const QColor& color) {
    if (color == background_) return;
    background_ = color;
    update();
}

void RowItemArea::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath area;
    area.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    painter.fillPath(area, background_);
}

StatusBubble::StatusBubble(QWidget* parent) : QWidget(parent) {
    setFixedSize(8, 8);
    // Read after the fixed size is set, so the width is 8 and the radius 4, which makes the square
    // a circle.
    cornerRadius = width() / 2.0;
    hide();
}

void StatusBubble::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath bubble;
    bubble.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    painter.fillPath(bubble, AppColor::connectedGreen());
}

namespace {

void applyStyle(QWidget* row, SidebarButtonCell* button, const QColor& background, Qt::CursorShape cursor) {
    // The first child widget is taken for the item area. Children that are not widgets, such as
    // the row's layout, are passed over, and the loop ends at the first widget whatever its type,
    // so a widget created before the area would leave the background unchanged.
    for (QObject* child : row->children()) {
        if (!child->isWidgetType()) continue;
        if (auto* area = dynamic_cast<RowItemArea*>(child)) area->setBackground(background);
        break;
    }
    static const QFont titleFont = systemFont(12, QFont::Medium);
    button->setTitleStyle(titleFont, AppColor::serverRowText());
    // The styles are applied again on hover, highlight and configure; like the setters above, this
    // skips the work when nothing changes.
    if (row->cursor().shape() != cursor) row->setCursor(cursor);
}

QImage normalImage(const std::shared_ptr<const HighlightableImage>& pair) { return pair ? pair->image() : QImage(); }

/// The row's layout: the item area over the whole row but a margin on each side.
QHBoxLayout* itemAreaLayout(QWidget* row, RowItemArea* area) {
    auto* outer = new QHBoxLayout(row);
    // A row of 216 by 26 leaves an area of 200 by 24, which is just the height of the connect
    // button.
    outer->setContentsMargins(8, 1, 8, 1);
    outer->addWidget(area);
    auto* inner = new QHBoxLayout(area);
    inner->setContentsMargins(0, 0, 6, 0);
    inner->setSpacing(6);
    return inner;
}

}  // namespace

void applyHighlightedStyle(QWidget* row, SidebarButtonCell* button) {
    applyStyle(row, button, AppColor::serverRowHover(), Qt::PointingHandCursor);
}

void applyNormalStyle(QWidget* row, SidebarButtonCell* button) {
    applyStyle(row, button, AppColor::sidebarBackground(), Qt::ArrowCursor);
}

// ---- SidebarItemView

SidebarItemView::SidebarItemView()
    : itemView(new RowItemArea(this)),
      connectButton(new SidebarButtonCell(itemView)),
      connectionStatusBubble(new StatusBubble(itemView)),
      rightSideView(new QLabel(itemView)),
      spinnerContainer(new QWidget(itemView)),
      spinner(new ProgressIndicator(spinnerContainer)) {
    // The initialisers run in the order of the members in the class, so `itemView` and
    // `spinnerContainer` must stay declared before the widgets that take them as parents.
    setObjectName(nibName);
    stackView = itemAreaLayout(this, itemView);
    // The one item with a stretch: the button takes the width the others leave, and gets it back
    // when one of them is hidden.
    stackView->addWidget(connectButton, 1);
    stackView->addWidget(spinnerContainer);
    stackView->addWidget(connectionStatusBubble);
    stackView->addWidget(rightSideView);
    spinnerContainer->setFixedSize(spinner->sizeHint());
    rightSideView->setFixedSize(16, 16);
    rightSideView->setAlignment(Qt::AlignCenter);
    // The action is looked up at the time of the click, so a reused row runs the one last
    // configured; an empty action is skipped.
    QObject::connect(connectButton, &QAbstractButton::clicked, this, [this] {
        if (connectButtonAction) connectButtonAction();
    });
    // What the row is when it is first made.
    spinnerContainer->hide();
    // There is no action yet, so this also hides the right-side image.
    setHighlighted(false);
}

void SidebarItemView::configure(const SidebarConnectableRow& item) {
    connectButton->setTitle(item.title());
    connectButtonAction = item.connectButtonAction();
    highlightableImage = item.highlightableImage();
    // The item's own image wins; without one, the normal image of the pair is shown, or no icon if
    // there is no pair.
    connectButton->setImage(!item.image().isNull() ? item.image() : normalImage(highlightableImage));
    if (const auto& rightSide = item.rightSideButtonConfiguration()) {
        // The key identifies the image's contents, so rows reused with the same button image skip
        // the conversion to a pixmap. It starts at 0, the key of a null image.
        if (rightSideImageKey_ != rightSide->image.cacheKey()) {
            rightSideImageKey_ = rightSide->image.cacheKey();
            rightSideView->setPixmap(QPixmap::fromImage(rightSide->image));
        }
        rightSideButtonAction = rightSide->action;
    } else {
        // The action of an earlier item is cleared by `prepareForReuse`, not here.
        rightSideView->hide();
    }
    applyNormalStyle(this, connectButton);
}

void SidebarItemView::setConnecting(bool connecting) {
    // Starting and stopping depend on the spinner's state, so repeated calls with the same value
    // do not restart a running animation.
    if (connecting && !spinner->isAnimating()) spinner->startAnimation();
    if (!connecting && spinner->isAnimating()) spinner->stopAnimation();
    spinnerContainer->setVisible(connecting);
}

void SidebarItemView::setHighlighted(bool highlighted) {
    // While the pointer is over the row, a request to drop the highlight is ignored. Code that
    // means to drop it must clear `isMouseOver` first, as `leaveEvent` and `prepareForReuse` do.
    if (!highlighted && isMouseOver) return;
    // Needs both the highlight and an action, so a row without a right-side button shows no image
    // on hover.
    rightSideView->setVisible(highlighted && rightSideButtonAction);
    if (highlightableImage) connectButton->setImage(highlightableImage->image());
    if (highlighted) {
        applyHighlightedStyle(this, connectButton);
    } else {
        applyNormalStyle(this, connectButton);
    }
}

void SidebarItemView::prepareForReuse() {
    TableCellView::prepareForReuse();
    // Must come before `setHighlighted(false)`, which would otherwise return early and leave the
    // old hover look on the next item. The action and the image pair are cleared first too, so
    // that call hides the right-side image and sets no old icon. The title and the connect action
    // stay until `configure` replaces them.
    isMouseOver = false;
    rightSideButtonAction = nullptr;
    highlightableImage.reset();
    setHighlighted(false);
}

void SidebarItemView::enterEvent(QEnterEvent* event) {
    TableCellView::enterEvent(event);
    isMouseOver = true;
    setHighlighted(true);
}

void SidebarItemView::leaveEvent(QEvent* event) {
    TableCellView::leaveEvent(event);
    // Cleared even if the row stays highlighted, so that a later `setHighlighted(false)` takes
    // effect.
    isMouseOver = false;
    // A selected row (its popover open) keeps its highlight.
    if (auto* row = dynamic_cast<TableRowView*>(parentWidget()); row && !row->isSelected()) setHighlighted(false);
}

void SidebarItemView::mousePressEvent(QMouseEvent* event) {
    // The label does not handle presses itself, so they arrive here in the row's coordinates and
    // are mapped into the label's. Visibility is tested as well, because a hidden label still has
    // a rectangle.
    const QPoint inRightSide = rightSideView->mapFrom(this, event->position().toPoint());
    if (rightSideView->isVisible() && rightSideView->rect().contains(inRightSide)) {
        event->accept();
        // The view passes itself both as the row to highlight and as the widget to show from.
        // Selecting the row afterwards is what lets it keep its highlight in `leaveEvent`.
        if (rightSideButtonAction) rightSideButtonAction(this, this);
        if (selectRowAction) selectRowAction();
        return;
    }
    // Anywhere else the table hears of the click (and keeps its selection).
    event->ignore();
}

// ---- SidebarRecentItemView

SidebarRecentItemView::SidebarRecentItemView()
    : itemView(new RowItemArea(this)),
      connectButton(new SidebarButtonCell(itemView)),
      removalButton(new ImageButton(itemView)),
      progressIndicator(new ProgressIndicator(itemView)) {
    setObjectName(nibName);
    auto* stack = itemAreaLayout(this, itemView);
    stack->addWidget(connectButton, 1);
    stack->addWidget(progressIndicator);
    stack->addWidget(removalButton);
    progressIndicator->displayedWhenStopped = false;
    progressIndicator->hide();
    removalButton->setImage(imageNamed("sidebarRemoveBlack", QSize(removalButtonWidth, removalButtonWidth)));
    removalButton->setFixedSize(removalButtonWidth, removalButtonWidth);
    QObject::connect(connectButton, &QAbstractButton::clicked, this, [this] {
        // The frame is taken at the click, so it matches the current layout, including the width
        // given up to the removal button.
        if (actionButtonInteraction) actionButtonInteraction(frameInWindow(connectButton));
    });
    QObject::connect(removalButton, &QAbstractButton::clicked, this, [this] {
        if (removalButtonInteraction) removalButtonInteraction();
    });
    setRemovalButtonVisible(false);
}

void SidebarRecentItemView::configure(const SidebarRecentItem& item) {
    // Set first, because the icon below is taken from it.
    highlightableImage = item.highlightableImage();
    connectButton->setTitle(item.title());
    connectButton->setImage(normalImage(highlightableImage));
    applyNormalStyle(this, connectButton);
    actionButtonInteraction = item.mainButtonAction();
    removalButtonInteraction = item.removalButtonAction();
}

// The layout gives a hidden button no room, so showing it costs the title its 16 points and the
// spacing of 6, 22 in all, and the title is elided again for the new width.
void SidebarRecentItemView::setRemovalButtonVisible(bool visible) { removalButton->setVisible(visible); }

void SidebarRecentItemView::setHighlighted(bool highlighted) {
    setRemovalButtonVisible(highlighted);
    if (highlighted) {
        // The highlighted image appears here alone; a hover changes the background and the removal
        // button but leaves the icon as it is.
        connectButton->setImage(highlightableImage ? highlightableImage->highlightedImage() : QImage());
        applyHighlightedStyle(this, connectButton);
    } else {
        connectButton->setImage(normalImage(highlightableImage));
        applyNormalStyle(this, connectButton);
    }
}

void SidebarRecentItemView::prepareForReuse() {
    TableCellView::prepareForReuse();
    // Unlike in `SidebarItemView`, no hover flag can hold this back. The actions and the image
    // pair stay until `configure` replaces them.
    setHighlighted(false);
}

void SidebarRecentItemView::enterEvent(QEnterEvent* event) {
    TableCellView::enterEvent(event);
    setRemovalButtonVisible(true);
    applyHighlightedStyle(this, connectButton);
}

void SidebarRecentItemView::leaveEvent(QEvent* event) {
    TableCellView::leaveEvent(event);
    setRemovalButtonVisible(false);
    // The row may have been highlighted through `setHighlighted(true)`, so the normal icon is put
    // back as well. Selection is not looked at: the highlight ends when the pointer leaves.
    connectButton->setImage(normalImage(highlightableImage));
    applyNormalStyle(this, connectButton);
}

}  // namespace zelk::app
