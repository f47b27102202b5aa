#pragma once

#include <QFrame>
#include <QLabel>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkVPN/analytics/AnalyticsConstants.h"
#include "ZelkVPN/preferences/PreferencesAutoConnectViewModelTypes.h"
#include "ZelkVPN/preferences/PreferencesTrustedNetworkCellView.h"
#include "ZelkVPN/uikit/TableView.h"

namespace zelk::app {

/// The lower half of the auto-connect pane: the network the computer is on, with a
/// button to trust or untrust it, and the trusted networks (Ethernet first, then the
/// Wi-Fi names as stored, duplicates included), each with a remove button. It keeps
/// no configuration: it shows what the model reports and hands every press to the
/// model. Changes of the trusted list are sent as analytics events to
/// `routeServices().eventHandlers()`, except the first list after opening.
class PreferencesTrustedNetworksViewController : public QWidget {
public:
    static constexpr auto analyticsCategory = Constants::Analytics::Event::Category::settingsAutoConnect;

    explicit PreferencesTrustedNetworksViewController(
        std::shared_ptr<PreferencesTrustedNetworksViewModelType> viewModel, QWidget* parent = nullptr);

    const std::shared_ptr<PreferencesTrustedNetworksViewModelType> viewModel;
    /// The trusted Wi-Fi names shown.
    const std::vector<std::string>& ssids() const { return ssids_; }
    bool ethernetTrusted() const { return ethernetTrusted_; }
    /// The last Wi-Fi name the current-network row showed; kept after leaving that Wi-Fi.
    const std::optional<std::string>& currentSSID() const { return currentSSID_; }

    QLabel* currentNetworkLabel;
    QFrame* currentNetworkContainer;
    QLabel* trustedNetworksLabel;
    /// The frame around the trusted list.
    QFrame* scrollView;
    TableView* tableView;

private:
    void viewDidLoad();
    void updateCurrentNetwork(const PreferencesAutoConnectViewState& state);
    void trustedWifiNetworksChanged(const std::vector<std::string>& ssids);
    void ethernetTrustedChanged(bool trusted);
    void sendEvent(Constants::Analytics::Event::Action action) const;
    /// Builds the list's rows afresh and shows them.
    void reloadTable();

    std::vector<std::string> ssids_;
    bool ethernetTrusted_;
    std::optional<std::string> currentSSID_;
    bool isInitialItemUpdate_ = true;
    std::shared_ptr<CellItemsDataSource> rows_ = std::make_shared<CellItemsDataSource>();
};

}  // namespace zelk::app
