/*
 * Provides the sidebar's search field, two bottom-bar buttons and a header row. The search field
 * changes between an idle and an editing palette as presses and focus come and go, and gets its
 * cancel button on first use; one event filter watches presses on both. The buttons have a resting
 * and a hover look, swapped through setLook by the enter and leave events. The header row shows a
 * title at its bottom edge and keeps presses to itself.
 */
#include "ZelkVPN/sidebar/SidebarChrome.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/uikit/Palette.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

// ---- SidebarSearchField

SidebarSearchField::SidebarSearchField(QWidget* parent) : QLineEdit(parent) {
    setObjectName("searchField");
    setFont(systemFont(13));
    setPlaceholderText(QString::fromStdString(localizedString("search")));
    setFixedHeight(26);
    // The field filters its own events as well as the cancel button's, so eventFilter sees presses
    // on either.
    installEventFilter(this);
    // The cancel button only shows over text: it is made when the field is first
    // used, as the style looks its icon up in the icon themes, a slow first lookup.
    connect(this, &QLineEdit::textChanged, this, &SidebarSearchField::addCancelButton);
    setAppearance(Appearance::vibrantLight);
}

// Runs on each text change and each focus gain, so it returns early once the button exists. The
// filter can be installed only after setClearButtonEnabled, which creates the button.
void SidebarSearchField::addCancelButton() {
    if (isClearButtonEnabled()) return;
    setClearButtonEnabled(true);
    if (auto* cancel = cancelButton()) cancel->installEventFilter(this);
}

// Finds the first QToolButton below the field. That is Qt's clear button as long as no other tool
// button is added, for instance through an action with an icon.
QToolButton* SidebarSearchField::cancelButton() const { return findChild<QToolButton*>(); }

QRect SidebarSearchField::cancelButtonRect() const {
    auto* cancel = cancelButton();
    // Qt fades the button out rather than hiding it; it counts while the field has text.
    if (!cancel || text().isEmpty()) return {};
    return cancel->geometry();
}

// A press on the cancel button over text is meant to clear it and must not start editing. With
// "de" typed, a point on the button gives false and one beside it true; in an empty field each
// point gives true.
bool SidebarSearchField::shouldBeginClick(const QPoint& point) const {
    return text().isEmpty() || !cancelButtonRect().contains(point);
}

void SidebarSearchField::clicked() { setAppearance(Appearance::aqua); }

bool SidebarSearchField::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress) {
        // The cast relies on the filter being installed on widgets only. mapTo brings a press on
        // the button into the field's coordinates, which cancelButtonRect uses too.
        const auto* widget = static_cast<QWidget*>(watched);
        const QPoint point = widget->mapTo(this, static_cast<QMouseEvent*>(event)->position().toPoint());
        if (watched == this || watched == cancelButton()) {
            if (shouldBeginClick(point)) {
                clicked();
                // The faded-out cancel button of an empty field is part of the field.
                if (watched != this) setFocus(Qt::MouseFocusReason);
            }
        }
    }
    // The press is only observed here: the base filter lets it through, so the caret still moves
    // and the cancel button still clears.
    return QLineEdit::eventFilter(watched, event);
}

void SidebarSearchField::focusInEvent(QFocusEvent* event) {
    // Focus by keyboard or by code brings no press, so the button and the editing look are set up
    // here too.
    addCancelButton();
    QLineEdit::focusInEvent(event);
    setAppearance(Appearance::aqua);
}

void SidebarSearchField::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    setAppearance(Appearance::vibrantLight);
}

void SidebarSearchField::setAppearance(Appearance appearance) {
    appearance_ = appearance;
    // Two fixed looks: the idle field sits grey on the sidebar, the edited one is white.
    QPalette colours = palette();
    const bool editing = appearance == Appearance::aqua;
    colours.setColor(QPalette::Base, editing ? QColor(255, 255, 255) : QColor(0xEE, 0xEF, 0xF0));
    colours.setColor(QPalette::Text, AppColor::serverRowText());
    colours.setColor(QPalette::PlaceholderText, AppColor::translucentGreyText());
    colours.setColor(QPalette::Highlight, AppColor::actionBlue());
    setPalette(colours);
}

