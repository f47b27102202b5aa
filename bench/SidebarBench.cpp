// The main window's sidebar over a generated catalogue of 6,000 servers stored
// through the store, offscreen, each path against a bare Qt floor in turns within
// one run:
//  - BM_SidebarFilter/<text>: the text set in the sidebar's search field until its
//    results are applied on the main queue, laid out and painted once (the 0.15 s
//    wait after the last key is left out: the dispatch timers run on a virtual
//    clock, advanced past it at once) against the store queries the search makes
//    for that text, their titles in a QListView painted once;
//  - BM_SidebarScrollSearch: the results of "#" scrolled top to bottom, a page at
//    a time with each step painted, against a QListView over the same titles;
//  - BM_ServerListPopover: the server-list popover of the category with the most
//    servers opened until its rows are laid out and painted, against that
//    category's store queries, the titles it shows in a QListView painted once.
// The reported time is the path's; `path_us` and `floor_us` (for the scroll:
// `table_ms`, `list_ms`) are medians and `ratio` is their quotient.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QListView>
#include <QStringListModel>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "ScrollSupport.h"
#include "SidebarCatalogue.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/sidebar/ServerListViewController.h"
#include "ZelkVPN/sidebar/SidebarController.h"
#include "platform/dispatch/Clock.h"

using namespace zelk;
using namespace zelk::bench;

namespace {

constexpr std::size_t kServers = 6000;
/// The main window's sidebar beside the map.
const QSize kSidebarSize(260, 560);
/// One path against one floor per iteration.
const HopBatches kOnce{.batch = 1, .goal = 2.0, .hopCounter = "path_us", .floorCounter = "floor_us"};

/// Keeps the server-list description a row's "dots" button asks for.
class RecordingPopovers final : public app::PopoverPresentable {
public:
    void showServerList(const app::ServerListDTO& dto, QWidget*) override { shown = dto; }
    std::optional<app::ServerListDTO> shown;
};

/// Runs the main queue and Qt's events until `done` holds.
void settleUntil(const std::function<bool()>& done) {
    const bool settled = platform::RunLoop::runUntil(
        [&] {
            QApplication::processEvents();
            return done();
        },
        std::chrono::seconds(60));
    if (!settled) throw std::runtime_error("the sidebar did not settle");
}

/// The catalogue and the main window's sidebar, shown with its rows.
struct Setup {
    Setup() : sidebar(catalogue.sidebar, true) {
        sidebar.resize(kSidebarSize);
        sidebar.show();
        settleUntil([&] { return sidebar.tableView()->numberOfRows() > 0; });
    }
    ~Setup() {
        sidebar.searchField()->clear();
        platform::RunLoop::drain();
    }

    SidebarCatalogue catalogue{kServers, "com.zelkvpn.bench.sidebarui"};
    /// The search waits on the dispatch clock; the benchmark moves it.
    platform::ScopedVirtualClock clock;
    app::SidebarController sidebar;
};

std::unique_ptr<Setup> setup;
std::optional<std::string> setupFailure;

/// Types `text` into the empty search field and waits for its results laid out and
/// painted; seconds taken.
double showSearch(Setup& made, const std::string& text) {
    auto* field = made.sidebar.searchField();
    field->clear();
    platform::RunLoop::drain();
    QApplication::processEvents();

    const auto start = Clock::now();
    field->setText(QString::fromStdString(text));
    made.clock->advance(std::chrono::duration_cast<platform::DispatchClock::Duration>(
        std::chrono::duration<double>(app::SearchController::searchDataTimerInterval)));
    app::SearchController* search = made.sidebar.currentSearchController();
    if (!search) throw std::runtime_error("the search shows no results");
    settleUntil([&] { return !search->searchItems().empty(); });
    QApplication::processEvents();
    search->repaint();
    return secondsSince(start);
}

/// Shows `titles` in `list` and paints it once.
void showInList(QListView& list, QStringListModel& model, QStringList titles) {
    model.setStringList(std::move(titles));
    QApplication::processEvents();
    list.repaint();
}

/// What the search reads from the store for `text`, its titles in `list`; seconds taken.
double searchFloor(const core::DBHelper& db, QListView& list, QStringListModel& model, const std::string& text) {
    const auto start = Clock::now();
    const auto protocol = app::DefaultsKeys::currentVPNProtocol();
    QStringList titles;
    const auto servers = db.servers(protocol, {}, text);
    for (const auto& country : db.countries(protocol, {core::DBHelperServerCategory::standard}, text))
        titles << QString::fromStdString(country.name);
    for (const auto& city : db.citiesBySearchText(text, protocol)) {
        // A city's row shows the flag of its first server's country.
        benchmark::DoNotOptimize(db.serversWithCityName(protocol, city.name, std::nullopt));
        titles << QString::fromStdString(city.name);
    }
    if (app::SearchController::showsServerResults(text)) {
        for (const auto& server : servers) titles << QString::fromStdString(server.name);
    }
    const auto matching = db.categoriesWith(text);
    for (const auto& category : db.categoriesFrom(core::DBHelperServerCategory::supported(protocol))) {
        if (std::find(matching.begin(), matching.end(), category) != matching.end())
            titles << QString::fromStdString(category.name);
    }
    showInList(list, model, std::move(titles));
    return secondsSince(start);
}

void BM_SidebarFilter(benchmark::State& state, const std::string& text) {
    auto* made = setUpOnce(state, setup, setupFailure);
    if (!made) return;
    try {
        showSearch(*made, text);
        QStringListModel model;
        QListView list;
        setUpListFloor(list, model, app::SearchController::rowItemHeight,
                       made->sidebar.currentSearchController()->tableView()->size());
        hopsAgainstFloor(
            state, kOnce, [&] { return showSearch(*made, text); },
            [&] { return searchFloor(*made->catalogue.db, list, model, text); });
        state.counters["rows"] = static_cast<double>(made->sidebar.currentSearchController()->searchItems().size());
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}
BENCHMARK_CAPTURE(BM_SidebarFilter, ger, std::string("ger"))
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SidebarFilter, number, std::string("#1"))
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SidebarFilter, hash, std::string("#"))
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_SidebarScrollSearch(benchmark::State& state) {
    auto* made = setUpOnce(state, setup, setupFailure);
    if (!made) return;
    try {
        showSearch(*made, "#");
        auto* search = made->sidebar.currentSearchController();
        QStringList titles;
        for (const auto& row : search->searchItems()) titles << QString::fromStdString(row->title());
        QStringListModel model(titles);
        app::TableView& table = *search->tableView();
        compareWithList(state, table, model, app::SearchController::rowItemHeight,
                        [&] { return table.liveRowViewCount(); });
        state.counters["goal"] = 1.5;
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}
BENCHMARK(BM_SidebarScrollSearch)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);

