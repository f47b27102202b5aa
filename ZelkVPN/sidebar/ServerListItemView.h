#pragma once

#include <QLabel>
#include <QWidget>

#include <functional>
#include <memory>

#include "ZelkVPN/sidebar/RowImages.h"
#include "ZelkVPN/sidebar/ServerListItems.h"
#include "ZelkVPN/sidebar/SidebarRowViews.h"
#include "ZelkVPN/uikit/TableView.h"

namespace zelk::app {

/// A row of the server-list popover: the whole row is its connect button (on
/// release on the row; a press alone does nothing), with its title, its image, a favourite
/// star for servers and the green bubble on the server in use.
class ServerListItemView : public TableCellView {
public:
    static constexpr const char* nibName = "ServerListItemView";
    ServerListItemView();

    /// The platform cell's own image view: the item's connect image.
    QLabel* imageView;
    QWidget* connectButton;
    ImageButton* favouriteButton;
    QLabel* title;
    StatusBubble* connectionStatusBubble;

    bool isFavourite = false;
    std::shared_ptr<const HighlightableImage> highlightableImage;
    std::function<void()> connectButtonAction;
    std::function<void()> favouriteButtonAction;

    /// Fills the row from a region, country or server item (another kind of item is
    /// a programming error); the bubble is the popover's to show.
    void configure(const ListItemPresentable& item);

    /// The hover look: #F2F2F2, the pointing hand.
    virtual void setHighlightedAppearance();
    /// The resting look: clear, the title in #44474E, the arrow.
    virtual void setNormalAppearance();
    /// Shows the star (or hides it) with the image of `isFavourite`.
    virtual void showFavourite(bool shown);
    /// The star's click: its action, then the other image.
    void favouriteButtonClicked();

    bool isHighlighted() const { return highlighted_; }
    void prepareForReuse() override;

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void refreshStar();
    bool highlighted_ = false;
};

}  // namespace zelk::app
