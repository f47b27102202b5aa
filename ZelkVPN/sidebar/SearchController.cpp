/*
 * Runs the sidebar search from a keystroke to the rows on screen. SearchHandler puts the
 * controller into the sidebar, stores the field's text in it and restarts its timers; when the
 * short timer fires, the rows are built on a serial background queue and handed back to the main
 * queue for display. Widgets, timers and the stored rows belong to the main queue, while the
 * background part works on copies taken beforehand. The controller outlives a single search:
 * leaving the sidebar detaches it, and the next text attaches it again.
 */
#include "ZelkVPN/sidebar/SearchController.h"

#include <QScrollBar>
#include <QVBoxLayout>

#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/sidebar/CommonDataProvider.h"
#include "ZelkVPN/sidebar/SidebarController.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

namespace {

/// Work on the main queue after `seconds`, cancelled by cancelling the item.
platform::DispatchWorkItem::Ptr scheduleOnMain(double seconds, platform::Work work) {
    // The item is returned so that the caller can cancel it while it still waits.
    auto item = platform::DispatchWorkItem::make(std::move(work));
    platform::DispatchQueue::main()->asyncAfter(
        std::chrono::duration_cast<platform::DispatchClock::Duration>(std::chrono::duration<double>(seconds)), item);
    return item;
}

}  // namespace

// presenter_ points at this very object with a deleter that does nothing, so it lends the
// controller without owning it. Rebuilds take weak copies, which can no longer be locked once the
// controller and its presenter_ are gone.
SearchController::SearchController(
    std::shared_ptr<const SidebarConnectionInteractionResolver> connectionInteractionHandler, SidebarServices services)
    : tableView_(new TableView(this)),
      connectionInteractionHandler_(std::move(connectionInteractionHandler)),
      services_(std::move(services)),
      presenter_(static_cast<PopoverPresentable*>(this), [](PopoverPresentable*) {}) {
    setObjectName("SearchController");
    setFocusPolicy(Qt::NoFocus);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 10, 0, 0);
    layout->addWidget(tableView_);
    QPalette colours = tableView_->palette();
    colours.setColor(QPalette::Base, Qt::white);
    tableView_->setPalette(colours);
    // The results lie over the sidebar's own list: the band above the table is
    // painted too, so that no row of that list shows through it.
    QPalette own = palette();
    own.setColor(QPalette::Window, Qt::white);
    setPalette(own);
    setAutoFillBackground(true);
    dataSource_ =
        SidebarTableViewDataSource::make(tableView_, services_.appStateManager ? services_.appStateManager() : nullptr,
                                         services_.dbHelper ? services_.dbHelper() : nullptr);
    // Scrolling by the user ends the open row's selection and closes its popover.
    QObject::connect(tableView_->verticalScrollBar(), &QScrollBar::actionTriggered, this,
                     [this](int) { didLiveScroll(); });
    // Sent once per controller, at construction, not each time the results are shown again.
    if (services_.eventHandlers) {
        track(services_.eventHandlers(), TrackingEvent::screenView(AnalyticsScreen::search));
    }
}

SearchController::~SearchController() {
    if (searchDataTimer_) searchDataTimer_->cancel();
    if (analyticsTimer_) analyticsTimer_->cancel();
    // A running rebuild may have locked presenter_, whose empty deleter does not keep this object
    // alive, so destruction waits for the rebuilds begun.
    rebuilds_.waitUntilDone();
}

bool SearchController::showsServerResults(const std::string& text) {
    // Whole code points are checked, because a digit outside the 16-bit range would otherwise
    // appear as two surrogates and be missed. "us#" and "us12" give true, "germany" gives false,
    // and a superscript two is no decimal digit.
    for (const char32_t character : QString::fromStdString(text).toUcs4()) {
        if (character == U'#' || QChar::category(character) == QChar::Number_DecimalDigit) return true;
    }
    return false;
}

void SearchController::setSearchItems(std::vector<std::shared_ptr<SidebarItemProtocol>> items) {
    // The data source gets the new rows before the table reloads, so the reload does not show the
    // old ones.
    searchItems_ = std::move(items);
    dataSource_->setItems(searchItems_);
    tableView_->reloadData();
}

// Each call replaces both waiting items. Keystrokes at 0, 0.1 and 0.2 s thus lead to one rebuild
// at about 0.35 s and one analytics hit at about 2.2 s.
void SearchController::restartTimers() {
    if (searchDataTimer_) searchDataTimer_->cancel();
    searchDataTimer_ = scheduleOnMain(searchDataTimerInterval, [self = QPointer<SearchController>(this)] {
        if (self) self->refreshSearchData();
    });
    if (analyticsTimer_) analyticsTimer_->cancel();
    analyticsTimer_ = scheduleOnMain(analyticsTimerInterval, [self = QPointer<SearchController>(this)] {
        if (self) self->sendAnalytics();
    });
}

