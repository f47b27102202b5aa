/*
 * Shows the current network with a button to trust it or stop trusting it, above a table of the
 * trusted networks. The model and its database helper report changes through callbacks installed
 * in `viewDidLoad`; these update the cached names and the Ethernet flag, from which `reloadTable`
 * rebuilds the rows. Clicks travel the other way, into handlers taken from the model, and the
 * table changes only when a report comes back. Analytics events are chosen by comparing the cached
 * values with the reported ones, so the comparison has to precede the update.
 */
#include "ZelkVPN/preferences/PreferencesTrustedNetworksViewController.h"

#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/base/Routes.h"
#include "ZelkVPN/uikit/Palette.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

namespace {

/// A plain table whose odd rows lie on a light stripe.
class AlternatingRowsTableView final : public PlainTableView {
public:
    using PlainTableView::PlainTableView;

protected:
    // `rowTop` counts from the top of the content, so the scroll offset is subtracted: with 36 px
    // rows scrolled by 10, row 1 is painted from 26 to 62. The height comes from the next row's
    // top, so for a last odd row `rowTop` is asked for the index just past the end.
    void paintEvent(QPaintEvent* event) override {
        PlainTableView::paintEvent(event);
        QPainter painter(viewport());
        const int scroll = verticalScrollBar()->value();
        for (int row = 1; row < numberOfRows(); row += 2) {
            painter.fillRect(QRect(0, rowTop(row) - scroll, viewport()->width(), rowTop(row + 1) - rowTop(row)),
                             ThemeColor::offWhiteBackground());
        }
    }
};

QImage networkImage(const char* name) {
    const int size = PreferencesTrustedNetworkCellView::imageSize;
    return imageNamed(name, {size, size});
}

QFrame* framed(QWidget* parent, const char* objectName) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(objectName);
    // The selector names this one object. A rule without it would pass down to the child widgets
    // and draw a border around them too, so the object name has to match.
    frame->setStyleSheet(QStringLiteral("#%1{border:1px solid %2;border-radius:4px;}")
                             .arg(QString::fromLatin1(objectName), ThemeColor::borderGrey().name()));
    return frame;
}

QLabel* sectionLabel(QWidget* parent, const char* objectName, const std::string& text) {
    auto* label = new QLabel(QString::fromStdString(text), parent);
    label->setObjectName(objectName);
    label->setFont(systemFont(13));
    label->setStyleSheet(QStringLiteral("color:%1;").arg(ThemeColor::secondaryText().name()));
    return label;
}

}  // namespace

PreferencesTrustedNetworksViewController::PreferencesTrustedNetworksViewController(
    std::shared_ptr<PreferencesTrustedNetworksViewModelType> viewModel_, QWidget* parent)
    : QWidget(parent),
      viewModel(std::move(viewModel_)),
      ethernetTrusted_(viewModel->dbHelper()->autoConnectConfig().isEthernetTrusted) {
    // Has to come first: `viewDidLoad` registers this view with the table by name, and
    // `updateCurrentNetwork` creates it through `fromNib`.
    PreferencesTrustedNetworkCellView::registerView();
    currentNetworkLabel = sectionLabel(this, "currentNetworkLabel", strings::autoConnectCurrentNetwork());
    currentNetworkContainer = framed(this, "currentNetworkContainer");
    // 36 + 4 makes the box 40 px high; with the cell pinned one pixel inside each edge, the cell
    // gets 38.
    currentNetworkContainer->setFixedHeight(static_cast<int>(PreferencesTrustedNetworkCellDTO::height) + 4);
    trustedNetworksLabel = sectionLabel(this, "trustedNetworksLabel", strings::autoConnectTrustedNetworks());
    scrollView = framed(this, "scrollView");
    tableView = new AlternatingRowsTableView(scrollView);
    tableView->setObjectName("tableView");
    auto* frameLayout = new QVBoxLayout(scrollView);
    // Keeps the table off the frame's one-pixel border.
    frameLayout->setContentsMargins(1, 1, 1, 1);
    frameLayout->addWidget(tableView);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 12, 20, 12);
    layout->setSpacing(6);
    layout->addWidget(currentNetworkLabel);
    layout->addWidget(currentNetworkContainer);
    layout->addSpacing(10);
    layout->addWidget(trustedNetworksLabel);
    layout->addWidget(scrollView, 1);
    viewDidLoad();
}

