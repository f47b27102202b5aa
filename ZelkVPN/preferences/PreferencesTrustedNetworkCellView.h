#pragma once

#include <QColor>
#include <QImage>
#include <QLabel>
#include <QPushButton>

#include <functional>
#include <string>

#include "ZelkVPN/uikit/TableView.h"

namespace zelk::app {

/// One network row of the trusted-networks pane: the network's picture and name,
/// and a button that trusts or stops trusting it.
struct PreferencesTrustedNetworkCellDTO final : CellPresentable {
    QImage networkImage;
    std::string text;
    QColor textColor;
    /// False hides the button.
    bool isActionButtonEnabled = false;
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
    QLabel* textLabel;
    QPushButton* actionButton;

private:
    PreferencesTrustedNetworkCellDTO dto_;
};

}  // namespace zelk::app
