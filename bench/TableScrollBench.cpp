// Scrolling 6,000 rows from top to bottom, a page at a time, each step painted:
// the kit's TableView (row widgets made by identifier and reused) against a
// QListView over the same model (delegate painting, no widgets), offscreen.
// The reported time is the TableView's pass; `table_ms` and `list_ms` are the
// median passes and `ratio` is table / list.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLabel>
#include <QListView>
#include <QScrollBar>
#include <QStringListModel>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "BenchSupport.h"
#include "ZelkVPN/uikit/TableView.h"

namespace {

using zelk::bench::Clock;
using zelk::bench::median;
using zelk::bench::secondsSince;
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

/// Pages through the scroll bar to the end, painting each step; seconds taken.
double scrollThrough(QAbstractScrollArea& view) {
    auto* bar = view.verticalScrollBar();
    bar->setValue(0);
    const auto start = Clock::now();
    for (int value = 0;; value += view.viewport()->height()) {
        bar->setValue(std::min(value, bar->maximum()));
        view.viewport()->repaint();
        if (value >= bar->maximum()) break;
    }
    return secondsSince(start);
}

void BM_TableScroll(benchmark::State& state) {
    QStringListModel model(names());
    zelk::app::PlainTableView table;
    table.registerView("ServerRow", [] { return new QLabel; });
    auto source = std::make_shared<ModelSource>(model);
    table.resize(kViewSize);
    table.setDataSource(source);
    table.show();

    QListView list;
    list.setModel(&model);
    list.setUniformItemSizes(true);
    list.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list.setStyleSheet(QStringLiteral("QListView::item{height:%1px;}").arg(kRowHeight));
    list.resize(kViewSize);
    list.show();
    QApplication::processEvents();

    std::vector<double> tablePasses;
    std::vector<double> listPasses;
    for (auto _ : state) {
        const double tableSeconds = scrollThrough(table);
        listPasses.push_back(scrollThrough(list));
        tablePasses.push_back(tableSeconds);
        state.SetIterationTime(tableSeconds);
    }
    const double tableMs = median(tablePasses) * 1000;
    const double listMs = median(listPasses) * 1000;
    state.counters["table_ms"] = tableMs;
    state.counters["list_ms"] = listMs;
    state.counters["ratio"] = tableMs / listMs;
    state.counters["live_rows"] = table.liveRowViewCount();
}
BENCHMARK(BM_TableScroll)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
