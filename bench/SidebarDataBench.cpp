// The sidebar's rows against the store queries they are made of, in turns within
// one run, over a generated catalogue of 6,000 servers stored through the store:
// a whole sidebar (`SidebarDataProvider::sidebarItems`: recents, presets,
// favourites, countries and categories) against the same queries through
// `DBHelper`, and a search rebuild for "ger" and for "#1" (its cities, servers,
// countries and categories as the search shows them) against the queries the
// search makes for that text; the floors' queries share one opening of the
// store. Rows read the application's images as shipped.
// `hop_us`, `floor_us` are medians and `ratio` is their quotient.

#include <benchmark/benchmark.h>

#include <QGuiApplication>

#include <memory>
#include <optional>
#include <string>

#include "BenchSupport.h"
#include "SidebarCatalogue.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/sidebar/SearchDataProvider.h"

using namespace zelk;
using namespace zelk::bench;

namespace {

constexpr std::size_t kServers = 6000;

class NoPopovers final : public app::PopoverPresentable {
public:
    void showServerList(const app::ServerListDTO&, QWidget*) override {}
};

/// The store, the application's bundle and settings, and one sidebar of the main window.
struct Setup {
    Setup() { catalogue.sidebar->setDataPresentable(presenter); }

    int argc = 1;
    char name[16] = "bench_sidebar";
    char* argv[2] = {name, nullptr};
    QGuiApplication application{argc, argv};
    SidebarCatalogue catalogue{kServers, "com.zelkvpn.bench.sidebar"};
    std::shared_ptr<NoPopovers> presenter = std::make_shared<NoPopovers>();
};

std::unique_ptr<Setup> setup;
std::optional<std::string> setupFailure;

template <class Work>
double timed(Work&& work) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(work());
    return secondsSince(start);
}

void BM_SidebarItemsVersusTheirQueries(benchmark::State& state) {
    auto* made = setUpOnce(state, setup, setupFailure);
    if (!made) return;
    const auto& db = *made->catalogue.db;
    hopsAgainstFloor(
        state, {.batch = 1, .goal = 2.0},
        [&] { return timed([&] { return made->catalogue.sidebar->sidebarItems(nullptr); }); },
        [&] {
            return timed([&] {
                const auto opened = db.openStore();  // the queries share one opening, as the rows' do
                const auto protocol = app::DefaultsKeys::currentVPNProtocol();
                std::size_t rows = db.serverFlags(protocol, {}, "").size();
                rows += db.countries(protocol, {core::DBHelperServerCategory::standard}, "").size();
                rows += db.getRecentHistory(protocol, 5).size();
                rows += made->catalogue.db->presets(true).size();
                rows += db.getUserFavourites(protocol).size();
                rows += db.categoriesFrom(core::DBHelperServerCategory::supported(protocol)).size();
                return rows;
            });
        });
}
BENCHMARK(BM_SidebarItemsVersusTheirQueries)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SearchVersusItsQueries(benchmark::State& state, const std::string& text) {
    auto* made = setUpOnce(state, setup, setupFailure);
    if (!made) return;
    const auto& db = *made->catalogue.db;
    hopsAgainstFloor(
        state, {.batch = 1, .goal = 2.0},
        [&] {
            return timed([&] {
                const auto search = std::make_shared<app::SearchDataProvider>(
                    text, made->presenter, made->catalogue.resolver, made->catalogue.services);
                return search->regionItems().size() + search->serverItems().size() +
                       search->commonDataProvider()->countryItems().size() +
                       search->commonDataProvider()->specialtyItems().size();
            });
        },
        [&] {
            return timed([&] {
                const auto opened = db.openStore();  // the queries share one opening, as the rows' do
                const auto protocol = app::DefaultsKeys::currentVPNProtocol();
                std::size_t rows = db.servers(protocol, {}, text).size();
                rows += db.countries(protocol, {core::DBHelperServerCategory::standard}, text).size();
                for (const auto& city : db.citiesBySearchText(text, protocol)) {
                    rows += db.serversWithCityName(protocol, city.name, std::nullopt).size();
                }
                rows += db.categoriesFrom(core::DBHelperServerCategory::supported(protocol)).size();
                rows += db.categoriesWith(text).size();
                return rows;
            });
        });
}
BENCHMARK_CAPTURE(BM_SearchVersusItsQueries, ger, std::string("ger"))
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchVersusItsQueries, number, std::string("#1"))
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    setup.reset();
    benchmark::Shutdown();
}
