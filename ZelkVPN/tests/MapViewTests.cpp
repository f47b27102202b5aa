/*
 * Checks the map's arithmetic first, through static functions that need no window, then a shown
 * 800 x 600 widget. The widget tests feed pins, wheel steps and pointer events to the map and read
 * the outcome from its state, from what PinDelegate recorded, or from grabbed pixels. Pin and
 * selection changes take effect when the main queue is drained, and zooming runs as an animation,
 * so a test drains or settles before it reads those results. Numbers rest on a world 2^29 grid
 * units wide, shown at 2^(20 - zoom) units a pixel.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QTest>
#include <QWheelEvent>

#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkVPN/mainwindow/map/CountryCoordinates.h"
#include "ZelkVPN/mainwindow/map/MapView.h"
#include "ZelkVPN/mainwindow/map/MercatorProjection.h"
#include "ZelkVPN/tests/MapViewTileFixture.h"
#include "ZelkVPN/tests/ShellTestSupport.h"

namespace zelk::app::testing {
namespace {

// Registered while statics are initialised, so it is in place before the first test runs.
// GoogleTest takes ownership of the environment; the variable exists to make the call happen.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

using States = MapAnnotationView::States;

// The id is 1 for whatever country is made, so pins differ by code and by object. Two calls with
// the same code give two objects, which the refresh test uses to tell an old pin from a new one.
MapPinPtr makePin(const std::string& code, const std::string& name, double latitude, double longitude) {
    auto pin = std::make_shared<MapPin>(core::Country{.id = 1, .name = name, .code = code});
    pin->title = name;
    pin->coordinate = {latitude, longitude};
    return pin;
}

/// The map's owner as the main view controller will be: reused views, the
/// connect action and the selected pin's look.
struct PinDelegate final : MapViewDelegate {
    // Takes a view from the reuse pool before making one, then sets it up again in full, since a
    // reused view may have served another pin. The selected look goes on last, over the plain one.
    MapAnnotationView* viewFor(MapView& map, const MapPinPtr& pin) override {
        asked.push_back(pin);
        auto* view = map.dequeueReusableAnnotationView("PinPopup");
        if (!view) view = new MapAnnotationView(nullptr, "PinPopup");
        view->setAnnotation(pin);
        // The action holds a bare pointer to this delegate, so the delegate has to outlive the
        // views. The fixture keeps its own reference and drops the map first.
        view->connectAction = [this](const MapPinPtr& clicked) { connected.push_back(clicked); };
        if (pin->selected) view->showSelected(selectedState);
        return view;
    }
    void regionDidChangeAnimated(MapView&, bool animated) override { regionChanges.push_back(animated); }

    // Read at the moment a view is asked for, so a test sets it before showing the pins; changing
    // it later does not restyle a view already handed out.
    States selectedState = States::disconnected;
    // Pins in the order the map asked for their views; a pin left in place during a refresh adds
    // no entry.
    std::vector<MapPinPtr> asked;
    std::vector<MapPinPtr> connected;
    // One entry a report, holding its animated flag: true after a wheel zoom, false after a drag.
    std::vector<bool> regionChanges;
};

// ---- the grid's arithmetic

TEST(MapViewMath, RegionSpans) {
    // 800 x 600 at level 2: 800 pixels of 2^18 units are 140.625 degrees wherever the centre is.
    for (const Coordinate center : {Coordinate{0, 0}, Coordinate{33, -120}, Coordinate{-61.5, 170.25}}) {
        const MapRegion region = MapView::region(center, {800, 600}, 2.0);
        // Exact comparison works here: the world is 2^11 = 2048 pixels wide at level 2, and 800 /
        // 2048 x 360 = 140.625 has an exact binary form.
        EXPECT_EQ(region.span.longitudeDelta, 140.625) << center.latitude;
        EXPECT_EQ(region.center, center);
    }
    struct Case {
        Coordinate center;
        double latitudeDelta, longitudeDelta;
    };
    // At 2.3 the world is 2^11.3, about 2521 pixels wide, so 1000 pixels cover 1000 / 2521.4 x 360
    // = 142.78 degrees at either centre. The height does depend on the centre: Mercator stretches
    // towards the poles, so the same 500 pixels cover 67.2 degrees at the equator but 46.2 around
    // 50 north.
    for (const auto& [center, latitudeDelta, longitudeDelta] :
         {Case{{0, 0}, 67.17451007850204, 142.77874141931534}, Case{{50, 10}, 46.23149180776127, 142.77874141931534}}) {
        const MapRegion region = MapView::region(center, {1000, 500}, 2.3);
        EXPECT_NEAR(region.span.latitudeDelta, latitudeDelta, 1e-9) << center.latitude;
        EXPECT_NEAR(region.span.longitudeDelta, longitudeDelta, 1e-9) << center.latitude;
    }
}

// Zooming in takes the midpoint between centre and pointer; zooming out goes the same half
// distance the other way. For 60 north the midpoint is 212171280.5, rounded to 212171281, and the
// opposite point 324699631.5, rounded to 324699632. The first is 56264175 units from the equator
// and the second 56264176, which is why the two expected latitudes differ in the seventh decimal.
TEST(MapViewMath, ZoomedCenterMovesHalfWayRoundingHalvesAwayFromZero) {
    struct Case {
        Coordinate around, center;
        bool zoomingIn;
        Coordinate expected;
    };
    // Worked by hand on the grid: y(60) = 155907105, y(0) = x(0) = 2^28; half of
    // the odd distance ends in .5 and rounds away from zero (212171281, 324699632).
    const std::vector<Case> cases{
        {{0, 90}, {0, 0}, true, {0, 45}},
        {{0, 90}, {0, 0}, false, {0, -45}},
        {{60, 0}, {0, 0}, true, {35.26439352438319, 0}},
        {{60, 0}, {0, 0}, false, {-35.264394071886784, 0}},
        // y(50) = 182076965, y(40) = 203248143, x(10) = 283348537, x(20) = 298261618.
        {{40, 20}, {50, 10}, true, {45.21927933087249, 15.000000447034834}},
    };
    for (const auto& [around, center, zoomingIn, expected] : cases) {
        const Coordinate result = MapView::zoomedCenter(around, center, zoomingIn);
        // One grid unit is about 6.7e-7 degrees of longitude, so a tolerance of 1e-9 catches a
        // result rounded to the wrong unit.
        EXPECT_NEAR(result.latitude, expected.latitude, 1e-9) << around.latitude << " " << zoomingIn;
        EXPECT_NEAR(result.longitude, expected.longitude, 1e-9) << around.longitude << " " << zoomingIn;
    }
}

// The world is 2^(9 + zoom) pixels wide on screen, times the pixel ratio, and 2^(8 + level) pixels
// wide in tiles. The expected level is therefore zoom + 1 + log2(ratio), rounded up so that tiles
// are not enlarged: 2.3 gives 3.3 and so 4, at ratio 2 it gives 4.3 and so 5, while 3.0 gives
// exactly 4.
TEST(MapViewMath, TileLevelFitsZoomAndPixelRatio) {
    struct Case {
        double zoom, ratio;
        int level;
    };
    for (const auto& [zoom, ratio, level] : {Case{2.3, 1, 4}, Case{1.7, 1, 3}, Case{3.2, 1, 5}, Case{3.0, 1, 4},
                                             Case{2.3, 2, 5}, Case{3.2, 2, 6}, Case{3.2, 3, 6}, Case{0.5, 1, 2}}) {
        EXPECT_EQ(MapView::tileLevel(zoom, ratio), level) << zoom << " x" << ratio;
    }
}

// ---- the widget

class MapViewTest : public ShellFixture {
protected:
    void SetUp() override {
        ShellFixture::SetUp();
        // The kit's images beside tiles of our own; tile (x, y) of level 4 is coloured (16x, 128, 16y).
        resources = directory.path() / "resources";
        std::filesystem::create_directories(resources);
        std::filesystem::create_directory_symlink(std::filesystem::path(ZELK_TEST_APP_RESOURCES) / "images",
                                                  resources / "images");
        // The bundle is switched before the map is built, and the symlink above has to exist by
        // then for the images to be found in it.
        useBundle(resources, "2.2.2");
        delegate = std::make_shared<PinDelegate>();
        map = std::make_unique<MapView>();
        map->setDelegate(delegate);
        map->resize(800, 600);
        map->show();
        // A fatal failure here keeps the test body from running on a window that never appeared.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(map.get()));
        // Placed by hand: the map no longer keeps to its own centre when pins come.
        map->setRegion(MapView::region({10, 10}, map->viewport()->size(), map->currentZoomLevel), false);
        // Two steps, because setting the centre the map already has does not count as placing it,
        // as the own-centre test shows. Going by way of 10, 10 makes this a real move even if the
        // map started at 0, 0.
        map->setRegion(MapView::region({0, 0}, map->viewport()->size(), map->currentZoomLevel), false);
    }
    // The map goes while the delegate and the base fixture's set-up still stand, the reverse of
    // the order they were made in.
    void TearDown() override {
        map.reset();
        ShellFixture::TearDown();
    }
    /// Assigns and runs the queued pin refresh.
    void showPins(std::vector<MapPinPtr> pins, std::optional<std::string> selected = std::nullopt) {
        map->setPins(std::move(pins));
        map->setSelectedPin(std::move(selected));
        platform::RunLoop::drain();
    }
    // The pin has to be shown already, since its view is dereferenced. The middle of the frame is
    // used because the coordinate lies at the pin's tip, below its body.
    QPoint pinPoint(const MapPinPtr& pin) const { return map->view(pin)->frame().center().toPoint(); }
    // A delta of 120 is one notch of an ordinary mouse wheel. The event is delivered before the
    // call returns, and the default position is the middle of the map.
    void wheel(int delta, Qt::ScrollPhase phase, QPointF at = {400, 300}) {
        QWheelEvent event(at, map->viewport()->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                          Qt::NoModifier, phase, false);
        QApplication::sendEvent(map->viewport(), &event);
    }
    // Waits up to 200 x 10 ms, about two seconds. The assertion ends this helper alone; the
    // calling test records the failure and carries on.
    void settle() {
        for (int i = 0; i < 200 && map->isAnimating(); ++i) QTest::qWait(10);
        ASSERT_FALSE(map->isAnimating());
    }

    std::filesystem::path resources;
    std::shared_ptr<PinDelegate> delegate;
    std::unique_ptr<MapView> map;
};

TEST_F(MapViewTest, WheelStepsOnTheGridOfTenths) {
    struct Case {
        double start;
        int delta;
        Qt::ScrollPhase phase;
        double expected;
        bool reported;
    };
    // A notch is 0.3, kept within 1.7 to 3.2, and the result is put back on tenths. Plain addition
    // would turn 2.3 into 2.5999999999999996, which the exact comparison with 2.6 would refuse;
    // the third case starts from that very value and still has to reach 2.9. Scroll begin, scroll
    // end and a zero delta are no steps.
    const std::vector<Case> cases{
        {2.3, 120, Qt::NoScrollPhase, 2.6, true},
        {2.3, -120, Qt::ScrollUpdate, 2.0, true},
        {2.5999999999999996, 120, Qt::NoScrollPhase, 2.9, true},
        {3.2, 120, Qt::NoScrollPhase, 3.2, false},
        {1.7, -120, Qt::NoScrollPhase, 1.7, false},
        {2.3, 120, Qt::ScrollBegin, 2.3, false},
        {2.3, 120, Qt::ScrollEnd, 2.3, false},
        {2.3, 0, Qt::NoScrollPhase, 2.3, false},
    };
    for (const auto& [start, delta, phase, expected, reported] : cases) {
        // Sets the level the next step starts from without moving the shown region, so the cases
        // stay independent of animations still running from earlier ones.
        map->currentZoomLevel = start;
        std::vector<double> reports;
        map->zoomLevelDidChange = [&](double level) { reports.push_back(level); };
        wheel(delta, phase);
        EXPECT_EQ(map->currentZoomLevel, expected) << start << " " << delta << " phase " << phase;
        // A step that leaves the level unchanged must not be reported, not even with the old
        // value.
        EXPECT_EQ(reports, reported ? std::vector<double>{expected} : std::vector<double>{}) << start;
    }
}

TEST_F(MapViewTest, WheelZoomsAboutThePointerAndDropsTheLabel) {
    const auto germany = makePin("de", "Germany", 0, 0);
    showPins({germany});
    map->view(germany)->showPinLabel(map->view(germany));
    ASSERT_TRUE(map->pinLabel);

    // The pointer is 200 pixels right of the middle and 150 above it, so the centre should move by
    // 100 and 75 pixels at the old scale. The place under the pointer has to be read before the
    // wheel turns, as the map moves afterwards.
    const QPointF pointer(600, 150);
    const Coordinate under = map->convertToCoordinate(pointer);
    const Coordinate expected = MapView::zoomedCenter(under, map->centerCoordinate(), true);
    wheel(120, Qt::NoScrollPhase, pointer);
    // The label goes at once, before the animation has ended, since its pin is about to move away
    // from it.
    EXPECT_FALSE(map->pinLabel);
    settle();
    // The displayed level runs behind currentZoomLevel during the animation and has to end on it
    // exactly.
    EXPECT_EQ(map->displayedZoomLevel(), 2.6);
    EXPECT_NEAR(map->centerCoordinate().latitude, expected.latitude, 1e-6);
    EXPECT_NEAR(map->centerCoordinate().longitude, expected.longitude, 1e-6);
    EXPECT_EQ(delegate->regionChanges.back(), true);
}

TEST_F(MapViewTest, PinRefreshTouchesOnlyChangedPins) {
    const auto de = makePin("de", "Germany", 51, 10);
    const auto fr = makePin("fr", "France", 46, 2);
    const auto us = makePin("us", "United States", 38, -97);
    const auto it = makePin("it", "Italy", 42, 12);
    const auto newFrance = makePin("fr", "France", 46, 2);
    const auto newGermany = makePin("de", "Germany", 51, 10);

    // Each assignment queues one refresh of its own.
    struct Step {
        const char* name;
        std::optional<std::vector<MapPinPtr>> pins;          // assigned when present
        std::optional<std::optional<std::string>> selected;  // otherwise this
        std::vector<MapPinPtr> added;                        // asked of the delegate, in this order
        std::vector<MapPinPtr> shown;
        std::optional<std::string> selectedShown;
    };
    // Handing over this empty value fills the outer optional with an empty inner one, meaning
    // deselect. Plain braces leave the outer one empty, meaning the step does not touch the
    // selection.
    const std::optional<std::string> none;
    // Steps build on one another. A selected pin is taken out and added again so that the delegate
    // can restyle it, which moves it to the end: de, fr, us becomes fr, us, de. When the new list
    // lacks de, its pin goes and nothing is selected; the deselect after it therefore asks for no
    // view, and Germany later returns unselected.
    const std::vector<Step> steps{
        {"first list", std::vector{de, fr, us}, {}, {de, fr, us}, {de, fr, us}, none},
        {"select de", {}, std::optional<std::string>("de"), {de}, {fr, us, de}, "de"},
        {"same list again re-adds only the selected pin", std::vector{de, fr, us}, {}, {de}, {fr, us, de}, "de"},
        // Matched by code: the old France stays although the list holds a new one.
        {"new list", std::vector{newFrance, it}, {}, {it}, {fr, it}, none},
        {"deselect", {}, none, {}, {fr, it}, none},
        {"a country more", std::vector{newFrance, it, newGermany}, {}, {newGermany}, {fr, it, newGermany}, none},
        {"select a shown country", {}, std::optional<std::string>("it"), {it}, {fr, newGermany, it}, "it"},
    };
    for (const auto& step : steps) {
        const auto before = map->annotations();
        delegate->asked.clear();
        if (step.pins) {
            map->setPins(*step.pins);
        } else {
            map->setSelectedPin(*step.selected);
        }
        EXPECT_EQ(map->annotations(), before) << step.name << ": the refresh waits for the main queue";
        platform::RunLoop::drain();

        // Pins compare by pointer here, so an expected fr means the first France object, not an
        // equal one from a newer list.
        EXPECT_EQ(delegate->asked, step.added) << step.name;
        EXPECT_EQ(map->annotations(), step.shown) << step.name;
        for (const auto& pin : map->annotations()) {
            // An empty optional equals no code, so a step without a selection expects all shown
            // pins to be unselected.
            EXPECT_EQ(pin->selected, step.selectedShown == pin->country.code) << step.name << " " << pin->country.code;
        }
    }
}

TEST_F(MapViewTest, HoverLabelFollowsThePointerFromPinToPin) {
    const auto germany = makePin("de", "Germany", 0, 0);
    // Three degrees at 2.3 are 3 / 360 x 2521, about 21 pixels, so the pins are close neighbours.
    const auto neighbour = makePin("nl", "Netherlands", 0, 3);
    showPins({germany, neighbour});
    // Starts the pointer off both pins, so that the next move enters Germany's.
    QTest::mouseMove(map->viewport(), QPoint(100, 100));

    QTest::mouseMove(map->viewport(), pinPoint(germany));
    ASSERT_TRUE(map->pinLabel);
    EXPECT_EQ(map->pinLabel->text(), " Germany ");
    EXPECT_EQ(map->viewport()->cursor().shape(), Qt::PointingHandCursor);
    const QRectF frame = map->view(germany)->frame();
    const double half = map->pinLabel->sizeHint().width() / 2.0;
    EXPECT_EQ(map->pinLabel->pos(), QPointF(frame.center().x() - half + 4, frame.bottom() + 5).toPoint());
    // Its text is roughly centred under the pin.
    EXPECT_NEAR(map->pinLabel->geometry().center().x(), frame.center().x(), 6);
    EXPECT_TRUE(map->pinLabel->isVisible());

    QTest::mouseMove(map->viewport(), pinPoint(neighbour));
    ASSERT_TRUE(map->pinLabel);
    EXPECT_EQ(map->pinLabel->text(), " Netherlands ");
    int visibleLabels = 0;
    for (const auto* label : map->findChildren<MapPinLabel*>()) visibleLabels += label->isVisible() ? 1 : 0;
    // Visible labels are counted, not children, because a label that was taken down may remain a
    // child for a while.
    EXPECT_EQ(visibleLabels, 1);

    QTest::mouseMove(map->viewport(), QPoint(100, 100));
    EXPECT_FALSE(map->pinLabel);
    EXPECT_EQ(map->viewport()->cursor().shape(), Qt::ArrowCursor);
}

TEST_F(MapViewTest, HoverLabelGoesWhenADialogOpensOverThePin) {
    const auto germany = makePin("de", "Germany", 0, 0);
    showPins({germany});
    QTest::mouseMove(map->viewport(), QPoint(100, 100));
    QTest::mouseMove(map->viewport(), pinPoint(germany));
    ASSERT_TRUE(map->pinLabel);

    // The pointer never moves: a modal dialog comes up under it.
    QDialog dialog(map.get());
    dialog.setModal(true);
    // The dialog is 200 x 120 and starts 100 left of and 60 above the pin, so the pin lies under
    // its middle. Its geometry is in screen coordinates, hence the mapping.
    dialog.setGeometry(QRect(map->viewport()->mapToGlobal(pinPoint(germany) - QPoint(100, 60)), QSize(200, 120)));
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QTest::qWait(50);
    EXPECT_FALSE(map->pinLabel);
    EXPECT_EQ(map->viewport()->cursor().shape(), Qt::ArrowCursor);
    EXPECT_FALSE(map->view(germany)->isMouseOver);
    dialog.close();
    QTest::qWait(50);
    // Closing the dialog must not bring the label back while the pointer has not moved.
    EXPECT_FALSE(map->pinLabel);

    // Leaving the map straight from the pin ends the hover too.
    QTest::mouseMove(map->viewport(), pinPoint(germany) + QPoint(1, 0));
    ASSERT_TRUE(map->pinLabel);
    // Outside the map the pointer sends it no more moves, so this event has to end the hover.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(map->viewport(), &leave);
    EXPECT_FALSE(map->pinLabel);
}

TEST_F(MapViewTest, OwnCentreIsTheLocaleCountryOrTheMiddleOfThePinsUntilMoved) {
    const auto& table = countryCoordinates();
    ASSERT_TRUE(table.contains("de"));
    const auto fr = makePin("fr", "France", 46, 2);
    const auto us = makePin("us", "United States", 38, -97);
    const auto jp = makePin("jp", "Japan", 36, 138);
    const std::vector<MapPinPtr> pins{fr, us, jp};
    // The tolerance of 1e-4 degrees is far wider than a grid unit, so rounding to the grid does
    // not matter.
    const auto near = [](Coordinate a, Coordinate b) {
        return std::abs(a.latitude - b.latitude) < 1e-4 && std::abs(a.longitude - b.longitude) < 1e-4;
    };

    // The locale's country wins; without one, the middle of the pins on the grid.
    const auto german = MapView::ownCenter(pins, "de");
    ASSERT_TRUE(german);
    // Germany is not among the pins: its position comes from the country table, and the pins have
    // no say.
    EXPECT_TRUE(near(*german, {table.at("de")[0], table.at("de")[1]}));
    EXPECT_FALSE(MapView::ownCenter({}, ""));
    EXPECT_FALSE(MapView::ownCenter({}, "xx"));
    const auto middle = MapView::ownCenter(pins, "xx");
    ASSERT_TRUE(middle);
    // Longitude is linear on the grid, so the middle is the plain mean, 43 / 3 = 14.33. Latitude
    // is not, so the lines below just bound it by the southernmost and northernmost pins.
    EXPECT_NEAR(middle->longitude, (2.0 - 97.0 + 138.0) / 3, 1e-6);
    EXPECT_GT(middle->latitude, 36);
    EXPECT_LT(middle->latitude, 46);

    // A new map with no locale country starts at 0, 0 and moves to the pins when they come,
    // late as they may, while nothing else has moved it; every pin is then in view.
    MapView fresh;
    // Cleared so that the result does not depend on the locale of the machine running the test.
    fresh.localeCountry.clear();
    fresh.resize(800, 600);
    fresh.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&fresh));
    // Changes the zoom but passes the centre the map already has, so the map still counts as
    // unmoved and may go to its pins.
    fresh.setRegion(MapView::region(fresh.centerCoordinate(), fresh.viewport()->size(), 2.3), false);
    const auto in = makePin("in", "India", 21, 78);
    fresh.setPins({fr, in});
    platform::RunLoop::drain();
    EXPECT_TRUE(near(fresh.centerCoordinate(), *MapView::ownCenter({fr, in}, "")));
    for (const auto& pin : {fr, in}) EXPECT_TRUE(fresh.viewport()->rect().contains(fresh.view(pin)->frame().toRect()));

    // Placed elsewhere (a stored location), it stays there whatever pins come.
    fresh.setRegion(MapView::region({48.5, 11.25}, fresh.viewport()->size(), 2.3), false);
    fresh.setPins(pins);
    platform::RunLoop::drain();
    EXPECT_TRUE(near(fresh.centerCoordinate(), {48.5, 11.25}));
}

TEST_F(MapViewTest, ClickConnectsThePinAndDragPansTheMap) {
    const auto germany = makePin("de", "Germany", 10, 10);
    showPins({germany}, "de");
    QTest::mouseClick(map->viewport(), Qt::LeftButton, Qt::NoModifier, pinPoint(germany));
    ASSERT_EQ(delegate->connected.size(), 1u);
    EXPECT_EQ(delegate->connected.front(), germany);

    // A drag on the empty map moves the centre by the pointer's way and clicks nothing.
    const Coordinate before = map->centerCoordinate();
    QTest::mousePress(map->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(200, 400));
    QTest::mouseMove(map->viewport(), QPoint(260, 400));
    QTest::mouseRelease(map->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(260, 400));
    // The release at the end of a drag must not count as a click.
    EXPECT_EQ(delegate->connected.size(), 1u);
    // At 2.3 a pixel is 2^17.7, about 212900 units. Dragging 60 pixels right pulls the map along
    // with the pointer, so the centre goes west by about 8.57 degrees.
    const double gridPerPixel = std::exp2(20 - map->displayedZoomLevel());
    EXPECT_NEAR(map->centerCoordinate().longitude, longitudeOf(pixelX(before.longitude) - 60 * gridPerPixel), 1e-6);
    EXPECT_EQ(map->centerCoordinate().latitude, before.latitude);
    EXPECT_EQ(delegate->regionChanges.back(), false);
}

TEST_F(MapViewTest, SelectedPinImageAndStackingPerState) {
    struct Case {
        States state;
        const char* image;
        double z;
    };
    for (const auto& [state, image, z] :
         {Case{States::connecting, "pinConnecting", 100}, Case{States::connected, "pinConnected", 999},
          Case{States::disconnected, "pinBlue", 100}}) {
        // Set before the pins are shown, because the selected pin's view is styled during that
        // refresh.
        delegate->selectedState = state;
        const auto germany = makePin("de", "Germany", 51, 10);
        const auto france = makePin("fr", "France", 46, 2);
        showPins({germany, france}, "de");
        EXPECT_EQ(map->view(germany)->currentImageName(), image);
        EXPECT_EQ(map->view(germany)->state, state);
        EXPECT_EQ(map->view(germany)->layer().zPosition(), z);
    }
    // A reused view that was connected starts plain; a fresh unselected one lies at 0.
    delegate->selectedState = States::connected;
    const auto germany = makePin("de", "Germany", 51, 10);
    showPins({germany}, "de");
    ASSERT_EQ(map->view(germany)->currentImageName(), "pinConnected");
    // Kept to compare addresses after the removal, proving that the pool hands back the same view.
    MapAnnotationView* connectedView = map->view(germany);
    map->removeAnnotations({germany});
    MapAnnotationView* reused = map->dequeueReusableAnnotationView("PinPopup");
    ASSERT_EQ(reused, connectedView);
    EXPECT_EQ(reused->currentImageName(), "pinBlue");
    EXPECT_EQ(reused->state, States::disconnected);
    // A view from the pool lies at 100, unlike a newly made one, which lies at 0.
    EXPECT_EQ(reused->layer().zPosition(), 100);

    MapAnnotationView fresh(nullptr, "PinPopup");
    EXPECT_EQ(fresh.currentImageName(), "pinBlue");
    EXPECT_EQ(fresh.layer().zPosition(), 0);
    // Neither setter may change the stacking; setBaseZPosition is the one that does, and the
    // item's z value follows it. Otherwise outside code could lift a plain pin over the connected
    // one at 999.
    fresh.layer().setZPosition(500);
    fresh.setZValue(500);
    EXPECT_EQ(fresh.layer().zPosition(), 0);
    fresh.layer().setBaseZPosition(999);
    EXPECT_EQ(fresh.zValue(), 999);
}

TEST_F(MapViewTest, DrawsTheTilesOfTheFittingLevelUnderThePins) {
    // Level 4 has 16 tiles a side, so 16 x 15 = 240 still fits a colour channel. Red tells the
    // column and blue the row, while the constant green of 128 marks a drawn tile.
    const auto colour = [](int, int x, int y) { return QColor(16 * x, 128, 16 * y); };
    writeFixtureTiles(resources, 4, 8, colour);
    // Removed before the map is given the directory, so the map never has this tile to load.
    std::filesystem::remove(resources / "mapTiles/4/9/9.png");
    map->setTileDirectory(resources / "mapTiles");
    delegate->selectedState = States::connected;
    // Thirty degrees west is about 210 pixels left of the middle, so the pin covers none of the
    // probed points.
    const auto pin = makePin("de", "Germany", 20, -30);
    showPins({pin}, "de");

    const QImage image = map->viewport()->grab().toImage();
    // At 2.3 the centre (0, 0) is the corner of the tiles 7 and 8 of level 4; a
    // tile spans 2^25 units, about 158 pixels.
    struct Probe {
        QPoint at;
        QColor expected;
    };
    // The points lie 10 pixels off the shared corner. The one to the right and above must be
    // column 8, row 7, that is (128, 128, 112), which would come out differently if columns and
    // rows were swapped.
    for (const auto& [at, expected] :
         {Probe{{410, 310}, colour(4, 8, 8)}, Probe{{390, 290}, colour(4, 7, 7)}, Probe{{410, 290}, colour(4, 8, 7)}}) {
        EXPECT_EQ(QColor(image.pixel(at)), expected) << at.x() << "," << at.y();
    }
    // The point is 200 pixels right of and below the middle, or 200 / 158 = 1.27 tiles, which
    // lands in column 9, row 9.
    EXPECT_NE(QColor(image.pixel(600, 500)).green(), 128) << "the missing tile (9, 9) is left empty";
    // The connected pin's green, above its coordinate.
    const QPoint tip = map->convertToPoint(pin->coordinate).toPoint();
    const QColor body(image.pixel(tip + QPoint(-5, -15)));
    // Bare tile cannot pass these two checks: its green is 128, and its blue here is at least 96.
    EXPECT_GT(body.green(), 140);
    EXPECT_LT(body.blue(), 60);
}

}  // namespace
}  // namespace zelk::app::testing
