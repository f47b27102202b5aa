/*
 * Builds the row of a preset with its strip of shortcut icons, and the base pieces of the preset
 * editor's shortcut table. For a row, configure fills in the title, image, action and icons but
 * leaves the strip's visibility alone; setConnected decides that from the icons present, so it has
 * to run after configure. Clicks go through function members that may be empty and are looked up
 * at the moment of the click, so they can be assigned or replaced after construction.
 */
#include "ZelkVPN/sidebar/PresetRowViews.h"

#include <QVBoxLayout>

#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

SidebarPresetShortcutView::SidebarPresetShortcutView() : iconView(new QLabel(this)), button(new ImageButton(this)) {
    setObjectName(nibName);
    iconView->setAlignment(Qt::AlignCenter);
    iconView->setScaledContents(false);
    // The button lies over the icon: the whole square is its click target.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(iconView);
    // The button is in no layout, so whoever sizes this view must set the button's geometry as
    // well, as rebuildShortcuts does.
    button->raise();
    button->setCursor(Qt::PointingHandCursor);
    QObject::connect(button, &QAbstractButton::clicked, this, [this] {
        if (buttonAction) buttonAction();
    });
}

// Members are initialized in the order the class declares them. itemView has to stay declared
// ahead of the widgets made inside it, and shortcutsStrip ahead of its layout.
SidebarPresetItemView::SidebarPresetItemView()
    : itemView(new RowItemArea(this)),
      connectButton(new SidebarButtonCell(itemView)),
      connectionStatusBubble(new StatusBubble(itemView)),
      shortcutsStrip(new QWidget(itemView)),
      shortcutsStackView(new QHBoxLayout(shortcutsStrip)),
      progressIndicator(new ProgressIndicator(itemView)) {
    setObjectName(nibName);
    // Its shortcut views come from the registry.
    registerSidebarViews();
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(8, 1, 8, 1);
    outer->addWidget(itemView);
    auto* lines = new QVBoxLayout(itemView);
    lines->setContentsMargins(0, 0, 6, 0);
    lines->setSpacing(2);
    auto* topLine = new QHBoxLayout;
    topLine->setSpacing(6);
    topLine->addWidget(connectButton, 1);
    topLine->addWidget(progressIndicator);
    topLine->addWidget(connectionStatusBubble);
    connectButton->setFixedHeight(24);
    lines->addLayout(topLine);
    lines->addWidget(shortcutsStrip);
    lines->addStretch(1);
    // The left margin is tied to the position of the button's text, so the strip follows the title
    // if that position changes.
    shortcutsStackView->setContentsMargins(static_cast<int>(SidebarButtonCell::buttonTextPosition) - 4, 0, 0, 4);
    shortcutsStackView->setSpacing(4);
    shortcutsStackView->addStretch(1);
    QObject::connect(connectButton, &QAbstractButton::clicked, this, [this] {
        if (actionButtonInteraction) actionButtonInteraction(frameInWindow(connectButton));
    });
    // As it wakes: the spinner is not drawn while stopped.
    progressIndicator->displayedWhenStopped = false;
    // A new row thus starts in the same idle state as a reused one.
    prepareForReuse();
}

void SidebarPresetItemView::configure(const SidebarPresetItem& item) {
    connectButton->setTitle(item.title());
    const auto& pair = item.highlightableImage();
    // An item without an image sets an empty one, which clears the picture left by the row's
    // previous item.
    connectButton->setImage(pair ? pair->image() : QImage());
    applyNormalStyle(this, connectButton);
    actionButtonInteraction = item.mainButtonAction();
    rebuildShortcuts(item.shortcuts());
}

std::vector<SidebarPresetShortcutView*> SidebarPresetItemView::shortcutViews() const {
    std::vector<SidebarPresetShortcutView*> views;
    for (int i = 0; i < shortcutsStackView->count(); ++i) {
        // The closing stretch is a layout item without a widget, so the cast yields null and it is
        // skipped.
        if (auto* view = dynamic_cast<SidebarPresetShortcutView*>(shortcutsStackView->itemAt(i)->widget()))
            views.push_back(view);
    }
    return views;
}

