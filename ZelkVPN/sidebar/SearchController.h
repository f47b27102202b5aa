#pragma once

#include <QLineEdit>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ZelkVPN/sidebar/ConnectionSources.h"
#include "ZelkVPN/sidebar/PopoverPresentable.h"
#include "ZelkVPN/sidebar/SearchDataProvider.h"
#include "ZelkVPN/sidebar/SidebarServices.h"
#include "ZelkVPN/sidebar/SidebarTableDataSource.h"
#include "ZelkVPN/uikit/ViewHelpers.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::app {

/// The search results over the sidebar: countries, cities, servers (only for a text
/// with "#" or a digit) and categories, rebuilt on the search queue 0.15 s after
/// the last change of the text, with one analytics hit 2.0 s after it.
class SearchController : public QWidget, public PopoverPresentable {
public:
    static constexpr double searchDataTimerInterval = 0.15;
    static constexpr double analyticsTimerInterval = 2.0;
    static constexpr int rowItemHeight = 26;
    static constexpr const char* searchQueueLabel = "com.zelkvpn.searchQueue";

    SearchController(std::shared_ptr<const SidebarConnectionInteractionResolver> connectionInteractionHandler,
                     SidebarServices services = SidebarServices::applicationServices());
    ~SearchController() override;

    TableView* tableView() const override { return tableView_; }
    const std::shared_ptr<SidebarTableViewDataSource>& dataSource() const { return dataSource_; }
    const std::vector<std::shared_ptr<SidebarItemProtocol>>& searchItems() const { return searchItems_; }
    void setSearchItems(std::vector<std::shared_ptr<SidebarItemProtocol>> items);

    std::string searchText;
    /// The text has "#" or a decimal digit of any script.
    static bool showsServerResults(const std::string& text);

    /// Called right after `searchText` changed: the rebuild and the hit start waiting anew.
    void restartTimers();
    void refreshSearchData();
    void sendAnalytics();
    /// Leaving the sidebar empties the results and drops a pending rebuild.
    void removeFromSidebar();

protected:
    std::shared_ptr<core::AppStateManager> popoverStateManager() const override;
    void hideEvent(QHideEvent* event) override;

    /// The rows of `text` in their sections, or the one no-results row; reads the store
    /// on the calling thread (the search queue).
    static std::pair<std::shared_ptr<SearchDataProvider>, std::vector<std::shared_ptr<SidebarItemProtocol>>>
    buildSearchItems(const std::string& text, std::shared_ptr<PopoverPresentable> presenter,
                     std::shared_ptr<const SidebarConnectionInteractionResolver> handler,
                     const SidebarServices& services);

private:
    TableView* tableView_;
    std::shared_ptr<const SidebarConnectionInteractionResolver> connectionInteractionHandler_;
    SidebarServices services_;
    std::shared_ptr<SidebarTableViewDataSource> dataSource_;
    platform::DispatchQueue::Ptr searchQueue_ = platform::DispatchQueue::serial(searchQueueLabel);
    /// The provider of the latest rebuild: its rows' popover actions refer to it weakly.
    std::shared_ptr<SearchDataProvider> dataProvider_;
    platform::DispatchWorkItem::Ptr searchDataTimer_;
    platform::DispatchWorkItem::Ptr analyticsTimer_;
    std::vector<std::shared_ptr<SidebarItemProtocol>> searchItems_;
    WorkInFlight rebuilds_;
    /// The popover presenter of the rebuilt rows: this controller, held weakly by the rows.
    std::shared_ptr<PopoverPresentable> presenter_;
};

/// Where the search results are shown: the sidebar.
class SearchResultsPresenterProtocol {
public:
    virtual ~SearchResultsPresenterProtocol() = default;
    /// The area the results cover.
    virtual QWidget* container() const = 0;
    virtual void setCurrentSearchController(SearchController* controller) = 0;
};

/// Shows the search results in the sidebar on the first text and hands them every text.
class SearchHandler {
public:
    SearchHandler(SearchResultsPresenterProtocol* searchResultsPresenter,
                  std::shared_ptr<const SidebarConnectionInteractionResolver> connectionInteractionHandler,
                  SidebarServices services);

    /// The results controller, made on first use; owned by the handler while not shown.
    SearchController* searchController();
    void searchAction(QLineEdit* sender);
    void presentSearchControllerIfNeeded(QLineEdit* field);

private:
    SearchResultsPresenterProtocol* searchResultsPresenter_;
    std::shared_ptr<const SidebarConnectionInteractionResolver> connectionInteractionHandler_;
    SidebarServices services_;
    std::unique_ptr<SearchController> searchController_;
};

}  // namespace zelk::app
