/*
 * Drives the sidebar's widgets with synthetic Qt events and checks the looks, selection and
 * callbacks that result. Widgets that stand alone are built on the stack and need no more than the
 * application bundle. The table tests use a fixture that puts a data source over a real table
 * view, backed by a database and a connection state manager. There a test installs rows with
 * show() and changes the connection with setState(); both reload the table and flush posted
 * events, so views should be looked up with viewAt() afterwards. Callbacks write into local
 * journals or counters, which the test then compares.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QScreen>
#include <QTest>
#include <QToolButton>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkAppCore/connection/LastConnectionIntent.h"
#include "ZelkAppCore/database/tests/ServerEntries.h"
#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/sidebar/PopoverPresentable.h"
#include "ZelkVPN/sidebar/PresetRowViews.h"
#include "ZelkVPN/sidebar/ServerListItemView.h"
#include "ZelkVPN/sidebar/SidebarChrome.h"
#include "ZelkVPN/sidebar/SidebarRowViews.h"
#include "ZelkVPN/sidebar/SidebarTableDataSource.h"
#include "ZelkVPN/tests/ConnectionControlSupport.h"
#include "ZelkVPN/uikit/Palette.h"
#include "ZelkVPN/uikit/ViewHelpers.h"
#include "platform/bundle/Bundle.h"
#include "tests/support/QtTestEnvironment.h"

namespace zelk::app {
namespace {

// Registered during static initialization, so the environment is in place before any test runs.
// googletest takes ownership of the object, which is why nothing here deletes it.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new testsupport::QtTestEnvironment);

using StateCase = core::AppStateManagerConstants::AppState::Case;
using Rows = std::vector<std::shared_ptr<SidebarItemProtocol>>;

/// The application's own images and texts.
void useApplicationBundle() {
    // Replaces the process-wide main bundle, so it must run before a view looks up an image or a
    // text. The resource directory comes from a macro set by the build.
    platform::Bundle::setMain(
        platform::Bundle::make({.identifier = applicationBundleIdentifier,
                                .resourceDirectory = std::filesystem::path(ZELK_TEST_APP_RESOURCES)}));
}

// Sends the event synchronously, so the widget's handler has finished when this returns. That is
// also why the event may live on the stack: sendEvent() takes no ownership, while postEvent()
// would. The real pointer does not move.
void hover(QWidget* widget) {
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QApplication::sendEvent(widget, &enter);
}

// The counterpart of hover(). Nothing sends it automatically, so a hovered widget stays hovered
// until a test calls this or resets the widget.
void leave(QWidget* widget) {
    QEvent left(QEvent::Leave);
    QApplication::sendEvent(widget, &left);
}

// QImage equality compares contents, so an image loaded here equals one the view loaded on its
// own, provided name and size agree.
QImage image16(const char* name) { return imageNamed(name, QSize(16, 16)); }

/// A flat image pair, told apart by colour.
struct TwoColours final : HighlightableImage {
    // Red is the normal image and blue the highlighted one. The tests add green for the right-side
    // button and yellow for an item's own image, so a comparison shows which source won.
    QImage image() const override { return filled(Qt::red); }
    QImage highlightedImage() const override { return filled(Qt::blue); }
    static QImage filled(Qt::GlobalColor colour) {
        QImage made(4, 4, QImage::Format_ARGB32);
        made.fill(colour);
        return made;
    }
};

// Builds a country row whose callbacks write to the journal. The journal is captured as a plain
// pointer, so it must outlive every click on the row. Without a journal the connect action stays
// unset, while the dots action is still set and checks the pointer when it runs. Passing false for
// withDots leaves the right-side configuration empty.
std::shared_ptr<SidebarItem> countryRow(const std::string& title, std::vector<std::string>* journal = nullptr,
                                        bool withDots = true) {
    SidebarRowFields fields{.title = title, .highlightableImage = std::make_shared<TwoColours>()};
    if (journal) fields.connectButtonAction = [journal, title] { journal->push_back("connect " + title); };
    if (withDots) {
        fields.rightSideButtonConfiguration = RightSideButtonConfiguration{
            TwoColours::filled(Qt::green), [journal, title](SidebarItemViewSelectable*, QWidget*) {
                if (journal) journal->push_back("dots " + title);
            }};
    }
    return std::make_shared<SidebarItem>(std::move(fields));
}

// The shortcuts get icons but no actions; a test that clicks one has to set its action itself. The
// count must not be negative, since the cast to size_t would turn it into a huge vector length.
std::shared_ptr<SidebarPresetItem> presetRow(const core::UUID& uuid, int shortcuts) {
    std::vector<SidebarPresetItem::Shortcut> list(static_cast<std::size_t>(shortcuts));
    for (int i = 0; i < shortcuts; ++i) list[static_cast<std::size_t>(i)].icon = TwoColours::filled(Qt::red);
    return std::make_shared<SidebarPresetItem>(nullptr, uuid, "Work", std::move(list));
}

// Installs the bundle before each test and clears it afterwards, so a test cannot lean on one left
// by its predecessor.
class SidebarViewsTest : public ::testing::Test {
protected:
    void SetUp() override { useApplicationBundle(); }
    void TearDown() override { platform::Bundle::setMain(nullptr); }
};

// ---- server-list rows

using ServerListItemViewTest = SidebarViewsTest;

TEST_F(ServerListItemViewTest, TheStarFlipsAndRunsItsActionWithoutConnecting) {
    std::vector<std::string> journal;
    ServerListItemView row;
    row.resize(240, 26);
    // The row starts as a favourite. Both actions merely record their names and change no data, so
    // the flips checked below come from the view itself: on, off after one click, on again after
    // two.
    row.configure(ServerListItem(
        "Germany #12", nullptr, true, [&] { journal.push_back("connect"); }, [&] { journal.push_back("star"); }));
    row.show();
    EXPECT_TRUE(row.favouriteButton->isVisibleTo(&row));
    EXPECT_EQ(row.favouriteButton->image(), image16("favouriteOn"));
    row.favouriteButton->click();
    EXPECT_EQ(row.favouriteButton->image(), image16("favouriteOff"));
    row.favouriteButton->click();
    EXPECT_EQ(row.favouriteButton->image(), image16("favouriteOn"));
    EXPECT_EQ(journal, (std::vector<std::string>{"star", "star"}));

    // Press and release are sent apart to show which of them connects. The journal still holds the
    // two star entries after the press, and the release at the same point adds the third.
    QTest::mousePress(&row, Qt::LeftButton, {}, QPoint(60, 12));
    EXPECT_EQ(journal.size(), 2U) << "a press alone connects nothing";
    QTest::mouseRelease(&row, Qt::LeftButton, {}, QPoint(60, 12));
    EXPECT_EQ(journal.back(), "connect");
}

TEST_F(ServerListItemViewTest, ARegionRowConnectsWithoutAStarAndAHoveredRowIsReusedResting) {
    int connects = 0;
    ServerListItemView row;
    row.resize(240, 26);
    row.configure(RegionCountryListItem("<b>Berlin</b>", nullptr, [&] { ++connects; }));
    row.show();
    EXPECT_FALSE(row.favouriteButton->isVisibleTo(&row));
    // The tags must survive as literal characters. With automatic text format Qt would take such a
    // string for rich text and render it bold.
    EXPECT_EQ(row.title->text(), "<b>Berlin</b>");
    EXPECT_EQ(row.title->textFormat(), Qt::PlainText);
    QTest::mouseClick(&row, Qt::LeftButton, {}, QPoint(60, 12));
    EXPECT_EQ(connects, 1);

    hover(&row);
    EXPECT_TRUE(row.isHighlighted());
    EXPECT_EQ(row.cursor().shape(), Qt::PointingHandCursor);
    // No leave event is sent first, so the reuse itself has to undo the highlight and the cursor.
    // Otherwise the next row shown in this view would start out hovered.
    row.prepareForReuse();
    EXPECT_FALSE(row.isHighlighted());
    EXPECT_EQ(row.cursor().shape(), Qt::ArrowCursor);
    // A radius of half the width rounds the ends fully. Dividing by 2.0 keeps the half pixel of an
    // odd width: 7 gives 3.5, not 3.
    EXPECT_DOUBLE_EQ(row.connectionStatusBubble->cornerRadius, row.connectionStatusBubble->width() / 2.0);
}

// ---- chrome: search field, bottom buttons, header, popover

using SidebarChromeTest = SidebarViewsTest;

TEST_F(SidebarChromeTest, TheSearchFieldLooksAndItsCancelButton) {
    QWidget window;
    // The other field first: it takes the focus as the window opens.
    auto* other = new QLineEdit(&window);
    auto* field = new SidebarSearchField(&window);
    field->setGeometry(0, 0, 200, 26);
    other->setGeometry(0, 40, 200, 26);
    window.show();
    window.activateWindow();
    // Focus events reach a widget only in an active window, so the appearance checks below mean
    // nothing until this holds. Hence an assertion rather than an expectation.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    EXPECT_EQ(field->placeholderText().toStdString(), "Search");
    EXPECT_EQ(field->appearance(), SidebarSearchField::Appearance::vibrantLight);

    QTest::mouseClick(field, Qt::LeftButton, {}, QPoint(20, 13));
    EXPECT_EQ(field->appearance(), SidebarSearchField::Appearance::aqua);
    // Focus leaves and returns without a mouse, which shows that the appearance follows the focus
    // and not just the click.
    other->setFocus();
    field->setFocus();
    EXPECT_EQ(field->appearance(), SidebarSearchField::Appearance::aqua);
    other->setFocus();
    EXPECT_EQ(field->appearance(), SidebarSearchField::Appearance::vibrantLight);

    // With text the cancel button clears the field and is no click on it.
    field->setText("ger");
    other->setFocus();
    // Kept before the text is cleared, because the rectangle is empty afterwards. Its centre is
    // used again below to probe the same spot in the empty field.
    const QRect cancel = field->cancelButtonRect();
    ASSERT_FALSE(cancel.isEmpty());
    EXPECT_FALSE(field->shouldBeginClick(cancel.center()));
    QTest::mouseClick(field->findChild<QToolButton*>(), Qt::LeftButton);
    EXPECT_TRUE(field->text().isEmpty());
    // Empty, the same place is the field.
    other->setFocus();
    EXPECT_TRUE(field->cancelButtonRect().isEmpty());
    EXPECT_TRUE(field->shouldBeginClick(cancel.center()));
    // The click goes to the same child button as before, but with no text to clear it has to count
    // as a click on the field and bring the focused look.
    QTest::mouseClick(field->findChild<QToolButton*>(), Qt::LeftButton);
    EXPECT_EQ(field->appearance(), SidebarSearchField::Appearance::aqua);
}

TEST_F(SidebarChromeTest, TheBottomButtonsHover) {
    SidebarPreferencesButton preferences;
    EXPECT_EQ(preferences.imageName(), "preferences");
    EXPECT_EQ(preferences.titleColor(), QColor(0x70, 0x72, 0x74));
    // The buttons are never shown. sendEvent() calls a widget's handlers whether or not it is
    // visible.
    hover(&preferences);
    EXPECT_EQ(preferences.imageName(), "preferencesActive");
    EXPECT_EQ(preferences.titleColor(), QColor(0x25, 0x7A, 0xF1));
    EXPECT_EQ(preferences.cursor().shape(), Qt::PointingHandCursor);
    leave(&preferences);
    EXPECT_EQ(preferences.imageName(), "preferences");
    EXPECT_EQ(preferences.titleColor(), QColor(0x70, 0x72, 0x74));
    EXPECT_EQ(preferences.cursor().shape(), Qt::ArrowCursor);

    SidebarContextHelpButton help;
    hover(&help);
    EXPECT_EQ(help.imageName(), "contextHelpActive");
    leave(&help);
    EXPECT_EQ(help.imageName(), "contextHelp");
    // The checks above compare names as strings. Loading each one catches a name for which the
    // bundle has no image.
    for (const char* name : {"preferences", "preferencesActive", "contextHelp", "contextHelpActive"})
        EXPECT_FALSE(image16(name).isNull()) << name;
}

/// A sidebar-like conformer over a table of country rows, recording what it shows.
class Presenter final : public PopoverPresentable {
public:
    // The table is borrowed, not owned, and must outlive the presenter.
    explicit Presenter(TableView* table) : table_(table) {}
    TableView* tableView() const override { return table_; }
    std::vector<std::string> shown;
    int closed = 0;

protected:
    // Stands in for the real server list. Each call records a title, so the length of shown counts
    // how often content was built, and a refused request leaves it unchanged. The widget is
    // returned without a parent, so its lifetime is up to the receiver.
    QWidget* makeServerListContent(const ServerListDTO& dto, const std::function<void()>& close) override {
        shown.push_back(dto.listTitle);
        closeAction = close;
        auto* content = new QWidget;
        content->setFixedSize(200, 120);
        return content;
    }
    void popoverDidClose() override { ++closed; }

public:
    std::function<void()> closeAction;

private:
    TableView* table_;
};

class SidebarTableTest : public core::testing::StoreFixture {
protected:
    void SetUp() override {
        // The base runs first because the root directory and the database used below come from it.
        StoreFixture::SetUp();
        useApplicationBundle();
        // The settings live under the fixture's root, which keeps the tests away from the user's
        // own preferences.
        defaults = std::make_shared<platform::UserDefaults>("com.zelkvpn.osx", root.path() / "config");
        platform::UserDefaults::setStandard(defaults);
        const auto servers = core::testing::decodables(
            {core::testing::Entry{.id = 1, .name = "DE #1"},
             core::testing::Entry{
                 .id = 2, .name = "FR #2", .countryName = "France", .code = "FR", .countryID = 73, .cityID = 3}});
        db->replaceLocations(servers);
        db->replaceServers(servers);
        provider = std::make_shared<core::VPNConfigProvider>(nullptr, nullptr, nullptr, nullptr);
        // The provider gets no collaborators and the session just the database, so a test here
        // cannot rely on anything the others would supply. VPN calls end in the recording object.
        handler = std::make_shared<core::ConnectionHandler>(nullptr, vpn, provider,
                                                            core::UserSession::make(nullptr, nullptr, db, nullptr), db);
        manager = core::AppStateManager::make(handler);
        // The longest list shown here is ten rows of 26, 260 in all, which is well inside the
        // height of 400.
        table.resize(260, 400);
        dataSource = SidebarTableViewDataSource::make(&table, manager, db);
        table.show();
    }
    void TearDown() override {
        // The intent is static state and would carry over into the next test. After it, the
        // objects go in reverse order of creation, users before what they use, and the base comes
        // last.
        core::LastConnectionIntent::setCurrent(std::nullopt);
        dataSource.reset();
        manager.reset();
        handler.reset();
        platform::UserDefaults::setStandard(nullptr);
        StoreFixture::TearDown();
    }

    // Delivering the posted events lets queued work such as layout requests finish before a test
    // reads sizes or visibility.
    void show(Rows rows) {
        dataSource->setItems(std::move(rows));
        table.reloadData();
        QApplication::sendPostedEvents();
    }
    // Stores the intent before the state, so whatever reacts to the change finds the matching
    // intent. Each call starts from a fresh intent: a country or preset left out is cleared, not
    // kept from the call before. Draining the run loop lets queued notifications arrive before the
    // reload.
    void setState(StateCase state, std::optional<std::string> countryCode,
                  std::optional<core::UUID> preset = std::nullopt, std::optional<core::Server> server = std::nullopt) {
        core::LastConnectionIntent intent;
        intent.countryCode = std::move(countryCode);
        intent.presetUUID = preset;
        core::LastConnectionIntent::setCurrent(intent);
        manager->setState(state, server);
        platform::RunLoop::drain();
        table.reloadData();
        QApplication::sendPostedEvents();
    }
    // Returns null when the row has no view or one of another kind, so the type asked for must
    // match the item at that row.
    template <class View>
    View* viewAt(int row) {
        return dynamic_cast<View*>(table.viewAtRow(row));
    }

    platform::UserDefaults::Ptr defaults;
    std::shared_ptr<testing::RecordingVPN> vpn = std::make_shared<testing::RecordingVPN>();
    core::VPNConfigProvider::Ptr provider;
    core::ConnectionHandler::Ptr handler;
    core::AppStateManager::Ptr manager;
    // Declared before the data source that is given its address, so on destruction the table goes
    // after it.
    TableView table;
    std::shared_ptr<SidebarTableViewDataSource> dataSource;
};

TEST_F(SidebarTableTest, ShowServerListOpensOnePopoverBesideItsRowOnly) {
    std::vector<std::string> journal;
    show({countryRow("Germany", &journal), countryRow("France", &journal)});
    Presenter presenter(&table);
    QWidget stranger;

    // This view sits in no table row, so there is nothing to place a popover beside and no content
    // is built.
    presenter.showServerList({.listTitle = "outside"}, &stranger);
    EXPECT_TRUE(presenter.shown.empty()) << "a view in no row";

    auto* germany = viewAt<SidebarItemView>(0);
    // The anchor is a view nested inside the row, not the row itself; the row has to be found from
    // it.
    presenter.showServerList({.listTitle = "Germany"}, germany->rightSideView);
    ASSERT_EQ(presenter.shown, std::vector<std::string>{"Germany"});
    ASSERT_TRUE(presenter.popover && presenter.popover->isVisible());
    // Beside the row, right of its frame moved by (10, 1).
    const QPoint rowRight = table.mapToGlobal(QPoint(germany->width() + 10, 0));
    // A lower bound, not an exact place, because the popover may be pushed back onto a narrow
    // screen. With the row's edge at 1000, the screen's right at 1023 and a popover 200 wide, the
    // bound is min(1000, 823), so 823.
    EXPECT_GE(presenter.popover->geometry().left(),
              std::min(rowRight.x(), table.screen()->availableGeometry().right() - presenter.popover->width()));

    presenter.showServerList({.listTitle = "France"}, viewAt<SidebarItemView>(1));
    EXPECT_EQ(presenter.shown.size(), 1U) << "one popover at a time";

    ASSERT_TRUE(presenter.onScroll);
    presenter.onScroll();
    EXPECT_FALSE(presenter.popover);
    // An object released with deleteLater() goes away only when its DeferredDelete event is
    // delivered. No event loop is running here, so the events are sent by hand before the closing
    // is counted.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(presenter.closed, 1);

    // The first popover is closed by now, so a refusal here comes from the empty frame and not
    // from the limit of one popover.
    viewAt<SidebarItemView>(1)->resize(0, 0);
    presenter.showServerList({.listTitle = "France"}, viewAt<SidebarItemView>(1));
    EXPECT_EQ(presenter.shown.size(), 1U) << "a row without a frame";
}

TEST(PopoverFrame, GoesRightOfTheAnchorAndStaysOnScreen) {
    const QRect screen(0, 0, 1000, 800);
    // The left edge is the anchor's right, 100 + 200 = 300. The anchor's centre is at 412 in
    // QRect's integer arithmetic, and half the popover's height less gives 262.
    EXPECT_EQ(popoverFrame(QRect(100, 400, 200, 26), QSize(250, 300), screen), QRect(300, 262, 250, 300));
    // Centred on 22, the popover would start at -128, so it is held at the top of the screen.
    EXPECT_EQ(popoverFrame(QRect(100, 10, 200, 26), QSize(250, 300), screen).top(), 0);
    // Both directions are held back: left from 1000 to 1000 - 250 = 750, and top from 562 to 800 -
    // 300 = 500.
    EXPECT_EQ(popoverFrame(QRect(800, 700, 200, 26), QSize(250, 300), screen), QRect(750, 500, 250, 300));
}

// ---- row views

using SidebarRowViewsTest = SidebarTableTest;

TEST_F(SidebarRowViewsTest, TheRightSideActionRunsBeforeTheRowIsSelectedAndASelectedRowKeepsItsHighlight) {
    std::vector<std::string> journal;
    show({countryRow("Germany", &journal), countryRow("France", &journal, false)});
    auto* germany = viewAt<SidebarItemView>(0);
    auto* france = viewAt<SidebarItemView>(1);

    hover(france);
    EXPECT_FALSE(france->rightSideView->isVisible()) << "no right-side button: never shown";
    leave(france);

    hover(germany);
    ASSERT_TRUE(germany->rightSideView->isVisible());
    EXPECT_EQ(germany->itemView->background(), QColor(0xF2, 0xF2, 0xF2));
    germany->connectButton->click();
    EXPECT_EQ(table.selectedRow(), -1) << "the connect button selects nothing";
    // The click is sent to the row at a point mapped from the right-side view, so the row itself
    // must recognise that area, run the action and select.
    QTest::mouseClick(germany, Qt::LeftButton, {},
                      germany->rightSideView->mapTo(germany, germany->rightSideView->rect().center()));
    EXPECT_EQ(journal, (std::vector<std::string>{"connect Germany", "dots Germany"}));
    EXPECT_EQ(table.selectedRow(), 0);
    // The row is selected now, so leaving it must not hide the button or the background as it
    // would for a row that is merely hovered.
    leave(germany);
    EXPECT_TRUE(germany->rightSideView->isVisible());
    EXPECT_EQ(germany->itemView->background(), QColor(0xF2, 0xF2, 0xF2));

    // A click elsewhere on a row selects nothing and takes the open row's highlight off.
    QTest::mouseClick(france, Qt::LeftButton, {}, QPoint(2, 12));
    EXPECT_EQ(table.selectedRow(), 0);
    // Selection and highlight are separate: row 0 is still the selected one although its
    // background is back to white.
    EXPECT_EQ(germany->itemView->background(), QColor(255, 255, 255));
}

TEST_F(SidebarRowViewsTest, TheItemImageGivesWayToThePairsNormalImageAndReuseKeepsNothing) {
    SidebarItemView view;
    auto withImage = countryRow("Germany");
    withImage->setImage(TwoColours::filled(Qt::yellow));
    view.configure(*withImage);
    EXPECT_EQ(view.connectButton->image(), TwoColours::filled(Qt::yellow));
    // Highlighting replaces the item's yellow image with the pair's red one, not the blue, and
    // removing the highlight does not bring the yellow back.
    view.setHighlighted(true);
    EXPECT_EQ(view.connectButton->image(), TwoColours::filled(Qt::red));
    view.setHighlighted(false);
    EXPECT_EQ(view.connectButton->image(), TwoColours::filled(Qt::red));

    // Whatever survives here would act on behalf of the next row: an old action would run, or an
    // old image would appear.
    view.prepareForReuse();
    EXPECT_FALSE(view.rightSideButtonAction);
    EXPECT_FALSE(view.highlightableImage);
    EXPECT_FALSE(view.isMouseOver);
}

TEST_F(SidebarRowViewsTest, ARecentRowShowsItsRemovalButtonOnHoverAndItsFrameOnClick) {
    std::vector<std::string> journal;
    QRect clickedFrame;
    auto recent = std::make_shared<SidebarRecentItem>(
        core::ConnectionTarget::quick(), [&](const QRect& frame) { clickedFrame = frame; },
        [&] { journal.push_back("remove"); });
    show({recent});
    auto* view = viewAt<SidebarRecentItemView>(0);
    ASSERT_TRUE(view);
    const QImage icon = view->connectButton->image();
    EXPECT_FALSE(view->removalButton->isVisible());
    hover(view);
    EXPECT_TRUE(view->removalButton->isVisible());
    EXPECT_EQ(view->connectButton->image(), icon) << "hover keeps the icon";
    view->removalButton->click();
    EXPECT_EQ(journal, std::vector<std::string>{"remove"});
    leave(view);
    EXPECT_FALSE(view->removalButton->isVisible());
    // Unlike hovering, highlighting does swap the icon, and reuse must put the normal one back.
    view->setHighlighted(true);
    EXPECT_EQ(view->connectButton->image(), recent->highlightableImage()->highlightedImage());
    view->prepareForReuse();
    EXPECT_FALSE(view->removalButton->isVisible()) << "reuse keeps nothing of the hover";
    EXPECT_EQ(view->connectButton->image(), icon);
    view->connectButton->click();
    // The callback gets the connect button's frame in window coordinates. The second check matters
    // because two empty rectangles would also compare equal.
    EXPECT_EQ(clickedFrame, frameInWindow(view->connectButton));
    EXPECT_FALSE(clickedFrame.isEmpty());
}

TEST_F(SidebarRowViewsTest, OutsideTitlesArePlainElidedOneLineText) {
    for (const std::string& title :
         {std::string(10000, 'W'), std::string("<b>bold</b> & co"), std::string("\u05D2\u05E8\u05DE\u05E0\u05D9\u05D4"),
          std::string("Germany \U0001F1E9\U0001F1EA")}) {
        SidebarItemView view;
        view.resize(240, 26);
        // The item is destroyed at the end of this statement, so the view needs its own copy of
        // the text for the checks that follow.
        view.configure(*countryRow(title));
        // The stored title stays whole even at 10000 characters. The limit applies to the button,
        // which must not grow past the row's width of 240.
        EXPECT_EQ(view.connectButton->title().toStdString(), title);
        view.show();
        EXPECT_LE(view.connectButton->width(), 240);
    }
}

// ---- preset rows

using PresetRowsTest = SidebarViewsTest;

TEST_F(PresetRowsTest, AtMostSixShortcutsAndReuseClearsTheLooks) {
    SidebarPresetItemView view;
    view.configure(*presetRow(core::UUID(), 8));
    EXPECT_EQ(view.shortcutViews().size(), 6U);
    for (auto* shortcut : view.shortcutViews()) EXPECT_EQ(shortcut->size(), QSize(26, 26));
    // Configuring again replaces the shortcut views instead of adding to them: six become two, not
    // eight.
    view.configure(*presetRow(core::UUID(), 2));
    EXPECT_EQ(view.shortcutViews().size(), 2U);

    // isVisible() is false for a child of a hidden widget, so without this the checks after the
    // reuse would pass trivially. The strip, the spinner and the bubble are then switched on
    // together to give the reuse something to hide.
    view.show();
    view.setConnected(true);
    view.setConnecting(true);
    view.connectionStatusBubble->show();
    view.prepareForReuse();
    EXPECT_FALSE(view.shortcutsStrip->isVisible());
    EXPECT_FALSE(view.progressIndicator->isVisible());
    EXPECT_FALSE(view.progressIndicator->isAnimating());
    EXPECT_FALSE(view.connectionStatusBubble->isVisible());

    int opened = 0;
    auto item = presetRow(core::UUID(), 1);
    std::vector<SidebarPresetItem::Shortcut> shortcuts = item->shortcuts();
    shortcuts[0].buttonAction = [&] { ++opened; };
    // The same preset key with an edited copy of the shortcuts, since presetRow() sets no actions.
    view.configure(SidebarPresetItem(nullptr, item->presetItemPrimaryKey(), "Work", shortcuts));
    view.shortcutViews().front()->button->click();
    EXPECT_EQ(opened, 1);
}

TEST_F(PresetRowsTest, TheEditorsTableAndTheRemoveButton) {
    EditShortuctsTableView table(nullptr, 320);
    EXPECT_EQ(table.columnWidth(), 320);
    EXPECT_EQ(table.width(), 320);
    EXPECT_EQ(table.focusPolicy(), Qt::NoFocus);
    PresetShortcutBaseCell cell;
    // Clicked before a callback is set: the button has to cope with an empty one. The count of one
    // below comes from the second click.
    cell.removeButton->click();
    int removed = 0;
    cell.removeCallback = [&] { ++removed; };
    cell.removeButton->click();
    EXPECT_EQ(removed, 1);
}

// ---- the table's data source

using SidebarTableDataSourceTest = SidebarTableTest;

TEST_F(SidebarTableDataSourceTest, HeightsKindsAndPresetLooksFollowTheState) {
    const auto work = core::UUID();
    const auto other = core::UUID();
    show({std::make_shared<SidebarHeaderItem>("Presets"), presetRow(work, 2), presetRow(other, 0),
          countryRow("Germany"), std::make_shared<SidebarRecentItem>(core::ConnectionTarget::quick())});
    auto heights = [&] {
        std::vector<int> all;
        // Runs one past the last of the five rows on purpose. Index 5 has no item and still
        // answers the ordinary 26.
        for (int row = 0; row <= 5; ++row) all.push_back(dataSource->heightOfRow(table, row));
        return all;
    };
    EXPECT_EQ(heights(), (std::vector<int>{34, 26, 26, 26, 26, 26}));
    EXPECT_FALSE(table.rowViewAtRow(0)) << "a header gets the default row view";
    for (int row = 1; row < 5; ++row) EXPECT_TRUE(dynamic_cast<SidebarItemRow*>(table.rowViewAtRow(row))) << row;
    EXPECT_TRUE(viewAt<SidebarHeaderItemView>(0));
    EXPECT_EQ(viewAt<SidebarHeaderItemView>(0)->title->palette().color(QPalette::WindowText), QColor(0x70, 0x72, 0x74));

    struct Look {
        StateCase state;
        std::optional<core::UUID> preset;
        int height;
        bool bubble, strip, spinner;
    };
    // The preset's row gets the spinner while connecting and the bubble once connected, provided
    // the intent names that preset. The strip adds 32 to the ordinary 26, which makes 58. A
    // connection without a preset, or a preset without a connection, leaves the row plain.
    for (const auto& look : {Look{StateCase::connecting, work, 26, false, false, true},
                             Look{StateCase::connected, work, 58, true, true, false},
                             Look{StateCase::connected, std::nullopt, 26, false, false, false},
                             Look{StateCase::disconnected, work, 26, false, false, false}}) {
        setState(look.state, std::nullopt, look.preset);
        // Fetched anew on each pass because setState() has reloaded the table.
        auto* row = viewAt<SidebarPresetItemView>(1);
        EXPECT_EQ(dataSource->heightOfRow(table, 1), look.height);
        EXPECT_EQ(row->connectionStatusBubble->isVisible(), look.bubble);
        EXPECT_EQ(row->shortcutsStrip->isVisible(), look.strip);
        EXPECT_EQ(row->progressIndicator->isAnimating(), look.spinner);
        EXPECT_EQ(row->progressIndicator->isVisible(), look.spinner);
    }
    // Connected through a preset without shortcuts: the bubble, no strip, the ordinary height.
    setState(StateCase::connected, std::nullopt, other);
    EXPECT_TRUE(viewAt<SidebarPresetItemView>(2)->connectionStatusBubble->isVisible());
    EXPECT_FALSE(viewAt<SidebarPresetItemView>(2)->shortcutsStrip->isVisible());
    EXPECT_EQ(dataSource->heightOfRow(table, 2), 26);
}

TEST_F(SidebarTableDataSourceTest, TheSpinnerAndTheBubbleGoToTheIntentsCountryAndTheIntendedServer) {
    show({countryRow("Germany"), countryRow("France"), countryRow("DE #1"), countryRow("germany")});
    core::Server intended;
    intended.name = "DE #1";
    // The lower-case code finds "Germany", while the row titled "germany" stays plain, so titles
    // are matched with their case. The third row gets its spinner from the server's name.
    setState(StateCase::connecting, "de", std::nullopt, intended);
    const auto looks = [&] {
        std::vector<std::string> all;
        for (int row = 0; row < 4; ++row) {
            auto* view = viewAt<SidebarItemView>(row);
            // A dash stands for no spinner, so "- bubble" is a row with the bubble alone.
            all.push_back(std::string(view->spinnerContainer->isVisible() ? "spinner" : "-") +
                          (view->connectionStatusBubble->isVisible() ? " bubble" : ""));
        }
        return all;
    };
    EXPECT_EQ(looks(), (std::vector<std::string>{"spinner", "-", "spinner", "-"}));
    // No server is passed this time, so the "DE #1" row gets nothing and the country row alone
    // carries the bubble.
    setState(StateCase::connected, "de");
    EXPECT_EQ(looks(), (std::vector<std::string>{"- bubble", "-", "-", "-"}));
    setState(StateCase::connected, "xx");
    EXPECT_EQ(looks(), (std::vector<std::string>{"-", "-", "-", "-"}));
}

TEST_F(SidebarTableDataSourceTest, SelectingARowTakesTheHighlightFromTheSelectedOne) {
    Rows rows;
    for (int i = 0; i < 10; ++i) rows.push_back(countryRow("Country " + std::to_string(i)));
    show(rows);
    viewAt<SidebarItemView>(3)->selectRowAction();
    EXPECT_EQ(table.selectedRow(), 3);
    EXPECT_TRUE(table.rowViewAtRow(3)->isSelected());
    EXPECT_EQ(viewAt<SidebarItemView>(3)->itemView->background(), QColor(0xF2, 0xF2, 0xF2));
    // Selecting row 7 must also clear row 3, both its selected flag and its grey background.
    viewAt<SidebarItemView>(7)->selectRowAction();
    EXPECT_EQ(table.selectedRow(), 7);
    EXPECT_FALSE(table.rowViewAtRow(3)->isSelected());
    EXPECT_EQ(viewAt<SidebarItemView>(3)->itemView->background(), QColor(255, 255, 255));
    EXPECT_EQ(viewAt<SidebarItemView>(7)->itemView->background(), QColor(0xF2, 0xF2, 0xF2));

    // A header takes no click at all.
    show({std::make_shared<SidebarHeaderItem>("Countries"), countryRow("Germany")});
    int asked = 0;
    // Counts the question and then refuses. The count staying at 0 shows that the header's click
    // never gets as far as asking, rather than being turned down.
    table.shouldSelectRow = [&](int) { return ++asked, false; };
    QTest::mouseClick(viewAt<SidebarHeaderItemView>(0), Qt::LeftButton);
    EXPECT_EQ(asked, 0);
}

/// A row of a kind the sidebar does not know.
struct StrangeRow final : SidebarItemProtocol {
    std::string title() const override { return "strange"; }
    std::optional<core::ConnectionTarget> target() const override { return std::nullopt; }
};

TEST_F(SidebarTableDataSourceTest, AnUnknownKindOfRowIsAProgrammingError) {
    // In this style the death test runs in a freshly started copy of the test program instead of a
    // bare fork, which suits a process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Set directly rather than through show(), whose reload could ask for the view in this
    // process, outside EXPECT_DEATH.
    dataSource->setItems({std::make_shared<StrangeRow>()});
    EXPECT_DEATH(dataSource->viewForRow(table, 0), "unrecognized SidebarItemProtocol type");
}

}  // namespace
}  // namespace zelk::app
