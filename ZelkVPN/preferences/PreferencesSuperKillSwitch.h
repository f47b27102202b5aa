#pragma once

#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkVPN/analytics/SuperKillSwitchEventsTracker.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/uikit/Cells.h"
#include "ZelkVPN/uikit/SmallViews.h"

namespace zelk::app {

/// What the system-wide kill switch pane works with; `standard()` gives the application's own.
struct PreferencesSuperKillSwitchServices {
    std::shared_ptr<const core::AppStateProviding> appStateManager;
    std::vector<AnalyticsTrackable::Ptr> eventHandlers;
    /// Whether the back end can route every network through the tunnel.
    bool isIncludeAllNetworksSupported = false;

    static PreferencesSuperKillSwitchServices standard();
    /// Replaces what `standard()` answers (none: the application's own again). For tests.
    static void setStandard(std::optional<PreferencesSuperKillSwitchServices> services);
};

/// Presents what the pane's model asks for.
class PreferencesSuperKillSwitchCoordinating {
public:
    virtual ~PreferencesSuperKillSwitchCoordinating() noexcept = default;
    virtual void showAlert(const std::string& message) = 0;
};

/// The state of the system-wide kill switch pane: its switch, the note shown when the
/// back end cannot include all networks, and the warning chosen for the stored protocol.
/// Main thread only.
class PreferencesSuperKillSwitchViewModel final
    : public WarningViewInteracting,
      public std::enable_shared_from_this<PreferencesSuperKillSwitchViewModel> {
public:
    using Ptr = std::shared_ptr<PreferencesSuperKillSwitchViewModel>;

    static Ptr create(std::shared_ptr<PreferencesSuperKillSwitchCoordinating> coordinator,
                      const PreferencesSuperKillSwitchServices& services);

    Observable<std::optional<CheckboxCellSubtitleDTO>> subtitleDTO;
    Observable<std::optional<std::string>> oldOSNote;
    Observable<WarningViewModel::Ptr> warningViewModel;

    const std::shared_ptr<const core::AppStateProviding> appStateManager;
    /// The coordinator that built it; it lives as long as this model.
    const std::shared_ptr<PreferencesSuperKillSwitchCoordinating> coordinator;
    const SuperKillSwitchEventsTracker tracker;
    const bool isIncludeAllNetworksSupported;

    const WarningViewModel::Ptr& warningViewModelWithKillSwitch();
    const WarningViewModel::Ptr& warningViewModelForOtherProtocols();

    /// The switch moved to `on`.
    void switchChanged(bool on);
    /// The warning's button: the general tab, where the protocol is chosen.
    void warningButtonClicked(const WarningViewModel::Ptr& viewModel) override;

private:
    struct MakeToken {};

public:
    PreferencesSuperKillSwitchViewModel(MakeToken, std::shared_ptr<PreferencesSuperKillSwitchCoordinating> coordinator,
                                        const PreferencesSuperKillSwitchServices& services);

private:
    void setUp();
    WarningViewModel::Ptr withKillSwitch_;
    WarningViewModel::Ptr forOtherProtocols_;
};

/// The system-wide kill switch tab: the warning, the description, the switch and its notes.
class PreferencesSuperKillSwitchViewController : public QWidget {
public:
    static constexpr int separatorHeight = 17;

    explicit PreferencesSuperKillSwitchViewController(PreferencesSuperKillSwitchViewModel::Ptr viewModel,
                                                      QWidget* parent = nullptr);

    const PreferencesSuperKillSwitchViewModel::Ptr viewModel;
    QVBoxLayout* stackView;
    QLabel* mainDescription;
    QLabel* bottomNote;
    QLabel* oldOSNote;
    QWidget* warningViewContainer;
    BlockingOverlayView* blockingOverlay;
    CheckboxCellSubtitle* switchCell;
    WarningView* warningView = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void viewDidLoad();
    void showWarning(const WarningViewModel::Ptr& model);
    void placeOverlay();
};

/// Builds the pane's model and controller and shows the pane's alert on its own window.
class PreferencesSuperKillSwitchCoordinator final
    : public PreferencesSuperKillSwitchCoordinating,
      public std::enable_shared_from_this<PreferencesSuperKillSwitchCoordinator> {
public:
    explicit PreferencesSuperKillSwitchCoordinator(
        PreferencesSuperKillSwitchServices services = PreferencesSuperKillSwitchServices::standard());

    /// The pane; its model keeps this coordinator from then on. Made through `std::make_shared` only.
    PreferencesSuperKillSwitchViewController* viewController(QWidget* parent = nullptr);
    /// A critical alert with one button on the pane's window; nothing while it is in none.
    void showAlert(const std::string& message) override;

private:
    PreferencesSuperKillSwitchServices services_;
    QPointer<PreferencesSuperKillSwitchViewController> controller_;
};

/// Makes the pane through its coordinator.
QWidget* makePreferencesSuperKillSwitchPane(QWidget* parent);

}  // namespace zelk::app
