#pragma once

#include <QColor>
#include <QEasingCurve>
#include <QImage>
#include <QLabel>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/connection/AppStateManagerConstants.h"

class QHBoxLayout;

namespace zelk::app {

class ZelkButton;

/// What the toolbar's status view shows for one application state.
struct ToolbarStatusViewConfiguration {
    /// The status part: an icon above a short coloured word.
    struct CenterViewAppearance {
        std::optional<QImage> statusImage;
        QColor statusColor;
        /// Shown as it is: the view changes no case.
        std::string statusText;
    };

    /// None collapses the status part to width 0.
    std::optional<CenterViewAppearance> centerViewAppearance;
    /// None leaves the server line's icon empty.
    std::optional<QImage> serverIcon;
    std::string serverText;
    /// Whether the help part and the separator before it show.
    bool helpButtonVisible = false;
};

/// Turns a state into what the status view shows. Reads localized texts and images only.
namespace ToolbarStatusViewConfigurationFactory {
ToolbarStatusViewConfiguration configuration(const core::AppStateManagerConstants::AppState& state,
                                             const std::optional<std::string>& serverName);
/// `notOnEthernet`: the machine's current connection is anything but wired Ethernet.
ToolbarStatusViewConfiguration trustedNetworkConfiguration(bool notOnEthernet);
/// A connection made or held by an active auto-connect rule.
ToolbarStatusViewConfiguration autoConnectConfiguration(const std::optional<std::string>& serverName, bool snoozed);
}  // namespace ToolbarStatusViewConfigurationFactory

/// A size or position rule of the status view: its constant, and whether it is in force.
/// The view follows its rules when it lays out its subtree.
struct ToolbarLayoutConstraint {
    double constant = 0;
    bool active = true;
};

/// One change of an animation group: called with the progress in 0 ... 1, last with 1.
using AnimationStep = std::function<void(double progress)>;

/// Runs `steps` together over `milliseconds` on a Qt animation owned by `owner`, then
/// `completion`. Without `animated` every step takes its end at once and `completion`
/// runs before this returns. A group that is stopped early jumps to its end.
void runAnimationGroup(QObject* owner, int milliseconds, QEasingCurve::Type curve, bool animated,
                       std::vector<AnimationStep> steps, std::function<void()> completion);

/// A step that fades `widget` (one with an opacity effect) from its opacity now to `alpha`;
/// a later fade of the same widget takes over from it.
AnimationStep fadeStep(QWidget* widget, double alpha);

/// An image drawn at its own size, centred, turned by the "rotation" property (see rotate360).
class ToolbarImageView : public QWidget {
public:
    explicit ToolbarImageView(QWidget* parent = nullptr);
    void setImage(const QImage& image);
    const QImage& image() const { return image_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage image_;
};

/// The connection status in the middle of the main window's toolbar: the status part
/// (icon and word), the info part (server line, IP line or the troubleshooting prompt)
/// and the help part (help button, or the close button while troubleshooting), with
/// thin separators before the info and the help part.
class ToolbarStatusView : public QWidget {
public:
    static constexpr const char* nibName = "ToolbarStatusView";
    /// Makes `fromNib<ToolbarStatusView>()` build this view.
    static void registerView();

    static constexpr int connectionStatusLabelFontSize = 9;
    static constexpr double connectionStatusLabelKern = -0.25;
    static constexpr int connectionHelpButtonFontSize = 12;
    static constexpr int separatorOuterHeight = 12;
    static constexpr int separatorWidth = 1;

    explicit ToolbarStatusView(QWidget* parent = nullptr);
    ~ToolbarStatusView() override;

    QHBoxLayout* stackView = nullptr;
    QWidget* connectionStatusView = nullptr;
    ToolbarLayoutConstraint connectionStatusViewWidthConstraint{130};
    ToolbarImageView* connectionStatusImage = nullptr;
    QLabel* connectionStatusLabel = nullptr;
    ToolbarLayoutConstraint connectionStatusViewTrailingConstraint{0, false};
    ToolbarLayoutConstraint connectionStatusViewCenterXConstraint{0, true};
    QLabel* connectionInfoResolveIssuesLabel = nullptr;
    QWidget* connectionInfoView = nullptr;
    QWidget* connectionInfoServerView = nullptr;
    ToolbarImageView* connectionInfoServerImage = nullptr;
    ToolbarLayoutConstraint connectionInfoServerImageWidth{16};
    ToolbarLayoutConstraint connectionInfoServerImageHeight{16};
    QLabel* connectionInfoServerLabel = nullptr;
    QWidget* connectionInfoIpView = nullptr;
    ToolbarImageView* connectionInfoIpImage = nullptr;
    QLabel* connectionInfoIpLabel = nullptr;
    QWidget* connectionHelpView = nullptr;
    ToolbarLayoutConstraint connectionHelpViewWidthConstraint{0};
    ZelkButton* connectionHelpButton = nullptr;
    ZelkButton* connectionHelpCloseButton = nullptr;

    /// The separator before the info part.
    QWidget* labelSeparator() const { return labelSeparator_; }
    /// The separator before the help part.
    QWidget* buttonSeparator() const { return buttonSeparator_; }

    std::function<void()> clickedHelpButton;
    std::function<void()> clickedInfoButton;

    void infoButtonAction();
    void helpButtonAction();
    /// Shows the IP line in place of the server line, or back.
    void toggleIpLine();

    /// The opacity of one of the view's faded parts (icons, labels, separators) in 0 ... 1.
    static double alpha(const QWidget* widget);
    static void setAlpha(QWidget* widget, double alpha);

    /// Puts the parts where the constraints say, at once.
    void layoutSubtree();
    /// The same as steps of an animation group: the icon size and the status contents'
    /// place at once, the two parts' widths sliding to their constraints.
    std::vector<AnimationStep> layoutSubtreeSteps();
    /// Places the status icon and word inside the status part as it is now.
    void placeStatusContents();

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setUpInfoView();
    void setUpHelpButton();
    void insertSeparators();

    QWidget* labelSeparator_ = nullptr;
    QWidget* buttonSeparator_ = nullptr;
    bool pressedOnInfo_ = false;
};

}  // namespace zelk::app
