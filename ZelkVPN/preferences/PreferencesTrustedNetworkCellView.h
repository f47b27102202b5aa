#pragma once

#include <QColor>
#include <QImage>
#include <QLabel>
#include <QPushButton>

#include <functional>
#include <string>

#include "ZelkVPN/uikit/SmallViews.h"
#include "ZelkVPN/uikit/TableView.h"

namespace zelk::app {

/// One network row of the trusted-networks pane: the network's picture and name,
/// and a clickable icon with a title button that trust or stop trusting it.
struct PreferencesTrustedNetworkCellDTO final : CellPresentable {
    QImage networkImage;
    std::string text;
    QColor textColor;
    /// Carried for the list's controller; the row does not apply it.
    bool isActionButtonEnabled = false;
    /// The clickable icon; without one the title button hides too.
    QImage actionButtonImage;
    std::string actionButtonTitle;
    std::function<void()> actionButtonAction;

    static constexpr double height = 36;
    double cellHeight() const override { return height; }
    std::string cellIdentifier() const override { return "PreferencesTrustedNetworkCellView"; }
};

class PreferencesTrustedNetworkCellView : public TableCellView, public CellPresenting {
public:
    static constexpr const char* nibName = "PreferencesTrustedNetworkCellView";
    /// The size the row's pictures are drawn at.
    static constexpr int imageSize = 20;

    PreferencesTrustedNetworkCellView();
    /// Makes the view known to `fromNib` and to the tables under its class name.
    static void registerView();

    const PreferencesTrustedNetworkCellDTO& dto() const { return dto_; }
    void setDto(PreferencesTrustedNetworkCellDTO dto);
    /// A record of another type is ignored.
    void configure(const CellPresentable& item) override;

    QLabel* networkImageView;
    /// The name, cut with an ellipsis at its end when it is too long.
    QLabel* textLabel;
    QPushButton* actionButton;
    ClickableImageView* buttonImageView;

private:
    PreferencesTrustedNetworkCellDTO dto_;
};

}  // namespace zelk::app
