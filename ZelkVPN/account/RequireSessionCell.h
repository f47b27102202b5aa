#pragma once

#include <QLabel>

#include <functional>
#include <string>

#include "ZelkVPN/uikit/TableView.h"
#include "ZelkVPN/uikit/ZelkButton.h"

namespace zelk::app {

/// The row of a signed-out user: a title, a subtitle and the log-in and sign-up buttons.
struct RequireSessionCellDTO final : CellPresentable {
    double height = 0;
    std::string title;
    std::string subtitle;
    std::string loginButtonTitle;
    std::string signupButtonTitle;
    std::function<void()> onLoginButtonAction;
    std::function<void()> onSignupButtonAction;
    /// Both buttons; their actions stay installed either way.
    bool isEnabled = true;

    double cellHeight() const override { return height; }
    std::string cellIdentifier() const override { return "RequireSessionCell"; }
};

/// Shows a `RequireSessionCellDTO`; a record of another kind leaves it as it was.
class RequireSessionCell : public TableCellView, public CellPresenting {
public:
    static constexpr const char* nibName = "RequireSessionCell";
    /// Makes the registry of views know this cell (once).
    static void registerView();

    RequireSessionCell();
    void configure(const CellPresentable& item) override;

    QLabel* titleLabel;
    QLabel* subtitleLabel;
    ZelkButton* loginButton;
    ZelkButton* signupButton;
};

}  // namespace zelk::app
