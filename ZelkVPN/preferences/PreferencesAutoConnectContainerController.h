#pragma once

#include <QWidget>

#include <functional>
#include <memory>

#include "ZelkVPN/preferences/PreferencesAutoConnectStatusViewController.h"
#include "ZelkVPN/preferences/PreferencesAutoConnectViewModel.h"
#include "ZelkVPN/preferences/PreferencesTrustedNetworksViewController.h"

namespace zelk::app {

/// The auto-connect tab: the status half over the trusted-networks half, both on one
/// model made when the tab is built.
class PreferencesAutoConnectContainerController : public QWidget {
public:
    using ViewModelMaker = std::function<PreferencesAutoConnectViewModel::Ptr()>;

    /// `makeViewModel` makes the tab's model; none: the application's, over its store,
    /// configuration provider and state manager and a new network notifier.
    explicit PreferencesAutoConnectContainerController(ViewModelMaker makeViewModel = nullptr,
                                                       QWidget* parent = nullptr);

    /// The tab's model, made on first use.
    const PreferencesAutoConnectViewModel::Ptr& preferencesViewModel();

    QWidget* autoConnectStatusView;
    QWidget* trustedNetworksView;
    PreferencesAutoConnectStatusViewController* statusController = nullptr;
    PreferencesTrustedNetworksViewController* trustedNetworksController = nullptr;

    /// The application's model of the tab.
    static PreferencesAutoConnectViewModel::Ptr makeStandardViewModel();
    /// Replaces what `makeStandardViewModel()` makes (none: the application's model again). For galleries.
    static void setStandard(ViewModelMaker maker);

private:
    void viewDidLoad();

    ViewModelMaker makeViewModel_;
    PreferencesAutoConnectViewModel::Ptr preferencesViewModel_;
};

}  // namespace zelk::app
