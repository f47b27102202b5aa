#pragma once

#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <memory>
#include <typeinfo>

#include "ZelkVPN/base/AppStateRelay.h"
#include "ZelkVPN/sidebar/PopoverPresentable.h"
#include "ZelkVPN/sidebar/SearchController.h"
#include "ZelkVPN/sidebar/SidebarChrome.h"
#include "ZelkVPN/sidebar/SidebarDataProvider.h"
#include "ZelkVPN/sidebar/SidebarTableDataSource.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

/// One sidebar, beside the map or in the tray's panel: the search field, the table of
/// recents, presets, favourites, countries and categories kept in step with the store,
/// the protocol and the VPN state, the search results over it, and in the panel a
/// bottom bar with the preferences and help buttons.
class SidebarController : public QWidget,
                          public RecentsUpdatesObserving,
                          public PopoverPresentable,
                          public SearchResultsPresenterProtocol {
public:
    /// The table's nominal row height, by which section reloads keep the visible rows in place.
    static constexpr int rowHeight = SidebarTableViewDataSource::rowItemHeight;

    SidebarController(std::shared_ptr<SidebarDataProvider> dataProvider, bool isBottomViewHidden,
                      QWidget* parent = nullptr);
    ~SidebarController() override;

    const std::shared_ptr<SidebarDataProvider>& dataProvider() const { return dataProvider_; }
    const std::shared_ptr<SidebarTableViewDataSource>& dataSource() const { return dataSource_; }
    SidebarSearchField* searchField() const { return searchField_; }
    QPushButton* preferencesButton() const { return preferencesButton_; }
    QPushButton* helpButton() const { return helpButton_; }
    QWidget* bottomView() const { return bottomView_; }
    TableView* tableView() const override { return tableView_; }
    QWidget* container() const override { return container_; }
    SearchController* currentSearchController() const { return currentSearchController_; }
    void setCurrentSearchController(SearchController* controller) override { currentSearchController_ = controller; }

    /// The search handler, made on first use.
    SearchHandler& searchHandler();
    bool hasSearchHandler() const { return searchHandler_ != nullptr; }
    /// Run with the gear button when it is pressed.
    std::function<void(QPushButton* button)> preferencesButtonAction;
    /// The space above the search field.
    void setTopViewConstraint(int constant);
    int topViewConstraint() const;

    /// All sections anew, from the store on a worker; applied on the main queue.
    void reloadData();
    void serverListUpdated() { reloadData(); }
    void reloadFavorites();
    void reloadPresets();
    void recentsDidUpdate() override;
    /// Every row in view configured again for the application's state.
    void reloadRowsKeepingSelection();
    /// The text of the search field changed.
    void handleWithSearchField();

protected:
    std::shared_ptr<core::AppStateManager> popoverStateManager() const override;
    /// The rows are first read when the sidebar first shows.
    void showEvent(QShowEvent* event) override;

private:
    using Rows = SidebarDataProvider::Rows;

    void setItems(Rows items, int selectionShift);
    void applyKeepingVisibleRows(Rows items, int delta);
    void reloadKeepingVisibleRows(int delta);
    /// Replaces the section of rows of `type` (led by its header) after row `anchor` with `section`.
    void replaceSection(Rows section, int anchor, const std::type_info& type);
    /// The index of the last row of `type`, or -1.
    int lastIndexOf(const std::type_info& type) const;
    void repositionPopover();
    /// Scrolls to keep the rows in view where they were when `delta` rows came above them.
    std::function<void()> keepVisibleRows(int delta);

    std::shared_ptr<SidebarDataProvider> dataProvider_;
    bool isBottomViewHidden_;
    QVBoxLayout* layout_ = nullptr;
    SidebarSearchField* searchField_ = nullptr;
    QWidget* container_ = nullptr;
    TableView* tableView_ = nullptr;
    QWidget* bottomView_ = nullptr;
    SidebarPreferencesButton* preferencesButton_ = nullptr;
    SidebarContextHelpButton* helpButton_ = nullptr;
    std::shared_ptr<SidebarTableViewDataSource> dataSource_;
    std::unique_ptr<SearchHandler> searchHandler_;
    QPointer<SearchController> currentSearchController_;
    std::shared_ptr<AppStateRelay> stateRelay_;
    std::shared_ptr<core::ServersUpdatable> serverListRelay_;
    platform::NotificationObservation favoritesObservation_;
    platform::NotificationObservation protocolObservation_;
    bool loaded_ = false;
    WorkInFlight workers_;
    /// This controller as the rows' popover presenter, held weakly by them.
    std::shared_ptr<PopoverPresentable> presenter_;
};

/// Makes the field its window's focus and puts the cursor behind the last character.
void focusWithCursorAtEnd(QLineEdit* field);

}  // namespace zelk::app
