#pragma once

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkVPN/base/AppStateRelay.h"
#include "ZelkVPN/sidebar/ServerListItems.h"
#include "ZelkVPN/uikit/Controls.h"
#include "ZelkVPN/uikit/TableView.h"
#include "ZelkVPN/uikit/ViewHelpers.h"
#include "ZelkVPN/uikit/ZelkButton.h"

namespace zelk::app {

/// The server-list popover's content: a header with the list's title, image, server
/// count and quick-connect button, segments for regions or countries and servers, and
/// the rows of the chosen list. Its lists come from the description's provider.
class ServerListViewController : public QWidget, public TableViewDataSource {
public:
    static constexpr int rowHeight = 24;
    static constexpr const char* itemIdentifier = "ServerListItemView";

    /// Registers with `appStateManager` (the application's by default) to mark the
    /// connected server's rows once the state becomes connected.
    ServerListViewController(const ServerListDTO& dto, std::function<void()> closeAction,
                             std::shared_ptr<core::AppStateManager> appStateManager = applicationStateManager());
    ~ServerListViewController() override;

    TableView* tableView;
    SegmentedControl* segmentedControl;
    QLabel* nameField;
    QLabel* imageView;
    QLabel* serverCount;
    ZelkButton* quickConnectButton;
    QWidget* bottomSeparator;
    QWidget* bottomView;
    QPushButton* closeButton;

    const std::vector<std::shared_ptr<ListItemPresentable>>& items() const { return items_; }
    const std::vector<ServerListDataType>& segmentedControlSegments() const { return segments_; }

    /// Shows the list of the segment at `index` (none: an empty list).
    void segmentChanged(int index);
    void loadItems(const std::optional<ServerListDataType>& type);

    int numberOfRows(TableView& table) override;
    int heightOfRow(TableView& table, int row) override;
    QWidget* viewForRow(TableView& table, int row) override;

    static std::shared_ptr<core::AppStateManager> applicationStateManager();

protected:
    void hideEvent(QHideEvent* event) override;

private:
    void setupHeader();
    void setupSegments();
    void applySegments();
    /// Reads `type` from the provider on the global queue; `answer` runs on the main queue while
    /// this controller lives.
    void request(const ServerListDataType& type, std::function<void(std::optional<ServerListItems>)> answer);
    void showItems(ServerListItems items);

    std::function<void()> closeAction_;
    std::string listTitle_;
    QImage image_;
    std::function<void()> selectAction_;
    std::function<void()> performQuickConnect_;
    std::shared_ptr<const ServerListDataProviding> dataProvider_;
    std::optional<core::DBHelperServerCategory> category_;
    std::shared_ptr<core::AppStateManager> appStateManager_;
    std::shared_ptr<AppStateRelay> stateRelay_;
    std::shared_ptr<TableViewDataSource> self_;
    std::vector<std::shared_ptr<ListItemPresentable>> items_;
    std::vector<ServerListDataType> segments_;
    WorkInFlight reads_;
};

}  // namespace zelk::app
