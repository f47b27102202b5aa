#pragma once

#include <QLabel>
#include <QWidget>

#include <functional>
#include <string>

#include "ZelkVPN/uikit/ZelkButton.h"

namespace zelk::app {

/// A small fixed window's content: a title, a text and one button that closes the window.
class PopUpController : public QWidget {
public:
    static constexpr const char* nibName = "PopUpController";

    /// Hands a screen view to the application's analytics (every handler of its trackers).
    using ScreenViewTracker = std::function<void(const std::string& screenName)>;

    /// Builds the view and reports one screen view of `screenName` to `trackScreenView`.
    PopUpController(std::string titleText, std::string descriptionText, std::string buttonTitle, std::string screenName,
                    std::function<void()> onButtonTap = {}, const ScreenViewTracker& trackScreenView = {});

    QLabel* screenTitle;
    QLabel* screenText;
    ZelkButton* button;

    const std::string titleText;
    const std::string descriptionText;
    const std::string buttonTitle;
    const std::string screenName;
    std::function<void()> onButtonTap;

    virtual void configureTexts();

protected:
    void showEvent(QShowEvent* event) override;
};

}  // namespace zelk::app