/// The popover the sidebar opens for the specialty category with the most servers.
app::ServerListDTO largestCategoryPopover(Setup& made) {
    const auto presenter = std::make_shared<RecordingPopovers>();
    const auto& catalogue = made.catalogue;
    const auto rows = std::make_shared<app::CommonDataProvider>("", presenter, catalogue.resolver, catalogue.services);
    std::optional<app::ServerListDTO> largest;
    std::size_t most = 0;
    for (const auto& row : rows->specialtyItems()) {
        const auto* interactable = dynamic_cast<const app::SidebarItemInteractable*>(row.get());
        if (!interactable || !interactable->rightSideButtonConfiguration()) continue;
        presenter->shown.reset();
        interactable->rightSideButtonConfiguration()->action(nullptr, nullptr);
        if (!presenter->shown) continue;
        const auto servers = presenter->shown->dataProvider->readItems(app::ServerListDataType::server());
        if (servers && servers->size() > most) {
            most = servers->size();
            largest = presenter->shown;
        }
    }
    if (!largest || !largest->category) throw std::runtime_error("no category has servers");
    return *largest;
}

/// Opens the popover of `dto` until its rows and its server count are shown and
/// painted, then closes it; seconds until painted.
double openPopover(Setup& made, const app::ServerListDTO& dto, QSize* tableSize = nullptr) {
    const auto start = Clock::now();
    auto popover = std::make_unique<app::ServerListViewController>(
        dto, [] {}, made.catalogue.manager);
    popover->show();
    settleUntil([&] { return !popover->items().empty() && !popover->serverCount->text().isEmpty(); });
    QApplication::processEvents();
    popover->repaint();
    const double seconds = secondsSince(start);
    if (tableSize) *tableSize = popover->tableView->size();
    popover.reset();
    platform::RunLoop::drain();
    QApplication::processEvents();
    return seconds;
}

/// What the popover of `dto` reads from the store, the titles it shows in `list`; seconds taken.
double popoverFloor(const core::DBHelper& db, QListView& list, QStringListModel& model, const app::ServerListDTO& dto) {
    const auto start = Clock::now();
    const auto protocol = app::DefaultsKeys::currentVPNProtocol();
    // The header counts the category's servers; the list shows its countries, or its
    // servers when they are all in one country.
    const auto servers = db.serversWithCountryCode(protocol, std::nullopt, dto.listTitle);
    const auto countries = db.countries(protocol, {*dto.category}, "");
    QStringList titles;
    if (countries.size() == 1) {
        for (const auto& server : servers) titles << QString::fromStdString(server.name);
    } else {
        for (const auto& country : countries) titles << QString::fromStdString(country.name);
    }
    showInList(list, model, std::move(titles));
    return secondsSince(start);
}

void BM_ServerListPopover(benchmark::State& state) {
    auto* made = setUpOnce(state, setup, setupFailure);
    if (!made) return;
    try {
        const auto dto = largestCategoryPopover(*made);
        QSize tableSize;
        openPopover(*made, dto, &tableSize);
        QStringListModel model;
        QListView list;
        setUpListFloor(list, model, app::ServerListViewController::rowHeight, tableSize);
        hopsAgainstFloor(
            state, kOnce, [&] { return openPopover(*made, dto); },
            [&] { return popoverFloor(*made->catalogue.db, list, model, dto); });
        state.counters["rows"] = model.rowCount();
        state.SetLabel(dto.listTitle);
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}
BENCHMARK(BM_ServerListPopover)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    setup.reset();
    benchmark::Shutdown();
    return 0;
}
