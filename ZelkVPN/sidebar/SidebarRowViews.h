#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QRect>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "ZelkVPN/sidebar/SidebarItems.h"
#include "ZelkVPN/uikit/Cells.h"
#include "ZelkVPN/uikit/TableView.h"

namespace zelk::app {

class ViewFactoryRegistry;

/// Registers the sidebar's row views and chrome by class name, once.
void registerSidebarViews();

/// A sidebar button: a 16-point icon at x 9, vertically centred, and its title
/// from x 32 on one line, elided, always plain text.
class SidebarButtonCell : public QAbstractButton {
public:
    static constexpr int imageSideLength = 16;
    static constexpr double buttonTextPosition = 32.0;

    explicit SidebarButtonCell(QWidget* parent = nullptr);

    QRect titleRect(const QRect& bounds) const;
    QRect imageRect(const QRect& bounds) const;

    /// Outside text, shown plain (never as markup or a mnemonic).
    QString title() const { return title_; }
    void setTitle(const std::string& title);
    QImage image() const { return image_; }
    void setImage(QImage image);
    /// The title's font and colour (the text stays `text()`).
    void setTitleStyle(const QFont& font, const QColor& color);
    QColor titleColor() const { return titleColor_; }
    QFont titleFont() const { return titleFont_; }

    /// The whole title, or as much as the row gives (down to the icon alone).
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString title_;
    QImage image_;
    QFont titleFont_;
    QColor titleColor_;
    /// The title as last drawn and the width it was elided to (-1: none yet).
    QString elidedTitle_;
    int elidedWidth_ = -1;
};

/// A borderless button that is only its image, centred (none: an empty click area).
class ImageButton : public QAbstractButton {
public:
    explicit ImageButton(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {16, 16}; }
    QImage image() const { return image_; }
    void setImage(QImage image);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage image_;
};

/// The rounded area of a row whose background the row styles set.
class RowItemArea : public QWidget {
public:
    explicit RowItemArea(QWidget* parent = nullptr);
    QColor background() const { return background_; }
    void setBackground(const QColor& color);
    double cornerRadius = 4.0;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor background_;
};

/// The round green dot of the connected row.
class StatusBubble : public QWidget {
public:
    explicit StatusBubble(QWidget* parent = nullptr);
    /// Half the width, as set when the row was made (a circle while square).
    double cornerRadius = 0;

protected:
    void paintEvent(QPaintEvent* event) override;
};

/// The looks of a row's main button: the item area (the row's first child) on
/// #F2F2F2 or white, the title in 12 pt medium #44474E, the pointing hand or the arrow.
void applyHighlightedStyle(QWidget* row, SidebarButtonCell* button);
void applyNormalStyle(QWidget* row, SidebarButtonCell* button);

/// The row of a country, a favourite server or a category: the connect button, the
/// spinner while it connects, the green bubble while connected, and the right-side
/// image ("dots") that opens the row's server list.
class SidebarItemView : public TableCellView, public SidebarItemViewSelectable {
public:
    static constexpr const char* nibName = "SidebarItemView";
    SidebarItemView();

    QHBoxLayout* stackView;
    RowItemArea* itemView;
    SidebarButtonCell* connectButton;
    StatusBubble* connectionStatusBubble;
    QLabel* rightSideView;
    QWidget* spinnerContainer;
    ProgressIndicator* spinner;

    std::function<void()> connectButtonAction;
    std::function<void(SidebarItemViewSelectable*, QWidget*)> rightSideButtonAction;
    std::shared_ptr<const HighlightableImage> highlightableImage;
    bool isMouseOver = false;
    /// Set by the table's data source: selects this row.
    std::function<void()> selectRowAction;

    virtual void setConnecting(bool connecting);
    virtual void configure(const SidebarConnectableRow& item);
    void setHighlighted(bool highlighted) override;
    void prepareForReuse() override;

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    /// The image `rightSideView` shows, so an unchanged one is not converted again.
    qint64 rightSideImageKey_ = 0;
};

/// A recent connection's row: its connect button and the removal button shown
/// while the pointer is over the row.
class SidebarRecentItemView : public TableCellView, public SidebarItemViewSelectable {
public:
    static constexpr const char* nibName = "SidebarRecentItemView";
    static constexpr int removalButtonWidth = 16;
    SidebarRecentItemView();

    RowItemArea* itemView;
    SidebarButtonCell* connectButton;
    ImageButton* removalButton;
    /// Never started: stays invisible.
    ProgressIndicator* progressIndicator;

    /// Run with the connect button's frame in window coordinates.
    std::function<void(const QRect&)> actionButtonInteraction;
    std::function<void()> removalButtonInteraction;
    std::shared_ptr<const HighlightableImage> highlightableImage;

    virtual void configure(const SidebarRecentItem& item);
    /// Shows the removal button (its width taken from the title) or hides it (the title gets the width back).
    virtual void setRemovalButtonVisible(bool visible);
    void setHighlighted(bool highlighted) override;
    /// A reused row keeps nothing of its hover.
    void prepareForReuse() override;

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
};

/// The row view under every sidebar row but the headers.
class SidebarItemRow : public TableRowView {
public:
    static constexpr const char* nibName = "SidebarItemRow";
    using TableRowView::TableRowView;
};

/// The frame of `view` in its window's coordinates.
QRect frameInWindow(const QWidget* view);

}  // namespace zelk::app