void PreferencesTrustedNetworksViewController::viewDidLoad() {
    QPointer<PreferencesTrustedNetworksViewController> weak(this);
    // Network reports come from the notifier's thread.
    viewModel->setNetworkStateChanged([weak](const PreferencesAutoConnectViewState& state) {
        // The state is captured by value because the reference may be gone by the time the main
        // thread runs this. The weak pointer is tested there too, since the pane can be destroyed
        // in between.
        dispatchOnMain([weak, state] {
            if (weak) weak->updateCurrentNetwork(state);
        });
    });
    viewModel->setTrustedWifiNetworksChanged([weak](const std::vector<std::string>& ssids) {
        if (weak) weak->trustedWifiNetworksChanged(ssids);
    });
    // The observer holds the model weakly, so being registered does not keep it alive. It forwards
    // the names to the callback installed just above, then asks for a fresh network state, because
    // a changed list can also change whether the current network's button says trust or stop
    // trusting.
    viewModel->dbHelper()->observeSSIDExceptionChanges([model = std::weak_ptr<PreferencesTrustedNetworksViewModelType>(
                                                            viewModel)](const std::vector<std::string>& ssids) {
        const auto living = model.lock();
        if (!living) return;
        if (const auto changed = living->trustedWifiNetworksChanged()) changed(ssids);
        living->updateNetworkState();
    });
    viewModel->setEthernetTrustedChanged([weak](bool trusted) {
        if (weak) weak->ethernetTrustedChanged(trusted);
    });
    CellItemsDataSource::registerCells(*tableView, {PreferencesTrustedNetworkCellView::nibName});
    tableView->setDataSource(rows_);
    // Fills the table once without waiting for a report. The Ethernet flag was read from the
    // stored configuration in the constructor, so that row can show at once.
    reloadTable();
}

void PreferencesTrustedNetworksViewController::updateCurrentNetwork(const PreferencesAutoConnectViewState& state) {
    // The old cell is detached at once, so the next update no longer finds it, but its deletion is
    // deferred: a click on that cell could be what led here, and its handler must be able to
    // return first.
    for (auto* child : currentNetworkContainer->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        child->hide();
        child->setParent(nullptr);
        child->deleteLater();
    }
    auto* cell = fromNib<PreferencesTrustedNetworkCellView>();
    cell->setParent(currentNetworkContainer);
    // One pixel inside, so that the row leaves the container's frame showing.
    pin(cell, PinSide::all, currentNetworkContainer, 1);
    cell->show();

    PreferencesTrustedNetworkCellDTO dto;
    bool trusted = false;
    switch (state.stateCase) {
        case PreferencesAutoConnectViewState::Case::ethernetConnected:
            dto.networkImage = networkImage("SettingsEthernetIconActive");
            dto.text = strings::settingsAutoConnectEthernet();
            dto.isActionButtonEnabled = true;
            trusted = viewModel->dbHelper()->autoConnectConfig().isEthernetTrusted;
            break;
        case PreferencesAutoConnectViewState::Case::wifiConnected:
            dto.networkImage = networkImage("SettingsWifiIconActive");
            dto.text = state.ssid;
            dto.isActionButtonEnabled = true;
            trusted = viewModel->isWifiTrusted(state.ssid);
            // Remembered so that `trustedWifiNetworksChanged` can tell the removal of this network
            // from the removal of another.
            currentSSID_ = state.ssid;
            break;
        case PreferencesAutoConnectViewState::Case::noConnection:
            dto.networkImage = networkImage("SettingsWifiIconActive");
            dto.text = strings::settingsAutoNoConnection();
            break;
    }
    // With no connection the flag stays false and the image null, which makes `setDto` hide the
    // title button.
    if (dto.isActionButtonEnabled) {
        dto.actionButtonTitle =
            trusted ? strings::autoConnectUntrustCurrentNetwork() : strings::autoConnectTrustCurrentNetwork();
        dto.actionButtonImage = networkImage(trusted ? "SettingsRemoveIconActive" : "SettingsAddIconActive");
    }
    dto.textColor = ThemeColor::linkBlue();
    dto.actionButtonAction = viewModel->trustCurrentNetworkHandler();
    cell->setDto(std::move(dto));
}

