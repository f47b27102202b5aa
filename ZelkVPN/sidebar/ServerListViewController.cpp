/*
 * Builds the popover's widgets and fills them from the description's provider. The constructor
 * lays everything out, then asks for two reads: one for the server count and one that decides
 * which segments exist. Answers return on the main queue through request, and the paths from
 * applySegments, segmentChanged and loadItems end in showItems, which swaps items_ and reloads the
 * table. The table then asks this object, its data source, for rows, and viewForRow sets each
 * bubble from the current connection state.
 */
#include "ZelkVPN/sidebar/ServerListViewController.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/base/Routes.h"
#include "ZelkVPN/sidebar/ServerListItemView.h"
#include "ZelkVPN/sidebar/ServerListProviders.h"
#include "ZelkVPN/sidebar/SidebarRowViews.h"
#include "ZelkVPN/uikit/Palette.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

using StateCase = core::AppStateManagerConstants::AppState::Case;

// Null when the route services carry no state manager function. The popover still works then,
// without a relay and with the bubbles hidden.
std::shared_ptr<core::AppStateManager> ServerListViewController::applicationStateManager() {
    const auto services = routeServices();
    return services.appStateManager ? services.appStateManager() : nullptr;
}

ServerListViewController::ServerListViewController(const ServerListDTO& dto, std::function<void()> closeAction,
                                                   std::shared_ptr<core::AppStateManager> appStateManager)
    : tableView(new TableView(this)),
      segmentedControl(new SegmentedControl(this)),
      nameField(new QLabel(this)),
      imageView(new QLabel(this)),
      serverCount(new QLabel(this)),
      quickConnectButton(
          new ZelkButton(ZelkButtonConfiguration::title(localizedString("quickConnectButtonTitle")), this)),
      bottomSeparator(new QWidget(this)),
      bottomView(new QWidget(this)),
      closeButton(new QPushButton(QStringLiteral("\u2715"), this)),
      closeAction_(std::move(closeAction)),
      listTitle_(dto.listTitle),
      image_(dto.image),
      selectAction_(dto.selectAction),
      performQuickConnect_(dto.quickConnectAction),
      dataProvider_(dto.dataProvider),
      category_(dto.category),
      appStateManager_(std::move(appStateManager)),
      self_(this, [](TableViewDataSource*) {}) {
    setObjectName("ServerListViewController");
    setFixedWidth(280);
    // Auto-fill makes Qt paint the Window colour behind the children, so the white set below shows
    // even when this is a plain child widget.
    setAutoFillBackground(true);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, Qt::white);
    colours.setColor(QPalette::Base, Qt::white);
    setPalette(colours);

    // viewForRow reads the connection state afresh, so reloading the table is enough to move the
    // bubble to the rows of the newly connected server.
    if (appStateManager_) {
        stateRelay_ = std::make_shared<AppStateRelay>(this, [this](const auto& state, const auto&) {
            if (state.stateCase() == StateCase::connected) tableView->reloadData();
        });
        appStateManager_->registerAppStateDelegate(stateRelay_);
    }

    // The table: rows of 24, their view registered under its class name.
    registerSidebarViews();
    // The lookup follows registerSidebarViews so that the views' factories are in place. The
    // identifier must stay the one viewForRow passes to makeView.
    if (auto factory = ViewFactoryRegistry::shared().nib(itemIdentifier))
        tableView->registerView(itemIdentifier, *factory);
    tableView->allowsSelection = false;
    tableView->selectionColor = Qt::transparent;
    // self_ points to this object with a deleter that does nothing: the table gets the shared
    // pointer it takes, but releasing it can't delete the controller, whose lifetime belongs to
    // its own owner.
    tableView->setDataSource(self_);

    // The line above the bottom area: black at 0.07, half a point.
    bottomSeparator->setFixedHeight(1);
    // Alpha runs from 0 to 255: 0.07 × 255 = 17.85, rounded to 18.
    setBackgroundColor(bottomSeparator, QColor(0, 0, 0, 18));
    bottomView->setFixedHeight(8);

    auto* column = new QVBoxLayout(this);
    // Of the fixed width of 280, the side margins leave 280 - 12 - 12 = 256 for the content.
    column->setContentsMargins(12, 10, 12, 0);
    column->setSpacing(8);
    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    imageView->setFixedSize(serverListHeaderImageSide, serverListHeaderImageSide);
    header->addWidget(imageView, 0, Qt::AlignTop);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(nameField);
    titles->addWidget(serverCount);
    header->addLayout(titles, 1);
    closeButton->setFlat(true);
    closeButton->setFocusPolicy(Qt::NoFocus);
    closeButton->setFixedSize(20, 20);
    header->addWidget(closeButton, 0, Qt::AlignTop);
    column->addLayout(header);
    column->addWidget(quickConnectButton);
    column->addWidget(segmentedControl);
    // The table is the one item with a stretch factor, so it takes the height the others leave of
    // the fixed 380.
    column->addWidget(tableView, 1);
    column->addWidget(bottomSeparator);
    column->addWidget(bottomView);
    setFixedHeight(380);

    nameField->setFont(systemFont(14, QFont::DemiBold));
    serverCount->setFont(systemFont(11));
    serverCount->setTextFormat(Qt::PlainText);
    setTextColor(serverCount, AppColor::sectionHeaderText());
    QObject::connect(closeButton, &QPushButton::clicked, this, [this] {
        if (closeAction_) closeAction_();
    });
    // Capturing the bare `this` works because the control is a child of this widget and goes with
    // it.
    segmentedControl->clickAction = [this](int index) { segmentChanged(index); };

    setupHeader();
    setupSegments();
    quickConnectButton->clickAction = [this] {
        if (performQuickConnect_) performQuickConnect_();
    };
}

