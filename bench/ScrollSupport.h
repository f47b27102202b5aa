#pragma once

// Scrolling a table top to bottom, a page at a time with each step painted,
// against a QListView over the same titles, for the Qt benchmarks.

#include <benchmark/benchmark.h>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QListView>
#include <QScrollBar>
#include <QStringListModel>

#include <algorithm>
#include <functional>
#include <vector>

#include "BenchSupport.h"

namespace zelk::bench {

/// Pages through the scroll bar to the end, painting each step; seconds taken.
inline double scrollThrough(QAbstractScrollArea& view) {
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

/// A QListView of `model`'s rows, `rowHeight` pixels each: the floor of a table's rows.
inline void setUpListFloor(QListView& list, QStringListModel& model, int rowHeight, QSize size) {
    list.setModel(&model);
    list.setUniformItemSizes(true);
    list.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list.setStyleSheet(QStringLiteral("QListView::item{height:%1px;}").arg(rowHeight));
    list.resize(size);
    list.show();
    QApplication::processEvents();
}

/// Scrolls `table` and a QListView of its size over `model` (rows of `rowHeight`)
/// in turns; the counters of the run: the median passes `table_ms` and `list_ms`,
/// `ratio` (table / list) and `live_rows` (what `liveRows` answers at the end).
inline void compareWithList(benchmark::State& state, QAbstractScrollArea& table, QStringListModel& model, int rowHeight,
                            const std::function<int()>& liveRows) {
    QListView list;
    setUpListFloor(list, model, rowHeight, table.size());

    std::vector<double> tablePasses;
    std::vector<double> listPasses;
    bool listFirst = true;
    for (auto _ : state) {
        const auto [tableSeconds, listSeconds] = inTurns(
            listFirst, [&] { return scrollThrough(table); }, [&] { return scrollThrough(list); });
        listPasses.push_back(listSeconds);
        tablePasses.push_back(tableSeconds);
        state.SetIterationTime(tableSeconds);
    }
    const double tableMs = median(tablePasses) * 1000;
    const double listMs = median(listPasses) * 1000;
    state.counters["table_ms"] = tableMs;
    state.counters["list_ms"] = listMs;
    state.counters["ratio"] = tableMs / listMs;
    state.counters["live_rows"] = liveRows();
}

}  // namespace zelk::bench