// Rebuilds the whole list from `ethernetTrusted_` and `ssids_`, Ethernet first. These rows get a
// remove icon and no button title.
void PreferencesTrustedNetworksViewController::reloadTable() {
    std::vector<std::shared_ptr<const CellPresentable>> rows;
    const auto listed = [](const char* image, std::string text, std::function<void()> action) {
        auto row = std::make_shared<PreferencesTrustedNetworkCellDTO>();
        row->networkImage = networkImage(image);
        row->text = std::move(text);
        row->textColor = ThemeColor::primaryText();
        row->isActionButtonEnabled = true;
        row->actionButtonImage = networkImage("SettingsRemoveIcon");
        row->actionButtonAction = std::move(action);
        return row;
    };
    if (ethernetTrusted_) {
        rows.push_back(listed("SettingsEthernetIcon", strings::settingsAutoConnectEthernet(),
                              viewModel->untrustEthernetHandler()));
    }
    QPointer<PreferencesTrustedNetworksViewController> weak(this);
    for (const auto& ssid : ssids_) {
        // Each row captures its own copy of the name, as the loop variable refers into `ssids_`,
        // which the next report replaces. The model's handler is fetched at click time.
        rows.push_back(listed("SettingsWifiIcon", ssid, [weak, ssid] {
            if (weak) weak->viewModel->untrustWifiNetworkHandler()(ssid);
        }));
    }
    // The new rows must be in place before the reload, which reads them through the data source.
    rows_->cellItems = std::move(rows);
    tableView->reloadData();
}

// The first report is the initial load and sends no event. Later ones compare the old list with
// the new, and the order of the tests matters, because removing the current network also shortens
// the list. From {Home, Cafe} to {Cafe} while on Home sends `removeCurrentTrustWifi`; while on
// Cafe it sends `removeAnyTrustWifi`. A list of equal length sends nothing unless the current
// network dropped out.
void PreferencesTrustedNetworksViewController::trustedWifiNetworksChanged(const std::vector<std::string>& ssids) {
    if (isInitialItemUpdate_) {
        isInitialItemUpdate_ = false;
    } else {
        const auto contains = [](const std::vector<std::string>& list, const std::string& name) {
            return std::find(list.begin(), list.end(), name) != list.end();
        };
        if (currentSSID_ && contains(ssids_, *currentSSID_) && !contains(ssids, *currentSSID_)) {
            sendEvent(Constants::Analytics::Event::Action::removeCurrentTrustWifi);
        } else if (ssids.size() < ssids_.size()) {
            sendEvent(Constants::Analytics::Event::Action::removeAnyTrustWifi);
        } else if (ssids.size() > ssids_.size()) {
            sendEvent(Constants::Analytics::Event::Action::addTrustWifi);
        }
    }
    ssids_ = ssids;
    reloadTable();
}

void PreferencesTrustedNetworksViewController::ethernetTrustedChanged(bool trusted) {
    // A report that repeats the known value sends no event, though the table is still rebuilt.
    if (trusted != ethernetTrusted_)
        sendEvent(trusted ? Constants::Analytics::Event::Action::addTrustEthernet
                          : Constants::Analytics::Event::Action::removeTrustEthernet);
    ethernetTrusted_ = trusted;
    reloadTable();
}

void PreferencesTrustedNetworksViewController::sendEvent(Constants::Analytics::Event::Action action) const {
    track(routeServices().eventHandlers(), TrackingEvent::preferences(analyticsCategory, action));
}

}  // namespace zelk::app