// ---- bottom-bar buttons

SidebarPreferencesButton::SidebarPreferencesButton(QWidget* parent) : QPushButton(parent) {
    setObjectName("preferencesButton");
    setText(QString::fromStdString(localizedString("preferencesTitle")));
    setFlat(true);
    setFocusPolicy(Qt::NoFocus);
    setFont(systemFont(11, QFont::Medium));
    setFixedHeight(28);
    // The title starts at 24 (4 before the image, 16 for it, 4 after), and 4 more stay free on its
    // right: 24 + 4 = 28. The font and text must be set before this line, as the metrics come from
    // them.
    setMinimumWidth(28 + fontMetrics().horizontalAdvance(text()));
    setLook("preferences", AppColor::sidebarButtonText(), Qt::ArrowCursor);
}

void SidebarPreferencesButton::setLook(const QString& imageName, const QColor& titleColor, Qt::CursorShape cursor) {
    imageName_ = imageName;
    titleColor_ = titleColor;
    setCursor(cursor);
    // paintEvent draws from the two members, so a changed look needs a repaint request.
    update();
}

void SidebarPreferencesButton::enterEvent(QEnterEvent* event) {
    QPushButton::enterEvent(event);
    setLook("preferencesActive", AppColor::sidebarButtonHover(), Qt::PointingHandCursor);
}

void SidebarPreferencesButton::leaveEvent(QEvent* event) {
    QPushButton::leaveEvent(event);
    setLook("preferences", AppColor::sidebarButtonText(), Qt::ArrowCursor);
}

// The base class isn't called, so the style draws no button of its own, and text and image appear
// only as drawn here.
void SidebarPreferencesButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QImage image = imageNamed(imageName_.toStdString(), QSize(16, 16));
    // Centres the image: at the fixed height of 28 its top is (28 - 16) / 2 = 6. If the image is
    // null, the title keeps its place.
    const int imageTop = (height() - 16) / 2;
    if (!image.isNull()) painter.drawImage(QRectF(4, imageTop, 16, 16), image);
    painter.setFont(font());
    painter.setPen(titleColor_);
    painter.drawText(rect().adjusted(24, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
}

SidebarContextHelpButton::SidebarContextHelpButton(QWidget* parent) : QPushButton(parent) {
    setObjectName("contextHelpButton");
    setFlat(true);
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(28, 28);
    setIconSize(QSize(16, 16));
    setLook("contextHelp", Qt::ArrowCursor);
}

// Unlike the preferences button, this one leaves painting to QPushButton, and setIcon brings the
// repaint by itself.
void SidebarContextHelpButton::setLook(const QString& imageName, Qt::CursorShape cursor) {
    imageName_ = imageName;
    setIcon(QIcon(QPixmap::fromImage(imageNamed(imageName.toStdString(), QSize(16, 16)))));
    setCursor(cursor);
}

void SidebarContextHelpButton::enterEvent(QEnterEvent* event) {
    QPushButton::enterEvent(event);
    setLook("contextHelpActive", Qt::PointingHandCursor);
}

void SidebarContextHelpButton::leaveEvent(QEvent* event) {
    QPushButton::leaveEvent(event);
    setLook("contextHelp", Qt::ArrowCursor);
}

// ---- SidebarHeaderItemView

SidebarHeaderItemView::SidebarHeaderItemView() : title(new QLabel(this)) {
    setObjectName(nibName);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 0, 10, 4);
    // The stretch takes the spare height above, so the title sits 4 from the bottom at any row
    // height.
    layout->addStretch(1);
    layout->addWidget(title);
    title->setTextFormat(Qt::PlainText);
    title->setFont(systemFont(11, QFont::DemiBold));
}

// QWidget ignores a press by default and Qt then hands it to the parent; accepting it ends it
// here.
void SidebarHeaderItemView::mousePressEvent(QMouseEvent* event) { event->accept(); }

}  // namespace zelk::app
