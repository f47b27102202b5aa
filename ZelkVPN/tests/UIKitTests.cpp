/*
 * Drives the toolkit's widgets with direct calls, synthetic Qt events and shown windows, then
 * reads back geometry, pixels, palettes, counters and recorded callbacks. The tests share one
 * fixture class, and a derived one gives each child window test a registry of its own. Table tests
 * bring small data sources whose rows come from makeView, so a view's address shows whether it was
 * reused. Flag tests set the main bundle before asking for images, since it names the folder to
 * read. The tests of the modal window and of the key flash queue their checks or move a virtual
 * clock instead of sleeping.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QGraphicsEffect>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/tests/ShellTestSupport.h"
#include "ZelkVPN/uikit/Cells.h"
#include "ZelkVPN/uikit/ChildWindow.h"
#include "ZelkVPN/uikit/Controls.h"
#include "ZelkVPN/uikit/CountryFlags.h"
#include "ZelkVPN/uikit/InformationScreens.h"
#include "ZelkVPN/uikit/Palette.h"
#include "ZelkVPN/uikit/TableView.h"
#include "ZelkVPN/uikit/ViewHelpers.h"
#include "ZelkVPN/uikit/ZelkButton.h"
#include "platform/dispatch/Clock.h"
#include "tests/support/TestSupport.h"

namespace zelk::app::testing {
namespace {

using namespace std::chrono_literals;

// The binary's QApplication is registered by ShellTests.cpp.

class UIKitTest : public ShellFixture {
protected:
    void SetUp() override {
        ShellFixture::SetUp();
        // In this style gtest starts the binary again for each death check and runs the test up to
        // that statement, instead of only forking the running process. A plain fork carries over
        // just the calling thread, which is a risk once a GUI process has others.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

// ---- palette and helpers

TEST_F(UIKitTest, PaletteValuesAliasesAndAdjustment) {
    // The first half is the address of the accessor's object, so the loop reads the live member.
    // The comparison uses rgba, so the alpha of 204 in translucentGreyText counts as well.
    const std::vector<std::pair<const QColor*, QColor>> values{
        {&AppColor::deepBlue(), QColor(32, 88, 127)},     {&AppColor::actionBlue(), QColor(77, 156, 248)},
        {&AppColor::infoText(), QColor(56, 60, 67)},      {&AppColor::translucentGreyText(), QColor(86, 86, 86, 204)},
        {&ThemeColor::linkBlue(), QColor(32, 88, 127)},   {&ThemeColor::offWhiteBackground(), QColor(249, 250, 249)},
        {&ThemeColor::primaryText(), QColor(51, 59, 64)}, {&ThemeColor::cardBackground(), QColor(248, 248, 248)},
    };
    for (const auto& [member, expected] : values) {
        EXPECT_EQ(member->rgba(), expected.rgba()) << expected.name(QColor::HexArgb).toStdString();
    }
    // Same values, separate members; an alias is its source's very object.
    EXPECT_NE(&AppColor::deepBlue(), &ThemeColor::linkBlue());
    EXPECT_NE(&AppColor::charcoalText(), &AppColor::serverRowText());
    EXPECT_EQ(&ThemeColor::monitorAccent(), &ThemeColor::accentBlue());
    EXPECT_EQ(&ThemeColor::subtleText(), &ThemeColor::captionGrey());
    EXPECT_EQ(&ThemeColor::monitorBackground(), &ThemeColor::white());

    const QColor nearlySaturated = QColor::fromHsvF(0.5f, 0.98f, 0.5f);
    // The components may go above 1: 0.98 + 0.05 gives 1.03 and is not cut. Downwards they stop at
    // 0, as 0.98 - 2 would be -1.02. The tolerance covers QColor's 16-bit storage of 0.98.
    EXPECT_NEAR(adjustedComponents(nearlySaturated, 0, 0.05, 0, 0).saturation, 1.03, 1e-4);
    EXPECT_DOUBLE_EQ(adjustedComponents(nearlySaturated, 0, -2, 0, 0).saturation, 0);
    // QColor refuses HSV components above 1 and would give an invalid colour, so adjusted has to
    // bring the 1.03 back into range first.
    EXPECT_TRUE(adjusted(nearlySaturated, 0, 0.05, 0, 0).isValid());
}

TEST_F(UIKitTest, RelativeTimeTextAtEachBoundaryAndOneSecondPast) {
    // A fixed "now" keeps the ages exact. A boundary still belongs to the smaller unit: 3600 s is
    // "60m" and 3601 s is "1h". Counts are rounded down, so 301 s is "5m" and 2592000 s, 30 days,
    // is "4w". A time in the future, age -50, reads "now".
    const auto now = std::chrono::system_clock::time_point(1'700'000'000s);
    const std::vector<std::pair<long long, std::string>> cases{
        {-50, "now"},  {300, "now"},   {301, "5m"},    {3600, "60m"},   {3601, "1h"},     {86400, "24h"},
        {86401, "1d"}, {604800, "7d"}, {604801, "1w"}, {2592000, "4w"}, {2592001, "1mo"},
    };
    for (const auto& [age, text] : cases) {
        EXPECT_EQ(relativeTimeText(now - std::chrono::seconds(age), now), text) << age;
    }
    // Only %d is filled in. %n and %s come out as written, where a printf call would take them as
    // directives.
    EXPECT_EQ(formatWithNumber("%n%d%s", 3), "%n3%s");
}

TEST_F(UIKitTest, PinKeepsInsetsAndFactoriesFailLoudly) {
    QWidget container;
    container.resize(200, 100);
    auto* view = new QWidget(&container);
    view->resize(40, 20);
    pin(view, PinSide::right, &container, 8);
    pin(view, PinSide::top, &container, 3);
    container.show();
    // The resize after show() is the point of the test, since the insets must be applied again. At
    // width 300 the view moves to x 252: its right() is 291, and 300 - 291 - 1 leaves 8. Its own
    // width of 40 stays.
    container.resize(300, 120);
    EXPECT_EQ(container.width() - view->geometry().right() - 1, 8);
    EXPECT_EQ(view->y(), 3);
    EXPECT_EQ(view->width(), 40);

    auto* filling = new QWidget(&container);
    pinToEdges(filling, &container);
    EXPECT_EQ(filling->geometry(), container.rect());

    QWidget stranger;
    // The view to be pinned must be a child of the container it is pinned to; `filling` belongs to
    // `container`.
    EXPECT_DEATH(pinToEdges(filling, &stranger), "superview and container differ");
    EXPECT_DEATH(fromNib<WarningView>("NoSuchView"), "Couldn't load WarningView");
    // A name that is registered but makes another kind of view stops with the same message as an
    // unknown name.
    EXPECT_DEATH(fromNib<WarningView>("CheckboxCell"), "Couldn't load WarningView");
}

// ---- cells

TEST_F(UIKitTest, CellIdentifiersByRecordAndDropdownType) {
    // One record class serves three views: the type decides which identifier it gives, and so
    // which view a table builds for it.
    const auto dropdown = [](DropdownType type) {
        auto record = std::make_shared<DropdownCellDTO>();
        record->type = std::move(type);
        return record;
    };
    const std::vector<std::pair<std::shared_ptr<CellPresentable>, std::string>> cases{
        {std::make_shared<CheckboxCellDTO>(), "CheckboxCell"},
        {std::make_shared<CheckboxCellSubtitleDTO>(), "CheckboxCellSubtitle"},
        {std::make_shared<RadioCellDTO>(), "RadioCell"},
        {std::make_shared<DescriptionCellDTO>(), "DescriptionCell"},
        {std::make_shared<LinkCell::DTO>(), "LinkCell"},
        {std::make_shared<RulesCellDTO>(), "RulesCell"},
        {std::make_shared<SeparatorCellDTO>(), "SeparatorCell"},
        {std::make_shared<WarningCell::DTO>(), "WarningCell"},
        {std::make_shared<ButtonCellDTO>(), "ButtonCell"},
        {std::make_shared<InfoCell::DTO>(), "InfoCell"},
        {dropdown(DropdownType::title("a")), "Dropdown"},
        {dropdown(DropdownType::leftTitle("a")), "DropdownLeftTitle"},
        {dropdown(DropdownType::noTitle()), "DropdownOnly"},
    };
    for (const auto& [record, identifier] : cases) {
        EXPECT_EQ(record->cellIdentifier(), identifier);
        // Every identifier names a view of the registry, and that view presents records.
        auto factory = ViewFactoryRegistry::shared().nib(identifier);
        ASSERT_TRUE(factory) << identifier;
        // The factory's view has no parent, so it is owned here and deleted at the end of the
        // pass.
        std::unique_ptr<QWidget> view((*factory)());
        EXPECT_NE(dynamic_cast<CellPresenting*>(view.get()), nullptr) << identifier;
    }
}

TEST_F(UIKitTest, FourCellsStopOnARecordOfAnotherType) {
    // A valid record, but of a type that none of the cells below accepts.
    const SeparatorCellDTO other;
    EXPECT_DEATH(CheckboxCell().configure(other), "CheckboxCell: DTO type is different!");
    // The messages do not follow the class names: both checkbox cells stop with "CheckboxCell",
    // the radio cell with "RadioOptionsCell" and the dropdown with "DropdownCell". The checks
    // depend on these exact words.
    EXPECT_DEATH(CheckboxCellSubtitle().configure(other), "CheckboxCell: DTO type is different!");
    EXPECT_DEATH(RadioCell().configure(other), "RadioOptionsCell: DTO type is different!");
    EXPECT_DEATH(Dropdown().configure(other), "DropdownCell: DTO type is different!");
    // The others leave themselves as they were.
    DescriptionCell description;
    // The text is set beforehand, so a configure that cleared or replaced it would show.
    description.descriptionLabel->setText("kept");
    description.configure(other);
    EXPECT_EQ(description.descriptionLabel->text(), "kept");
}

TEST_F(UIKitTest, CheckboxCellSetsOnlyChangedStateAndHidesWithoutCallback) {
    CheckboxCell cell;
    CheckboxCellDTO record;
    record.title = "Launch at login";
    record.checkboxState = ControlState::off;
    cell.configure(record);
    // A new switch is already off, so a record that says off must not assign the state again. With
    // no callback in the record there is nobody to tell, and the switch is hidden.
    EXPECT_EQ(cell.switchOrCheckbox->stateAssignments(), 0);
    EXPECT_TRUE(cell.switchOrCheckbox->isHidden());

    std::vector<bool> told;
    record.checkboxState = ControlState::on;
    record.onCheckboxValueChange = [&](bool on) { told.push_back(on); };
    cell.configure(record);
    EXPECT_EQ(cell.switchOrCheckbox->stateAssignments(), 1);
    EXPECT_FALSE(cell.switchOrCheckbox->isHidden());
    cell.switchOrCheckbox->click();
    // The click turns the switch from on to off, hence false. That it is the one entry also shows
    // that configure, which had just set the switch to on with the callback in place, did not
    // report its own change.
    EXPECT_EQ(told, std::vector<bool>{false});
}

TEST_F(UIKitTest, InfoCellButtonTitleIsDarkGreyUnlessPrimary) {
    // Works for configurations that hold a title alone: std::get throws when contentsType holds
    // another alternative.
    const auto titleColor = [](const ZelkButtonConfiguration& configuration) {
        return std::get<ZelkButtonConfiguration::OnlyTitle>(configuration.contentsType).titleConfiguration.titleColor;
    };
    // An unset type behaves like normal. The primary colour is taken from the title configuration
    // rather than written out, so this case follows the standard button when its colour changes.
    const std::vector<std::pair<std::optional<InfoCell::ButtonType>, QColor>> cases{
        {std::nullopt, QColor(0x55, 0x55, 0x55)},
        {InfoCell::ButtonType::normal, QColor(0x55, 0x55, 0x55)},
        {InfoCell::ButtonType::primary, titleColor(ZelkButtonConfiguration::title("Manage"))},
    };
    for (const auto& [type, color] : cases) {
        SCOPED_TRACE(type ? static_cast<int>(*type) : -1);
        InfoCell cell;
        InfoCell::DTO record;
        record.buttonTitle = "Manage";
        record.buttonType = type;
        cell.configure(record);
        EXPECT_FALSE(cell.button->isHidden());
        EXPECT_EQ(titleColor(cell.button->configuration()), color);
    }
}

/// A table over records, shown offscreen.
struct CellTable {
    // The identifiers are registered before the data source is set, because rows get their views
    // by identifier. An identifier left out of this list has no view in these tables, so a test
    // with a new kind of record must add it here.
    explicit CellTable(std::vector<std::shared_ptr<const CellPresentable>> items, QSize size = {400, 300}) {
        source->cellItems = std::move(items);
        CellItemsDataSource::registerCells(table, {"CheckboxCell", "RadioCell", "WarningCell", "DescriptionCell",
                                                   "SeparatorCell", "Dropdown", "DropdownLeftTitle", "InfoCell"});
        table.resize(size);
        table.setDataSource(source);
        table.show();
    }
    // Declared before the table, so it is destroyed after it. Tests also change cellItems through
    // this pointer and then call reloadData.
    std::shared_ptr<CellItemsDataSource> source = std::make_shared<CellItemsDataSource>();
    TableView table;
};

// Supplies a header, two protocols and an untitled entry. All four are counted in the dropdown,
// and the selected item is found by its text, "TCP".
struct Items final : DropdownDataSource {
    std::vector<DropdownMenuItem> sections() override {
        return {{"Header", false, false, {}}, {"UDP", true, false, {}}, {{}, true, true, {}}, {"TCP", true, false, {}}};
    }
};

TEST_F(UIKitTest, TableRowsFollowTheirRecords) {
    auto warning = std::make_shared<WarningCell::DTO>();
    int pressed = 0;
    warning->buttonAction = [&] { ++pressed; };
    warning->button = "Fix";
    auto dropdown = std::make_shared<DropdownCellDTO>();
    dropdown->height = 40;
    dropdown->type = DropdownType::leftTitle("Protocol");
    dropdown->dataSource = std::make_shared<Items>();
    dropdown->selectedItem = "TCP";
    // The table shares ownership of the two records with the test, so a later change to `dropdown`
    // is a change to the row's own record.
    CellTable fixture({warning, dropdown});

    EXPECT_EQ(fixture.table.numberOfRows(), 2);
    // Row 1 starts where row 0 ends. The test gives the warning no height, so the 200 is what its
    // record has by default; the dropdown's 40 plays no part here.
    EXPECT_EQ(fixture.table.rowTop(1), 200);
    auto* banner = dynamic_cast<WarningCell*>(fixture.table.viewAtRow(0));
    ASSERT_NE(banner, nullptr);
    // The click goes through the banner's nested view to the record's buttonAction.
    banner->warningView->button->click();
    EXPECT_EQ(pressed, 1);

    auto* menu = dynamic_cast<Dropdown*>(fixture.table.viewAtRow(1));
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->titleLabel->text(), "Protocol");
    EXPECT_EQ(menu->titleLabel->palette().color(QPalette::WindowText), ThemeColor::primaryText());
    EXPECT_EQ(menu->dropdownButton->currentText(), "TCP");
    EXPECT_EQ(menu->dropdownButton->count(), 4);

    // The same row as a plain title moves to the "Dropdown" view.
    dropdown->type = DropdownType::title("Protocol");
    // A changed identifier means that the old view cannot be configured again for this row; the
    // reload has to fetch one registered under the new name.
    fixture.table.reloadData();
    EXPECT_EQ(fixture.table.viewAtRow(1)->property("zelkReuseIdentifier").toString(), "Dropdown");

    fixture.source->cellItems.clear();
    fixture.table.reloadData();
    EXPECT_EQ(fixture.table.numberOfRows(), 0);
    // An emptied table must let go of its row views as well, not just report no rows.
    EXPECT_EQ(fixture.table.liveRowViewCount(), 0);
}

TEST_F(UIKitTest, ReloadDataKeepingSelection) {
    // One pass: the row selected before, the shift given to the reload, and the row selected
    // after, with -1 for none.
    struct Case {
        int selected;
        int shift;
        int expected;
    };
    std::vector<std::shared_ptr<const CellPresentable>> rows;
    for (int i = 0; i < 10; ++i) {
        auto row = std::make_shared<SeparatorCellDTO>();
        row->height = 20;
        rows.push_back(row);
    }
    CellTable fixture(rows);
    // Row 2 shifted by 3 ends at 5. The other passes end without a selection: row 0 with shift 0,
    // row 4 with shift -1, which does not move to 3, and no selection with shift 3, which does not
    // become row 2.
    for (const auto& c : std::vector<Case>{{2, 3, 5}, {0, 0, -1}, {4, -1, -1}, {-1, 3, -1}}) {
        fixture.table.selectRow(c.selected);
        fixture.table.reloadDataKeepingSelection(c.shift);
        EXPECT_EQ(fixture.table.selectedRow(), c.expected) << c.selected << " + " << c.shift;
    }
}

TEST_F(UIKitTest, HoveredCellReusedForAnotherRowShowsNoHighlight) {
    struct Hoverable final : ClickableTableViewCell {};
    struct Source final : TableViewDataSource {
        int numberOfRows(TableView&) override { return 100; }
        int heightOfRow(TableView&, int) override { return 30; }
        // Rows are alike and leave the view untouched, so a highlight that disappears was cleared
        // by the table or the cell, not by the data source.
        QWidget* viewForRow(TableView& table, int) override { return table.makeView("Hoverable"); }
    };
    TableView table;
    table.registerView("Hoverable", [] { return new Hoverable; });
    auto source = std::make_shared<Source>();
    table.resize(300, 150);
    table.setDataSource(source);
    table.show();

    auto* first = dynamic_cast<Hoverable*>(table.viewAtRow(0));
    ASSERT_NE(first, nullptr);
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    // Sent straight to the cell, so the real pointer's position does not matter. No leave event
    // follows, which leaves the clearing of the highlight to the reuse of the view.
    QApplication::sendEvent(first, &enter);
    EXPECT_TRUE(first->isHighlighted());
    EXPECT_EQ(first->grab().toImage().pixelColor(10, 15), ThemeColor::offWhiteBackground());

    // Rows are 30 high, so 1500 px puts row 50 at the top, well past the few rows that fit in 150
    // px. Row 0's view is then free for another row.
    table.verticalScrollBar()->setValue(30 * 50);
    int reusedAt = -1;
    // Looks for the same object among the rows now in view. If it was not handed out again,
    // reusedAt stays -1 and the assertion below stops the test, as the checks after it would prove
    // nothing.
    for (int row = table.rowAt(0); row < table.rowAt(0) + table.visibleRowCount(); ++row) {
        if (table.viewAtRow(row) == first) reusedAt = row;
    }
    ASSERT_GE(reusedAt, 50) << "the scrolled-out view is handed out again";
    EXPECT_FALSE(first->isHighlighted());
    EXPECT_NE(first->grab().toImage().pixelColor(10, 15), ThemeColor::offWhiteBackground());
}

TEST_F(UIKitTest, SixThousandRowsScrolledKeepOnlyTheVisibleRows) {
    struct Source final : TableViewDataSource {
        int numberOfRows(TableView&) override { return 6000; }
        // Mixed heights mean that a row cannot be found from the scroll value by one division. The
        // rows add up to 858 × 44 + 5142 × 28 = 181,728 px.
        int heightOfRow(TableView&, int row) override { return row % 7 == 0 ? 44 : 28; }
        QWidget* viewForRow(TableView& table, int row) override {
            auto* label = static_cast<QLabel*>(table.makeView("Row"));
            label->setText(QString::number(row));
            return label;
        }
    };
    TableView table;
    // Counts how many labels the factory really makes, as opposed to how often the table asks for
    // a view.
    int made = 0;
    table.registerView("Row", [&made] {
        ++made;
        return new QLabel;
    });
    auto source = std::make_shared<Source>();
    table.resize(320, 400);
    table.setDataSource(source);
    table.show();
    auto* bar = table.verticalScrollBar();
    int steps = 0;
    int widest = 0;
    // A step of 37 px is more than a low row and less than a high one, so the stops fall at
    // changing offsets within rows. The whole way down takes about 4,900 steps.
    for (int value = 0; value <= bar->maximum(); value += 37, ++steps) {
        bar->setValue(value);
        // Up to two views beyond the visible rows are allowed at each stop. An assertion rather
        // than an expectation, so that a leak does not repeat its message thousands of times.
        ASSERT_LE(table.liveRowViewCount(), table.visibleRowCount() + 2) << value;
        widest = std::max(widest, table.liveRowViewCount());
        const int top = table.rowAt(0);
        // A reused label still carries its former row's number until viewForRow sets it again, so
        // a wrong text means a row was shown without being configured.
        ASSERT_EQ(static_cast<QLabel*>(table.viewAtRow(top))->text(), QString::number(top));
    }
    bar->setValue(bar->maximum());
    EXPECT_NE(table.viewAtRow(5999), nullptr);
    EXPECT_GT(steps, 100);
    // `widest` is the largest number of views alive at one time. Had views been dropped and made
    // anew while scrolling, `made` would grow with the rows passed instead.
    EXPECT_LE(made, widest + 2) << "rows are reused, not made anew";
}

TEST_F(UIKitTest, InsertedAndRemovedRowsKeepTheOthersInPlace) {
    struct Source final : TableViewDataSource {
        std::vector<QString> rows{"a", "b", "c", "d"};
        int numberOfRows(TableView&) override { return static_cast<int>(rows.size()); }
        int heightOfRow(TableView&, int) override { return 30; }
        QWidget* viewForRow(TableView& table, int row) override {
            auto* label = static_cast<QLabel*>(table.makeView("Row"));
            label->setText(rows[static_cast<std::size_t>(row)]);
            return label;
        }
    };
    TableView table;
    table.registerView("Row", [] { return new QLabel; });
    auto source = std::make_shared<Source>();
    table.resize(200, 300);
    table.setDataSource(source);
    table.show();
    // Reads the texts from the live views rather than the source. This works because at most five
    // rows of 30 px are present and the table is 300 px high; a row out of view might have no
    // label to read.
    const auto texts = [&] {
        QStringList shown;
        for (int row = 0; row < table.numberOfRows(); ++row)
            shown << static_cast<QLabel*>(table.viewAtRow(row))->text();
        return shown.join(',');
    };
    // Selects "c", whose position is followed through both changes: the insertion at 1 moves it
    // from 2 to 3, and the removal of two rows above it brings it to 1.
    table.selectRow(2);
    // The source changes first and the table is told afterwards, so the table can already ask for
    // the new count and contents.
    source->rows.insert(source->rows.begin() + 1, "new");
    table.insertRows({1});
    EXPECT_EQ(texts(), "a,new,b,c,d");
    EXPECT_EQ(table.selectedRow(), 3);
    source->rows.erase(source->rows.begin(), source->rows.begin() + 2);
    // The numbers are those from before the removal: "a" was row 0 and "new" row 1.
    table.removeRows({0, 1});
    EXPECT_EQ(texts(), "b,c,d");
    EXPECT_EQ(table.selectedRow(), 1);
    // Waits with events running, since effects used while rows come and go must be taken off
    // again; one left behind would go on altering how its row is drawn.
    EXPECT_TRUE(QTest::qWaitFor([&] { return table.findChildren<QGraphicsEffect*>().isEmpty(); }, 3000));
}

TEST_F(UIKitTest, OnlyTheRowsInViewShowAndEachCellSitsInItsOwnRowView) {
    // Every third row is a header without a row view; the others hold their cell in one.
    struct Source final : TableViewDataSource {
        int numberOfRows(TableView&) override { return 500; }
        int heightOfRow(TableView&, int row) override { return row % 3 == 0 ? 34 : 26; }
        QWidget* viewForRow(TableView& table, int row) override {
            // Both kinds are labels, so the cast holds for either name. The modulo here has to
            // agree with the ones in heightOfRow and rowViewForRow.
            auto* label = static_cast<QLabel*>(table.makeView(row % 3 == 0 ? "Header" : "Cell"));
            label->setText(QString::number(row));
            return label;
        }
        // A null result puts the cell directly in the viewport. Otherwise the row view is the
        // viewport's child and the cell is a child of the row view.
        TableRowView* rowViewForRow(TableView& table, int row) override {
            return row % 3 == 0 ? nullptr : static_cast<TableRowView*>(table.makeView("RowView"));
        }
    };
    TableView table;
    table.registerView("Header", [] { return new QLabel; });
    table.registerView("Cell", [] { return new QLabel; });
    table.registerView("RowView", [] { return new TableRowView; });
    auto source = std::make_shared<Source>();
    table.resize(260, 300);
    table.setDataSource(source);
    table.show();

    auto* bar = table.verticalScrollBar();
    // Steps of less than, exactly and more than a page, and back up.
    for (const int value : {40, 340, 1000, 1300, 1310, 600, 0, bar->maximum(), 5000 - 300}) {
        bar->setValue(std::min(value, bar->maximum()));
        std::set<QWidget*> expected;
        // rowAt can give a negative number for no row, which the first condition turns into an
        // empty loop.
        for (int row = table.rowAt(0); row >= 0 && row < table.rowAt(0) + table.visibleRowCount(); ++row) {
            auto* cell = static_cast<QLabel*>(table.viewAtRow(row));
            ASSERT_NE(cell, nullptr) << value << " row " << row;
            EXPECT_EQ(cell->text(), QString::number(row));
            TableRowView* rowView = table.rowViewAtRow(row);
            EXPECT_EQ(rowView == nullptr, row % 3 == 0);
            EXPECT_EQ(cell->parentWidget(), rowView ? static_cast<QWidget*>(rowView) : table.viewport());
            if (rowView) {
                // Row views are reused as well as cells. One that kept its former cell would have
                // two labels here, one drawn over the other.
                EXPECT_EQ(rowView->findChildren<QLabel*>(Qt::FindDirectChildrenOnly).size(), 1) << row;
            }
            // Holds what must be a direct child of the viewport for this row: the row view if
            // there is one, or else the bare cell.
            expected.insert(rowView ? static_cast<QWidget*>(rowView) : cell);
        }
        std::set<QWidget*> shown;
        for (auto* child : table.viewport()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            // Views waiting for reuse may remain children of the viewport, so just the visible
            // ones count. The two sets must be equal, which catches both a row left showing and a
            // row that is missing.
            if (child->isVisible()) shown.insert(child);
        }
        EXPECT_EQ(shown, expected) << "at " << value << ": the rows scrolled out are hidden";
    }
}

// ---- buttons and controls

// ---- country flags

/// A pixel's colour is near `expected`: each channel within 40.
bool near(const QColor& pixel, const QColor& expected) {
    // The margin allows for small differences from scaling and smoothing. Full opacity is required
    // too, so a half-clear pixel on the round edge does not pass.
    return std::abs(pixel.red() - expected.red()) <= 40 && std::abs(pixel.green() - expected.green()) <= 40 &&
           std::abs(pixel.blue() - expected.blue()) <= 40 && pixel.alpha() == 255;
}

TEST_F(UIKitTest, TheBuildsFlagsFolderIsThePackagesAndAFlagIsDrawnRoundOncePerCodeAndSize) {
    platform::Bundle::setMain(makeApplicationBundle());
    const auto folder = countryFlagsFolder();
    ASSERT_TRUE(folder);
    ASSERT_TRUE(std::filesystem::exists(*folder / "de.svg"))
        << *folder << ": scripts/setup-deps installs iso-flags-svg";

    // Taken as a starting point because flags drawn earlier in the same process are in the count
    // too; the checks below compare with before + 1 and before + 2.
    const auto before = drawnCountryFlagCount();
    const QImage germany = countryFlagImage("DE", 16);
    ASSERT_FALSE(germany.isNull());
    // The size is in logical pixels and the image is made at twice that: 16 becomes 32 × 32 pixels
    // with a ratio of 2.
    EXPECT_EQ(germany.size(), QSize(32, 32));
    EXPECT_EQ(germany.devicePixelRatio(), 2.0);
    // Black, red and gold from the top down its middle; round, so its corners are clear.
    EXPECT_TRUE(near(germany.pixelColor(16, 5), QColor(0, 0, 0))) << germany.pixelColor(16, 5).name().toStdString();
    // Each stripe fills a third of the 32 rows, about 0 to 10, 11 to 21 and 22 to 31, so rows 5,
    // 16 and 27 lie well inside theirs.
    EXPECT_TRUE(near(germany.pixelColor(16, 16), QColor(0xDD, 0, 0)));
    EXPECT_TRUE(near(germany.pixelColor(16, 27), QColor(0xFF, 0xCE, 0)));
    for (const QPoint corner : {QPoint(0, 0), QPoint(31, 0), QPoint(0, 31), QPoint(31, 31)}) {
        EXPECT_EQ(germany.pixelColor(corner).alpha(), 0);
    }
    // Kept: any letter case of the code finds the same image; another size is another image.
    EXPECT_EQ(countryFlagImage("de", 16).cacheKey(), germany.cacheKey());
    // The lower-case request above added nothing to the count, whereas size 20 below adds one.
    EXPECT_EQ(drawnCountryFlagCount(), before + 1);
    EXPECT_EQ(countryFlagImage("de", 20).size(), QSize(40, 40));
    EXPECT_EQ(drawnCountryFlagCount(), before + 2);

    // Codes that are no plain name never reach the folder; a code without a flag has none.
    for (const std::string& code :
         {std::string("../country-squared/de"), (*folder / "de").string(), std::string("country-squared/de"),
          std::string("d\\e"), std::string(""), std::string("xq"), std::string("de.svg")}) {
        EXPECT_TRUE(countryFlagImage(code, 16).isNull()) << code;
    }
}

TEST_F(UIKitTest, AFlagsFolderElsewhereIsReadAndAFlagThatIsNotSquareShowsItsMiddle) {
    testsupport::TemporaryDirectory flags{"zelk-flags"};
    // Three upright stripes, blue, white and red, on a 3:2 flag.
    testsupport::writeFile(flags.path() / "xa.svg",
                           R"(<svg xmlns="http://www.w3.org/2000/svg" width="48" height="32">)"
                           R"(<rect width="16" height="32" fill="#0000ff"/><rect x="16" width="16" height="32" )"
                           R"(fill="#ffffff"/><rect x="32" width="16" height="32" fill="#ff0000"/></svg>)");
    testsupport::writeFile(flags.path() / "xb.svg", "not an image");
    platform::Bundle::setMain(
        platform::Bundle::make({.identifier = applicationBundleIdentifier,
                                .resourceDirectory = ZELK_TEST_APP_RESOURCES,
                                .extraInfo = {{countryFlagsFolderInfoKey, flags.path().string()}}}));
    // At 32 px high the flag keeps its 48 px of width, of which 8 are cut on each side. Blue is
    // then left in columns 0 to 7, white in 8 to 23 and red in 24 to 31. Columns 3, 16 and 28
    // sample them on the middle row, where the round shape is at its widest.
    const QImage flag = countryFlagImage("XA", 16);
    ASSERT_EQ(flag.size(), QSize(32, 32));
    // The middle 32 of its 48 pixels: a blue edge, white in the middle, a red edge.
    EXPECT_TRUE(near(flag.pixelColor(3, 16), QColor(0, 0, 255)));
    EXPECT_TRUE(near(flag.pixelColor(16, 16), QColor(255, 255, 255)));
    EXPECT_TRUE(near(flag.pixelColor(28, 16), QColor(255, 0, 0)));
    EXPECT_TRUE(countryFlagImage("xb", 16).isNull()) << "a file that is no SVG draws nothing";
    EXPECT_TRUE(countryFlagImage("de", 16).isNull()) << "only the folder of the setting is read";

    platform::Bundle::setMain(platform::Bundle::make(
        {.identifier = applicationBundleIdentifier, .resourceDirectory = ZELK_TEST_APP_RESOURCES}));
    // The folder comes from the main bundle's extra info, so a bundle without that entry has no
    // folder at all.
    EXPECT_FALSE(countryFlagsFolder());
    // "xa" was drawn a moment ago from the former folder. It must not come back from the kept
    // images once the setting has gone.
    EXPECT_TRUE(countryFlagImage("xa", 16).isNull()) << "no setting, no flags";
}

TEST_F(UIKitTest, ALazyImageIsDrawnOnceWhenFirstAskedFor) {
    int drawn = 0;
    const LazyImage lazy([&drawn] {
        ++drawn;
        QImage image(4, 4, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::red);
        return image;
    });
    // Copied before anything is drawn. The copy and the source still share one drawing: the first
    // request through either runs the function, and the equal cache keys show that the other gets
    // the same image.
    const LazyImage copy = lazy;
    EXPECT_EQ(drawn, 0);
    EXPECT_EQ(copy.image().pixelColor(1, 1), QColor(Qt::red));
    EXPECT_EQ(lazy.image().cacheKey(), copy.image().cacheKey());
    EXPECT_EQ(drawn, 1);
    // An object made without a drawing function gives a null image.
    EXPECT_TRUE(LazyImage().image().isNull());
}

TEST_F(UIKitTest, ZelkButtonWidthBackgroundsAndPress) {
    ZelkButton primary(ZelkButtonConfiguration::title("Download now"));
    const int text = QFontMetrics(systemFont(13)).horizontalAdvance("Download now");
    // The title plus 12 px on each side. The same font has to be measured here as the button uses,
    // or the sum would not match.
    EXPECT_EQ(primary.sizeHint().width(), text + 24);
    EXPECT_FALSE(primary.isBordered());
    primary.resize(primary.sizeHint());
    primary.show();
    // The image background is painted: a blue face under the title.
    const QImage face = primary.grab().toImage();
    // 4 px from the left is still before the title, which begins after 12 px, so the pixel shows
    // the face and not a letter.
    EXPECT_GT(face.pixelColor(4, face.height() / 2).blue(), 200);
    EXPECT_LT(face.pixelColor(4, face.height() / 2).red(), 120);

    int clicks = 0;
    primary.clickAction = [&] { ++clicks; };
    QTest::mousePress(&primary, Qt::LeftButton);
    EXPECT_TRUE(primary.isDimLayerShown());
    EXPECT_EQ(primary.dimLayerFrame(), primary.rect().adjusted(1, 1, -1, -1));
    // The release lands outside the button: the dim layer goes away, but the press does not become
    // a click.
    QTest::mouseRelease(&primary, Qt::LeftButton, {}, QPoint(-20, -20));
    EXPECT_FALSE(primary.isDimLayerShown());
    EXPECT_EQ(clicks, 0) << "released outside";

    ZelkButton bezeled(ZelkButtonConfiguration::bezeledTitle("Not now"));
    EXPECT_TRUE(bezeled.isBordered());
    bezeled.show();
    QTest::mousePress(&bezeled, Qt::LeftButton);
    // A bordered button shows its press without the dim layer, which belongs to the buttons with
    // an image background.
    EXPECT_FALSE(bezeled.isDimLayerShown());
    QTest::mouseRelease(&bezeled, Qt::LeftButton);

    const QImage icon = imageNamed("warningIcon", QSize(16, 16));
    ZelkButton right({ZelkButtonConfiguration::ImageAndTitle{icon, ZelkButtonConfiguration::ImagePosition::right,
                                                             ZelkButtonConfiguration::standardTitle("Go")},
                      ZelkButtonConfiguration::ImageBackground{"lightToolbarButtonPrimary"}, 4, 30});
    right.resize(120, 30);
    // On the right the image is set in by the configuration's width padding: 120 - 16 - 4 = 100.
    // On the left, below, the same padding of 4 has no effect and the image starts at 12.
    EXPECT_EQ(right.imageRect().x(), 120 - 16 - 4);
    right.setConfiguration({ZelkButtonConfiguration::ImageAndTitle{icon, ZelkButtonConfiguration::ImagePosition::left,
                                                                   ZelkButtonConfiguration::standardTitle("Go")},
                            ZelkButtonConfiguration::ImageBackground{"lightToolbarButtonPrimary"}, 4, 30});
    EXPECT_EQ(right.imageRect().x(), 12) << "whatever the width padding";
}

TEST_F(UIKitTest, KeyEquivalentFlashesForTwoTenthsOnTheDispatchClock) {
    // Installed before the button exists, so the flash is timed on the virtual clock, and removed
    // after the button is destroyed.
    platform::ScopedVirtualClock clock;
    ZelkButton button(ZelkButtonConfiguration::title("OK"));
    button.setKeyEquivalent("\r");
    int clicks = 0;
    button.clickAction = [&] { ++clicks; };
    // A key that does not match is refused with false and has no effect; the dim layer checked
    // below stays off and no click is counted.
    EXPECT_FALSE(button.performKeyEquivalent("x"));
    EXPECT_FALSE(button.performKeyEquivalent(""));
    EXPECT_FALSE(button.isDimLayerShown());

    EXPECT_TRUE(button.performKeyEquivalent("\r"));
    // The action runs within the call, not after the flash.
    EXPECT_EQ(clicks, 1);
    EXPECT_TRUE(button.isDimLayerShown());
    clock->advance(199ms);
    // Advancing the clock makes timed work due, and draining the loop lets it run. The flash is
    // still on at 199 ms and over at 200 ms.
    platform::RunLoop::drain();
    EXPECT_TRUE(button.isDimLayerShown());
    clock->advance(1ms);
    platform::RunLoop::drain();
    EXPECT_FALSE(button.isDimLayerShown());
}

TEST_F(UIKitTest, PointingHandOnlyOverEnabledButtons) {
    ZelkButton button(ZelkButtonConfiguration::title("Go"));
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QApplication::sendEvent(&button, &enter);
    EXPECT_EQ(button.cursor().shape(), Qt::PointingHandCursor);
    QEvent leave(QEvent::Leave);
    // Takes the pointer off first, so the second enter is a real arrival over a button that is now
    // disabled.
    QApplication::sendEvent(&button, &leave);
    button.setEnabled(false);
    QApplication::sendEvent(&button, &enter);
    EXPECT_EQ(button.cursor().shape(), Qt::ArrowCursor);
}

TEST_F(UIKitTest, SegmentedControlGeometryAndClicks) {
    SegmentedControl control;
    control.resize(304, 32);
    control.setSegments({"Custom", "Browsing", "Speed"});
    control.show();
    // Two gaps of 2 px lie between three segments: (304 - 4) / 3 = 100.
    EXPECT_DOUBLE_EQ(control.segmentWidth(), 100);
    EXPECT_EQ(control.indicatorFrame(), QRectF(1.5, 1.5, 101, 29));
    const QLabel* label = control.labels()[1];
    // Segment 1 starts at 100 + 2 = 102, and the label is centred within its 100 px and rounded to
    // a whole pixel.
    EXPECT_EQ(label->x(), static_cast<int>(std::round((100 - label->width()) * 0.5 + 102)));
    EXPECT_EQ(label->y(), static_cast<int>(std::round((32 - label->height()) * 0.5)));

    std::vector<int> clicked;
    control.clickAction = [&](int index) { clicked.push_back(index); };
    // Pressed over segment 1, at x 150, and released over segment 2, at x 250. A click needs both
    // in the same segment.
    QTest::mousePress(&control, Qt::LeftButton, {}, QPoint(150, 16));
    QTest::mouseRelease(&control, Qt::LeftButton, {}, QPoint(250, 16));
    EXPECT_TRUE(clicked.empty()) << "released over another segment";
    QTest::mouseClick(&control, Qt::LeftButton, {}, QPoint(250, 16));
    EXPECT_EQ(clicked, std::vector<int>{2});
    // The indicator moves by the segment width alone: 1.5 + 2 × 100 = 201.5. This is where the
    // animation ends, while the label colours below have changed already.
    EXPECT_EQ(control.indicatorTargetFrame().x(), 201.5);
    EXPECT_TRUE(control.isAnimating());
    EXPECT_EQ(label->palette().color(QPalette::WindowText), ThemeColor::mutedText());
    EXPECT_EQ(control.labels()[2]->palette().color(QPalette::WindowText), ThemeColor::primaryText());
    QTest::mouseClick(&control, Qt::LeftButton, {}, QPoint(1, 16));
    QTest::mouseClick(&control, Qt::LeftButton, {}, QPoint(1, 16));
    EXPECT_EQ(clicked, (std::vector<int>{2, 0, 0})) << "a click on the selected segment is reported too";

    // Numbers out of range go to the nearest segment: -5 to 0, and 9 to 2, the last of three.
    control.setSelectedIndex(-5);
    EXPECT_EQ(control.selectedIndex(), 0);
    control.setSelectedIndex(9);
    EXPECT_EQ(control.selectedIndex(), 2);
    control.resize(404, 32);
    EXPECT_FALSE(control.isAnimating()) << "a resize does not animate";
    control.setSegments({"One"});
    // Index 2 no longer exists among one segment, so the selection falls back to 0.
    EXPECT_EQ(control.selectedIndex(), 0);
    control.setSegments({});
    // The control does not go without segments: an empty list becomes one segment with an empty
    // title.
    EXPECT_EQ(control.segments(), std::vector<std::string>{""});
    // Still the three clicks of the mouse. Selecting from code and replacing the segments report
    // nothing to clickAction.
    EXPECT_EQ(clicked.size(), 3u);
}

TEST_F(UIKitTest, RadioImagesInEachState) {
    auto& factory = RadioButtonImagesFactory::shared();
    const QImage& on = factory.selectedRadioControlImage();
    const QImage& off = factory.deselectedRadioControlImage();
    EXPECT_EQ(&on, &factory.selectedRadioControlImage()) << "made once";
    // Takes logical coordinates and multiplies them by the image's ratio, so the samples fit
    // images of any pixel density.
    const auto at = [](const QImage& image, double x, double y) {
        return image.pixelColor(static_cast<int>(x * image.devicePixelRatio()),
                                static_cast<int>(y * image.devicePixelRatio()));
    };
    EXPECT_EQ(at(on, 8, 8), QColor(Qt::white)) << "the dot";
    EXPECT_EQ(at(on, 4, 8).rgb(), AppColor::actionBlue().rgb()) << "the disc";
    EXPECT_EQ(at(off, 8, 8), QColor(Qt::white));
    const QColor ring = off.pixelColor(0, off.height() / 2);
    // The edge pixel is blended with the clear surroundings, so the test asks for clearly more
    // blue than red and not for one exact colour.
    EXPECT_GT(ring.blue(), ring.red() + 40) << "a blue ring at the edge: " << ring.name().toStdString();
    EXPECT_EQ(at(on, 0, 0).alpha(), 0) << "outside the circle";

    RadioCell cell;
    std::vector<int> selected;
    RadioCellDTO record;
    record.mainTitle = "Third";
    record.cellIndex = 2;
    record.onRadioSelected = [&](int index) { selected.push_back(index); };
    cell.configure(record);
    cell.radioButton->click();
    // The callback gets the record's cellIndex, not a position that the cell has worked out.
    EXPECT_EQ(selected, std::vector<int>{2});
    EXPECT_FALSE(cell.radioButton->isChecked()) << "the owner decides the selection";
}

// ---- child windows

class ChildWindowTest : public UIKitTest {
protected:
    void SetUp() override {
        UIKitTest::SetUp();
        // gtest makes a new fixture for each test, so windows left open by one test are not found
        // by the next.
        ChildWindowRegistry::setCurrent(registry);
    }
    void TearDown() override {
        ChildWindowRegistry::setCurrent(nullptr);
        // deleteLater takes effect in an event loop, and no loop runs between tests. Sending the
        // events here deletes closed windows and their content while the base fixture is still set
        // up.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        UIKitTest::TearDown();
    }
    ChildWindowRegistry::Ptr registry = std::make_shared<ChildWindowRegistry>();
};

TEST_F(ChildWindowTest, SecondOpenBringsTheFirstForwardAndAClosedOneIsGone) {
    // Looks for an open window of the class first and makes one only if there is none. The result
    // is a shared pointer, so the comparisons below tell whether it is the same window.
    const auto open = [] {
        if (auto existing = existingChildWindow<PrivacyDataWindow>()) {
            existing->present();
            return existing;
        }
        auto window = ChildWindow::make<PrivacyDataWindow>(new QLabel("content"));
        window->present();
        return window;
    };
    auto first = open();
    EXPECT_TRUE(first->isVisible());
    EXPECT_TRUE(first->alreadyShown());
    EXPECT_EQ(open(), first);
    EXPECT_EQ(registry->currentChildWindows().size(), 1u);
    EXPECT_EQ(existingChildWindow<KeychainWindow>(), nullptr);
    EXPECT_EQ(existingChildWindow<ChildWindow>(), first) << "a subclass counts";

    // A QPointer becomes null when its widget is destroyed, which makes the release visible
    // without owning the content.
    QPointer<QWidget> content = first->contentViewController();
    // Closing takes the window out of the registry and parts it from its content at once, although
    // `first` still keeps the window object alive. The content itself is deleted later, by the
    // deferred delete events.
    first->close();
    EXPECT_EQ(existingChildWindow<PrivacyDataWindow>(), nullptr);
    EXPECT_EQ(first->contentViewController(), nullptr);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(content.isNull()) << "the content is released";
    // `first` is still held, so a new window cannot happen to get its address, and differing
    // pointers do mean another window.
    EXPECT_NE(open(), first);
}

TEST_F(ChildWindowTest, StyleMasksBecomeWindowFlags) {
    EXPECT_FALSE(ChildWindow::windowFlags(ChildWindow::uncloseableStyleMask) & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(ChildWindow::windowFlags(ChildWindow::standardStyleMask) & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(ChildWindow::windowFlags(ChildWindow::miniaturizableStyleMask) & Qt::WindowMinimizeButtonHint);
    EXPECT_EQ(AppMoveWindow().windowTitle(), "ZelkVPN");
    EXPECT_EQ(KeychainWindow().windowTitle().trimmed(), "");
}

TEST_F(ChildWindowTest, KeychainWindowBlocksItsOpenerUntilClosedWithoutNesting) {
    int dismissed = 0;
    auto window = ChildWindow::make<KeychainWindow>();
    window->setContentViewController(new InformationForUserViewController(makeKeychainInfoDTO([&] { ++dismissed; })));
    std::vector<std::string> order;
    // present() does not return until this window is closed, so the checks are queued beforehand
    // and run inside its loop. `order` records that they ran before the opener went on.
    QTimer::singleShot(0, [&] {
        order.push_back("inside");
        EXPECT_TRUE(window->isRunningModal());
        EXPECT_EQ(QApplication::activeModalWidget(), window.get());
        auto found = existingChildWindow<KeychainWindow>();
        EXPECT_EQ(found, window);
        found->present();  // a second request: brought forward, returns at once
        order.push_back("second request returned");
        KeychainInfoScreenBottomView* bottom = nullptr;
        // Goes through all the children with dynamic_cast, which, unlike findChildren with the
        // class itself, does not depend on the class having Qt's meta-object.
        for (auto* child : window->findChildren<QWidget*>()) {
            if (auto* typed = dynamic_cast<KeychainInfoScreenBottomView*>(child)) bottom = typed;
        }
        // A failed assertion leaves just this lambda. The window would then stay open until the
        // timer below closes it.
        ASSERT_NE(bottom, nullptr);
        bottom->button->click();  // "gotIt"
    });
    // A bound: should the window stay open, this closes it and the test fails.
    QTimer::singleShot(20000, window.get(), [&] { window->close(); });
    // Blocks until the button click closes the window. After that dismissed must have run once and
    // the registry must no longer know the window.
    window->present();
    order.push_back("opener resumed");
    EXPECT_EQ(order, (std::vector<std::string>{"inside", "second request returned", "opener resumed"}));
    EXPECT_FALSE(window->isRunningModal());
    EXPECT_EQ(dismissed, 1);
    EXPECT_EQ(existingChildWindow<KeychainWindow>(), nullptr);
}

// ---- information screens

TEST_F(UIKitTest, CompositeTexts) {
    const QString keychain = KeychainInfoDTO::makeScreenText().string();
    EXPECT_EQ(keychain.count("ZelkVPN"), 2) << keychain.toStdString();
    const int step = keychain.indexOf("ZelkVPN");
    // The first mention of the app stands in the first paragraph, before the first blank line, and
    // the last one after the name of the button to press.
    EXPECT_LT(step, keychain.indexOf("\n\n"));
    EXPECT_GT(keychain.lastIndexOf("ZelkVPN"), keychain.indexOf("Always Allow"));

    const AttributedString bottom = PrivacyConsentDTO::makeBottomText();
    const QString bold = "Terms of Service";
    const int start = bottom.indexOf(bold);
    // Without this check a missing phrase, start -1, would make the loop compare against a wrong
    // range.
    ASSERT_GT(start, 0);
    // Goes through the text one character at a time, so a bold range that is too long or too short
    // by one fails at its index.
    for (int i = 0; i < bottom.length(); ++i) {
        const bool inMiddle = i >= start && i < start + bold.size();
        EXPECT_EQ(bottom.attributes(i).font->bold(), inMiddle) << i;
        EXPECT_EQ(bottom.attributes(i).font->pixelSize(), 13);
    }

    const AttributedString third = PrivacyConsentDTO::makeThirdCheckboxText();
    const int link = third.indexOf("Preferences");
    ASSERT_GE(link, 0);
    EXPECT_EQ(third.attributes(link).link, std::optional<std::string>(privacyPolicyAddress));
    EXPECT_FALSE(third.attributes(0).link);
    EXPECT_EQ(MoveAppDTO::makeScreenText().string().count("\n\n"), 2);

    AttributedString plain(QStringLiteral("no such words"));
    addLink(plain, "link", "https://example.invalid/", true, std::nullopt);
    // The word "link" does not occur in the text, so nothing is edited: no batch is completed and
    // no character gets a link.
    EXPECT_EQ(plain.completedEditingBatches(), 0);
    EXPECT_FALSE(plain.attributes(0).link);
}

TEST_F(UIKitTest, ClosingTheConsentWindowByAnyMeansRunsDismissedOnce) {
    // This test uses the plain fixture, so it sets a registry itself and takes it away again at
    // the end.
    ChildWindowRegistry::setCurrent(std::make_shared<ChildWindowRegistry>());
    enum class Means { mainButton, secondaryButton, titleBar };
    // Each pass builds a new window, content and set of counters, so a count of one belongs to one
    // way of closing.
    for (const auto means : {Means::mainButton, Means::secondaryButton, Means::titleBar}) {
        int agreed = 0;
        int required = 0;
        auto* bottom = fromNib<PrivacyInfoBottomView>();
        bottom->configureMainButton("Agree", [&] { ++agreed; });
        bottom->configureSecondaryButton("Agree to required only", [&] { ++required; });
        auto content = makePrivacyConsentContent(bottom);
        int dismissed = 0;
        // Attached to the content, not to a button. The buttons close the window as well as run
        // their own action, and both routes must lead to a single call: for the second button,
        // agreed is 0, required 1 and dismissed 1.
        content->dismissed = [&] { ++dismissed; };
        auto window = ChildWindow::make<PrivacyDataWindow>(new PrivacyInfoViewController(content));
        window->present();
        EXPECT_TRUE(bottom->secondaryButton->isVisible());
        switch (means) {
            case Means::mainButton: bottom->mainButton->click(); break;
            case Means::secondaryButton: bottom->secondaryButton->click(); break;
            case Means::titleBar: window->close(); break;
        }
        EXPECT_FALSE(window->isVisible());
        EXPECT_EQ(dismissed, 1) << static_cast<int>(means);
        EXPECT_EQ(agreed, means == Means::mainButton ? 1 : 0);
        EXPECT_EQ(required, means == Means::secondaryButton ? 1 : 0);
    }
    ChildWindowRegistry::setCurrent(nullptr);
    // Deletes the three closed windows' widgets now, before the next test starts.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
}  // namespace zelk::app::testing
