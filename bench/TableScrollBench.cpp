// Scrolling 6,000 rows from top to bottom, a page at a time, each step painted:
// the kit's TableView (row widgets made by identifier and reused) against a
// QListView over the same model (delegate painting, no widgets), offscreen.
// The reported time is the TableView's pass; `table_ms` and `list_ms` are the
// median passes and `ratio` is table / list. BM_TableScroll shows plain labels;
// BM_SidebarScroll the sidebar's server rows (flag with badge, the "dots", the
// looks of a connected application read from its state manager and store).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLabel>
#include <QStringListModel>

#include <memory>

#include "ScrollSupport.h"
#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkAppCore/connection/LastConnectionIntent.h"
#include "ZelkAppCore/database/tests/ServerEntries.h"
#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/sidebar/SidebarTableDataSource.h"
#include "ZelkVPN/uikit/TableView.h"
#include "ZelkVPN/uikit/ViewHelpers.h"
#include "platform/bundle/Bundle.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/support/TestSupport.h"

namespace {

using zelk::bench::compareWithList;
constexpr int kRows = 6000;
constexpr int kRowHeight = 28;
const QSize kViewSize(360, 480);

QStringList& names() {
    static QStringList list = [] {
        QStringList made;
        for (int i = 0; i < kRows; ++i) made << QStringLiteral("Server %1 · Frankfurt #%2").arg(i).arg(i % 97);
        return made;
    }();
    return list;
}

/// Rows of the model, each a label made by identifier and reused.
class ModelSource final : public zelk::app::TableViewDataSource {
public:
    explicit ModelSource(QStringListModel& model) : model_(model) {}
    int numberOfRows(zelk::app::TableView&) override { return model_.rowCount(); }
    int heightOfRow(zelk::app::TableView&, int) override { return kRowHeight; }
    QWidget* viewForRow(zelk::app::TableView& table, int row) override {
        auto* label = static_cast<QLabel*>(table.makeView("ServerRow"));
        label->setText(model_.data(model_.index(row)).toString());
        return label;
    }

private:
    QStringListModel& model_;
};

void BM_TableScroll(benchmark::State& state) {
    QStringListModel model(names());
    zelk::app::PlainTableView table;
    table.registerView("ServerRow", [] { return new QLabel; });
    auto source = std::make_shared<ModelSource>(model);
    table.resize(kViewSize);
    table.setDataSource(source);
    table.show();
    compareWithList(state, table, model, kRowHeight, [&] { return table.liveRowViewCount(); });
}
BENCHMARK(BM_TableScroll)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SidebarScroll(benchmark::State& state) {
    using namespace zelk;
    testsupport::TemporaryDirectory folder("zelk-bench-sidebar-scroll");
    ::setenv("XDG_DATA_HOME", (folder.path() / "data").c_str(), 1);
    ::setenv("ZELK_RESOURCE_DIR", ZELK_BENCH_APP_RESOURCES, 1);
    platform::Bundle::setMain(app::makeApplicationBundle());
    platform::UserDefaults::setStandard(
        std::make_shared<platform::UserDefaults>("com.zelkvpn.bench.scroll", folder.path() / "config"));
    auto db = std::make_shared<core::DBHelper>(std::vector<std::string>{"openvpn_udp"},
                                               "5c1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f5");
    db->initiliazeRealm();
    const auto servers = core::testing::decodables({core::testing::Entry{.id = 1, .name = "Germany #1"}});
    db->replaceLocations(servers);
    db->replaceServers(servers);
    auto manager = core::AppStateManager::make(std::make_shared<core::ConnectionHandler>(
        nullptr, nullptr, std::make_shared<core::VPNConfigProvider>(nullptr, nullptr, nullptr, nullptr),
        core::UserSession::make(nullptr, nullptr, db, nullptr), db));
    core::LastConnectionIntent intent;
    intent.countryCode = "de";
    core::LastConnectionIntent::setCurrent(intent);
    manager->setState(core::AppStateManagerConstants::AppState::Case::connected, std::nullopt);
    platform::RunLoop::drain();

    // A flag with a load badge, one per country as the sidebar draws them.
    std::vector<QImage> flags;
    for (int country = 0; country < 60; ++country) {
        QImage flag(QSize(16, 16) * 2, QImage::Format_ARGB32_Premultiplied);
        flag.setDevicePixelRatio(2);
        flag.fill(QColor::fromHsv(country * 6, 160, 220));
        flags.push_back(app::composed(QSize(16, 16), flag, 0, app::imageNamed("sidebarServerGood", QSize(8, 8)),
                                      QRectF(9, 9, 7, 7)));
    }
    const auto dots = app::imageNamed("dots");
    std::vector<std::shared_ptr<app::SidebarItemProtocol>> rows;
    for (int i = 0; i < kRows; ++i) {
        app::SidebarRowFields fields{.title = names()[i].toStdString(), .connectButtonAction = [] {}};
        fields.image = flags[static_cast<std::size_t>(i) % flags.size()];
        fields.rightSideButtonConfiguration =
            app::RightSideButtonConfiguration{dots, [](app::SidebarItemViewSelectable*, QWidget*) {}};
        rows.push_back(std::make_shared<app::SidebarItem>(std::move(fields)));
    }

    {
        QStringListModel model(names());
        app::TableView table;
        auto source = app::SidebarTableViewDataSource::make(&table, manager, db);
        source->setItems(std::move(rows));
        table.resize(kViewSize);
        table.reloadData();
        table.show();
        compareWithList(state, table, model, kRowHeight, [&] { return table.liveRowViewCount(); });
        state.counters["goal"] = 1.5;
    }
    core::LastConnectionIntent::setCurrent(std::nullopt);
    platform::UserDefaults::setStandard(nullptr);
    platform::Bundle::setMain(nullptr);
}
BENCHMARK(BM_SidebarScroll)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