void SearchController::refreshSearchData() {
    // Everything the rebuild reads is copied here, on the main queue: the controller
    // may go while the rebuild runs, and only the main queue touches it.
    dispatchOnGlobal([self = QPointer<SearchController>(this), queue = searchQueue_, text = searchText,
                      presenter = std::weak_ptr(presenter_), handler = connectionInteractionHandler_,
                      services = services_, running = rebuilds_.begin()] {
        if (!self) return;
        // The serial queue lets one rebuild at a time do its reading. Using sync keeps this
        // lambda, and with it the value from rebuilds_.begin(), alive until the build has ended,
        // which is what the destructor waits for.
        queue->sync([&] {
            auto [provider, rows] = buildSearchItems(text, presenter.lock(), handler, services);
            dispatchOnMain([self, provider = std::move(provider), rows = std::move(rows)]() mutable {
                // Checked again because the controller may have been destroyed between posting
                // this work and running it.
                if (!self) return;
                // The provider must be kept here: the city rows refer to it weakly, and their
                // "dots" action does nothing once it is gone.
                self->dataProvider_ = std::move(provider);
                self->setSearchItems(std::move(rows));
            });
        });
    });
}

// Being static, it cannot reach the controller's members from the search queue; what it needs
// comes in as arguments.
std::pair<std::shared_ptr<SearchDataProvider>, std::vector<std::shared_ptr<SidebarItemProtocol>>>
SearchController::buildSearchItems(const std::string& text, std::shared_ptr<PopoverPresentable> presenter,
                                   std::shared_ptr<const SidebarConnectionInteractionResolver> handler,
                                   const SidebarServices& services) {
    const auto noResults = std::make_shared<SidebarHeaderItem>(localizedString("searchNoResultsFound"));
    // The provider's methods use dbHelper() without a null test, so a missing database has to be
    // caught before one is made.
    if (!services.dbHelper || !services.dbHelper()) return {nullptr, {noResults}};
    auto provider = std::make_shared<SearchDataProvider>(text, std::move(presenter), std::move(handler), services);
    std::vector<std::shared_ptr<SidebarItemProtocol>> rows;
    // Adds a section with its header on top. The rows.empty() test below counts on prepend leaving
    // an empty section empty; a lone header would hide the no-results row.
    const auto add = [&rows](const std::string& key, std::vector<std::shared_ptr<SidebarItemProtocol>> section) {
        section = SidebarHeaderItem::prepend(localizedString(key), std::move(section));
        rows.insert(rows.end(), section.begin(), section.end());
    };
    add("sideBarCountryList", provider->commonDataProvider()->countryItems());
    add("serversListRegions", provider->regionItems());
    // The text "de" yields no server section, "de 12" does.
    if (showsServerResults(text)) add("searchServersSectionTitle", provider->serverItems());
    add("sideBarSpecialtyServers", provider->commonDataProvider()->specialtyItems());
    if (rows.empty()) rows.push_back(noResults);
    return {std::move(provider), std::move(rows)};
}

// Reads the text when the timer fires, so the hit carries the latest one; a field cleared by then
// sends nothing.
void SearchController::sendAnalytics() {
    if (searchText.empty() || !services_.eventHandlers) return;
    track(services_.eventHandlers(), TrackingEvent::appUsage({Constants::Analytics::Event::Action::searchKeyword,
                                                              std::nullopt, searchText, std::nullopt}));
}

std::shared_ptr<core::AppStateManager> SearchController::popoverStateManager() const {
    return services_.appStateManager ? services_.appStateManager() : nullptr;
}

void SearchController::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Only the rebuild is dropped. The analytics timer runs on, so a text typed just before hiding
    // is still reported.
    if (searchDataTimer_) searchDataTimer_->cancel();
}

void SearchController::removeFromSidebar() {
    // Hiding a visible controller runs hideEvent, which cancels the waiting rebuild. Clearing the
    // parent then marks it as not shown for presentSearchControllerIfNeeded.
    hide();
    setParent(nullptr);
    setSearchItems({});
}

// ---- SearchHandler

SearchHandler::SearchHandler(SearchResultsPresenterProtocol* searchResultsPresenter,
                             std::shared_ptr<const SidebarConnectionInteractionResolver> connectionInteractionHandler,
                             SidebarServices services)
    : searchResultsPresenter_(searchResultsPresenter),
      connectionInteractionHandler_(std::move(connectionInteractionHandler)),
      services_(std::move(services)) {}

SearchController* SearchHandler::searchController() {
    if (!searchController_)
        searchController_ = std::make_unique<SearchController>(connectionInteractionHandler_, services_);
    return searchController_.get();
}

void SearchHandler::searchAction(QLineEdit* sender) {
    presentSearchControllerIfNeeded(sender);
    // The text is only stored here; the rebuild and the hit read it when their timers fire.
    searchController()->searchText = sender->text().toStdString();
    searchController()->restartTimers();
}

void SearchHandler::presentSearchControllerIfNeeded(QLineEdit* field) {
    SearchController* controller = searchController();
    // Having a parent means being shown already, so later keystrokes stop here and do not move the
    // cursor to the end of the field.
    if (controller->parentWidget()) return;
    QWidget* container = searchResultsPresenter_->container();
    controller->setParent(container);
    pinToEdges(controller, container);
    // Needed after setParent, which leaves a widget hidden; raise then puts it above its siblings
    // in the container.
    controller->show();
    controller->raise();
    searchResultsPresenter_->setCurrentSearchController(controller);
    focusWithCursorAtEnd(field);
}

}  // namespace zelk::app