// Waits for background reads still running, so none outlives the controller. Answers already
// queued for the main thread are not waited for; the QPointer check in request drops those. A slow
// read therefore holds up the closing.
ServerListViewController::~ServerListViewController() { reads_.waitUntilDone(); }

// The one way from this class to the provider. Without a provider nothing is read and `answer`
// isn't called, so callers can't count on it to run. Callers may capture a bare `this` in
// `answer`, because it is called only after the QPointer shows the controller still exists.
void ServerListViewController::request(const ServerListDataType& type,
                                       std::function<void(std::optional<ServerListItems>)> answer) {
    if (!dataProvider_) return;
    // The read is ours, so this controller can wait for it before it goes.
    dispatchOnGlobal([provider = dataProvider_, type, self = QPointer<ServerListViewController>(this),
                      answer = std::move(answer), running = reads_.begin()]() mutable {
        // readItems is called directly instead of the provider's items, because `running` must be
        // held by the closure that does the read: the destructor waits on it.
        auto rows = provider->readItems(type);
        dispatchOnMain([self, answer = std::move(answer), rows = std::move(rows)]() mutable {
            if (self) answer(std::move(rows));
        });
    });
}

void ServerListViewController::setupHeader() {
    setPlainTitle(nameField, listTitle_);
    imageView->setPixmap(QPixmap::fromImage(image_));
    request(ServerListDataType::server(category_), [this](std::optional<ServerListItems> servers) {
        // No list counts as 0, so the label still gets a number.
        const auto count = servers ? static_cast<long long>(servers->size()) : 0;
        serverCount->setText(QString::fromStdString(std::to_string(count) + " " + localizedString("sideBarServers")));
    });
}

void ServerListViewController::setupSegments() {
    // The provider's type decides the companion of the servers segment: countries for a category,
    // regions for the others. A city's provider answers nullopt for regions and so ends with
    // servers alone.
    const bool category = dynamic_cast<const ServerListCategoryDataProvider*>(dataProvider_.get()) != nullptr;
    const auto asked = category ? ServerListDataType::country() : ServerListDataType::region();
    request(asked, [this, asked](std::optional<ServerListItems> answer) {
        segments_ = {ServerListDataType::server(category_)};
        // The companion goes in front and so becomes the list shown first. A country with three
        // cities gives {region, server}; with one city the answer is nullopt and {server} remains.
        if (answer) segments_.insert(segments_.begin(), asked);
        applySegments();
    });
}

void ServerListViewController::applySegments() {
    std::vector<std::string> labels;
    for (const auto& segment : segments_) {
        switch (segment.kind) {
            case ServerListDataType::Kind::region: labels.push_back(localizedString("serversListRegions")); break;
            case ServerListDataType::Kind::country: labels.push_back(localizedString("serversListCountries")); break;
            case ServerListDataType::Kind::server: labels.push_back(localizedString("serversListServers")); break;
        }
    }
    segmentedControl->setSegments(std::move(labels));
    // front() on an empty vector is undefined, so this check has to come before the request.
    if (segments_.empty()) return;
    // The earlier answer served only to show that the list exists; its rows were not kept, so the
    // first segment is read here for display.
    request(segments_.front(), [this](std::optional<ServerListItems> answer) {
        if (answer) showItems(std::move(*answer));
    });
}

void ServerListViewController::segmentChanged(int index) {
    std::optional<ServerListDataType> type;
    // An index outside the list leaves `type` empty, and loadItems then clears the table. With two
    // segments, 0 and 1 choose a list, while -1 and 2 clear it.
    if (index >= 0 && index < static_cast<int>(segments_.size())) type = segments_[static_cast<std::size_t>(index)];
    loadItems(type);
}

void ServerListViewController::loadItems(const std::optional<ServerListDataType>& type) {
    if (!type) {
        showItems({});
        return;
    }
    request(*type, [this](std::optional<ServerListItems> answer) {
        // An answer of nullopt leaves the present rows in place; an empty list clears them.
        if (answer) showItems(std::move(*answer));
    });
}

// items_ must change before the reload, since the table's row count and views are taken from it.
void ServerListViewController::showItems(ServerListItems items) {
    items_ = std::move(items);
    tableView->reloadData();
}

int ServerListViewController::numberOfRows(TableView&) { return static_cast<int>(items_.size()); }

int ServerListViewController::heightOfRow(TableView&, int) { return rowHeight; }

QWidget* ServerListViewController::viewForRow(TableView& table, int row) {
    // Guards the index into items_ below.
    if (row < 0 || row >= static_cast<int>(items_.size())) return nullptr;
    auto* view = dynamic_cast<ServerListItemView*>(table.makeView(itemIdentifier));
    if (!view) return nullptr;
    const auto& item = *items_[static_cast<std::size_t>(row)];
    bool inUse = false;
    if (appStateManager_ && appStateManager_->appState().stateCase() == StateCase::connected) {
        if (const auto server = appStateManager_->intendedServer()) {
            // A row offers just a title, whatever its kind, so the match is by name: the server in
            // use, its city and its country each mark their row, depending on which list is shown.
            inUse =
                item.title() == server->name || item.title() == server->cityName || item.title() == server->countryName;
        }
    }
    view->connectionStatusBubble->setVisible(inUse);
    view->configure(item);
    return view;
}

// Runs at each hide, so selectAction_ is called again if the popover is shown and hidden once
// more.
void ServerListViewController::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (selectAction_) selectAction_();
}

}  // namespace zelk::app