void SidebarPresetItemView::rebuildShortcuts(const std::vector<SidebarPresetItem::Shortcut>& shortcuts) {
    // The loop runs over a separate list, so taking views out of the layout does not disturb it.
    // They are deleted at once, and the strip never holds old and new icons together.
    for (auto* view : shortcutViews()) {
        shortcutsStackView->removeWidget(view);
        delete view;
    }
    int arranged = 0;
    for (const auto& shortcut : shortcuts) {
        // The counter is both the limit and the insert position: of eight shortcuts, the first six
        // go to positions 0 to 5 and the stretch ends up at 6.
        if (arranged >= maximumShortcuts) break;
        auto* view = fromNib<SidebarPresetShortcutView>();
        view->iconView->setPixmap(QPixmap::fromImage(shortcut.icon));
        view->buttonAction = shortcut.buttonAction;
        view->setFixedSize(shortcutSide, shortcutSide);
        view->button->setGeometry(0, 0, shortcutSide, shortcutSide);
        // Before the closing stretch, so the icons line up from the left.
        shortcutsStackView->insertWidget(arranged++, view);
    }
}

void SidebarPresetItemView::setConnected(bool connected) {
    // An empty strip stays hidden even when connected, because its margin and the line spacing
    // would still take up height.
    shortcutsStrip->setVisible(connected && !shortcutViews().empty());
    applyNormalStyle(this, connectButton);
}

void SidebarPresetItemView::setConnecting(bool connecting) {
    if (connecting) {
        progressIndicator->startAnimation();
    } else {
        progressIndicator->stopAnimation();
    }
    // Visibility is set apart from the animation, so a stopped spinner also gives up its place in
    // the line.
    progressIndicator->setVisible(connecting);
}

void SidebarPresetItemView::setHighlighted(bool highlighted) {
    if (highlighted) {
        applyHighlightedStyle(this, connectButton);
    } else {
        applyNormalStyle(this, connectButton);
    }
}

// Returns the row to neither connected nor connecting. The title, icons and actions remain until
// the next configure replaces them.
void SidebarPresetItemView::prepareForReuse() {
    TableCellView::prepareForReuse();
    progressIndicator->stopAnimation();
    progressIndicator->hide();
    shortcutsStrip->hide();
    applyNormalStyle(this, connectButton);
    connectionStatusBubble->hide();
}

// Hovering uses the same look as setHighlighted, and the row stores no highlight state, so
// whichever call comes last decides the style.
void SidebarPresetItemView::enterEvent(QEnterEvent* event) {
    TableCellView::enterEvent(event);
    applyHighlightedStyle(this, connectButton);
}

void SidebarPresetItemView::leaveEvent(QEvent* event) {
    TableCellView::leaveEvent(event);
    applyNormalStyle(this, connectButton);
}

PresetShortcutBaseCell::PresetShortcutBaseCell() : removeButton(new ImageButton(this)) {
    removeButton->setImage(imageNamed("SettingsRemoveIcon", QSize(16, 16)));
    // The button gets a parent and a size here, but no position.
    removeButton->setFixedSize(16, 16);
    QObject::connect(removeButton, &QAbstractButton::clicked, this, [this] { didClickRemove(); });
}

void PresetShortcutBaseCell::didClickRemove() {
    if (removeCallback) removeCallback();
}

EditShortuctsTableView::EditShortuctsTableView(const std::shared_ptr<TableViewDataSource>& dataSource, int columnWidth)
    : columnWidth_(columnWidth) {
    // The table takes the column's width at once and starts with height 0; its height is not
    // worked out from the data source here.
    setGeometry(0, 0, columnWidth, 0);
    setFocusPolicy(Qt::NoFocus);
    setDataSource(dataSource);
}

}  // namespace zelk::app
