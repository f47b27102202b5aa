/*
 * Checks small widgets through what can be observed from outside: spinner and label state, clicks
 * and wheel events sent through Qt, and pixels rendered into images. Widgets made with new are
 * handed to a parent, layout or scroll area that deletes them, while the top-level ones live on
 * the stack. Steps within a test build on each other, since several first prove a control case and
 * then change one thing.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <memory>

#include "ZelkVPN/tests/ShellTestSupport.h"
#include "ZelkVPN/uikit/SmallViews.h"
#include "tests/support/ScreenInk.h"

namespace zelk::app::testing {
namespace {

// The binary's QApplication is registered by ShellTests.cpp.

using SmallViewsTest = ShellFixture;

TEST_F(SmallViewsTest, LoadingSpinnerTurnsOnlyWhileShown) {
    QWidget window;
    auto* loading = new LoadingView;
    // An explicit hide is needed, because showing the window would otherwise show its child as
    // well and start the spinner.
    loading->hide();
    auto* column = new QVBoxLayout(&window);
    column->addWidget(loading);
    window.show();
    // Woken hidden: the spinner stands still.
    EXPECT_FALSE(loading->spinner->isAnimating());
    loading->show();
    EXPECT_TRUE(loading->spinner->isAnimating());
    loading->hide();
    EXPECT_FALSE(loading->spinner->isAnimating());
    loading->setVisible(true);
    EXPECT_TRUE(loading->spinner->isAnimating());
}

TEST_F(SmallViewsTest, LoadingLabelFollowsOnlyTheCurrentModel) {
    LoadingView loading;
    auto first = std::make_shared<LoadingViewModel>();
    // Written straight to the field before the view is attached, so the label can only get this
    // text from setViewModel itself. The later change goes through setLoadingText and tests the
    // update path.
    first->loadingText = "Loading servers…";
    loading.setViewModel(first);
    EXPECT_EQ(loading.loadingLabel->text(), "Loading servers…");
    first->setLoadingText("Almost there");
    EXPECT_EQ(loading.loadingLabel->text(), "Almost there");

    auto second = std::make_shared<LoadingViewModel>();
    second->loadingText = "Connecting";
    loading.setViewModel(second);
    EXPECT_EQ(loading.loadingLabel->text(), "Connecting");
    // The first model is still alive here, so a subscription left over from it would overwrite the
    // label.
    first->setLoadingText("Stale");
    EXPECT_EQ(loading.loadingLabel->text(), "Connecting");

    // No model: the label keeps its text and no model drives it.
    loading.setViewModel(nullptr);
    second->setLoadingText("Stale too");
    EXPECT_EQ(loading.loadingLabel->text(), "Connecting");
}

TEST_F(SmallViewsTest, OverlaySwallowsClicksEvenInAnInactiveWindow) {
    QWidget window;
    window.resize(200, 120);
    auto* button = new QPushButton("Turn on", &window);
    button->setGeometry(20, 20, 120, 40);
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The button is a direct child, so its geometry is already in window coordinates: the centre
    // is (79, 39). Clicks go to the window handle, not to the button, so Qt picks the receiving
    // widget and an overlay can intercept them.
    const QPoint onButton = button->geometry().center();

    // Without the overlay the click lands: the routing below is real.
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, onButton);
    ASSERT_EQ(clicks, 1);

    // Created after the button, so it is stacked above it. A child added to a window already on
    // screen stays hidden until show() is called.
    auto* overlay = new BlockingOverlayView(&window);
    overlay->setGeometry(window.rect());
    overlay->show();
    QWidget other;
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    for (const bool active : {true, false}) {
        SCOPED_TRACE(active ? "active" : "inactive");
        QApplication::setActiveWindow(active ? &window : &other);
        QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, onButton);
        QTest::mouseDClick(window.windowHandle(), Qt::LeftButton, {}, onButton);
        // The count stays at the one click made before the overlay existed; neither the single nor
        // the double click may add to it.
        EXPECT_EQ(clicks, 1);
    }

    // White at 0.8 over what lies beneath.
    QWidget dark;
    dark.resize(40, 40);
    dark.setAutoFillBackground(true);
    QPalette colours = dark.palette();
    colours.setColor(QPalette::Window, Qt::black);
    dark.setPalette(colours);
    auto* veil = new BlockingOverlayView(&dark);
    veil->setGeometry(dark.rect());
    // White at 0.8 over black gives 0.8 × 255 + 0.2 × 0 = 204 in each channel.
    EXPECT_EQ(dark.grab().toImage().pixelColor(20, 20), QColor(204, 204, 204));
}

TEST_F(SmallViewsTest, DisabledScrollViewHandsTheWheelOnOrDropsIt) {
    QScrollArea outer;
    outer.resize(300, 200);
    auto* page = new QWidget;
    // Both areas have room to scroll, 2000 pixels of page in a 200 high view and 1500 of content
    // in 150. A bar that stays at 0 therefore refused the wheel and was not merely at its end.
    page->setFixedSize(280, 2000);
    auto* inner = new DisabledScrollView(page);
    inner->setGeometry(0, 0, 280, 150);
    auto* content = new QWidget;
    content->setFixedSize(260, 1500);
    inner->setWidget(content);
    outer.setWidget(page);
    outer.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&outer));

    const auto wheelOnInner = [&] {
        const QPointF at(50, 50);
        // An angle delta of -240 is two standard notches of 120, turned downwards. sendEvent
        // delivers before it returns, so the scroll bars can be read straight after.
        QWheelEvent event(at, inner->viewport()->mapToGlobal(at), QPoint(), QPoint(0, -240), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(inner->viewport(), &event);
    };
    // No parent scroll view: the wheel moves nothing, not even the area around it.
    wheelOnInner();
    EXPECT_EQ(inner->verticalScrollBar()->value(), 0);
    EXPECT_EQ(outer.verticalScrollBar()->value(), 0);

    // Being nested inside the outer area is not enough, as the check above shows; the wheel is
    // passed on only once this pointer is set.
    inner->parentScrollView = &outer;
    wheelOnInner();
    EXPECT_EQ(inner->verticalScrollBar()->value(), 0);
    EXPECT_GT(outer.verticalScrollBar()->value(), 0);

    // Its own scroll bar and programmatic scrolling still work.
    inner->verticalScrollBar()->setValue(100);
    EXPECT_EQ(inner->verticalScrollBar()->value(), 100);
}

TEST_F(SmallViewsTest, TransparentScrollerDrawsOnlyItsKnob) {
    TransparentScroller scroller(Qt::Vertical);
    scroller.resize(14, 200);
    scroller.setRange(0, 300);
    scroller.setPageStep(100);
    // Halfway through the range, so there is bare track on both sides of the knob and paint on
    // either would be counted.
    scroller.setValue(150);
    QStyleOptionSlider option;
    // The option copies the scroller's own state, so the style returns the knob rectangle for this
    // range, page step and value. A field left out could move or resize the area measured below.
    option.initFrom(&scroller);
    option.orientation = Qt::Vertical;
    option.minimum = scroller.minimum();
    option.maximum = scroller.maximum();
    option.sliderPosition = scroller.sliderPosition();
    option.sliderValue = scroller.value();
    option.pageStep = scroller.pageStep();
    option.singleStep = scroller.singleStep();
    const QRect knob =
        scroller.style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, &scroller);
    ASSERT_FALSE(knob.isEmpty());

    QImage image(scroller.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // DrawChildren without DrawWindowBackground keeps the widget's background out, and the image
    // starts fully transparent, so a pixel with alpha was painted by the scroller.
    scroller.render(&image, {}, {}, QWidget::DrawChildren);
    const auto drawn = [](const QColor& pixel) { return pixel.alpha() != 0; };
    const int inside = testsupport::pixelsWhere(image, knob, drawn);
    const int outside = testsupport::pixelsWhere(image, image.rect(), drawn) - inside;
    EXPECT_EQ(outside, 0) << "track or background drawn";
    // Half the rectangle is enough, which leaves room for rounded ends or a knob thinner than its
    // slot.
    EXPECT_GT(inside, knob.width() * knob.height() / 2) << "no knob drawn";
}

TEST_F(SmallViewsTest, CenteredCellPlacesItsTextInThePaddedMiddle) {
    VerticallyCenteredTextFieldCell cell;
    cell.setText("10.0.0.1");
    EXPECT_EQ(cell.leftPadding(), 10);
    EXPECT_EQ(cell.rightPadding(), 10);
    // A font whose one line needs 16 pixels, in a cell 30 high.
    bool found = false;
    // Line height depends on the fonts installed, so the size is searched for, not assumed. The
    // bounds are a 200 wide frame less 10 of padding on each side. If no size gives 16, the test
    // stops, because the positions below are worked out from that height.
    for (int size = 8; size <= 24 && !found; ++size) {
        QFont font = cell.font();
        font.setPixelSize(size);
        cell.setFont(font);
        found = cell.cellSizeForBounds(QRectF(10, 0, 180, 30)).height() == 16;
    }
    ASSERT_TRUE(found);
    const QRectF frame(0, 0, 200, 30);
    const QRectF title = cell.titleRectForBounds(frame);
    // The spare height is split evenly: (30 - 16) / 2 = 7. The left edge is the padding of 10.
    EXPECT_EQ(title.topLeft(), QPointF(10, 7));
    EXPECT_EQ(title.height(), 16);
    EXPECT_LE(title.width(), 180);
    // Editing takes the full padded width, 200 - 10 - 10 = 180, whereas the title may be narrower
    // when its text is short.
    EXPECT_EQ(cell.editingRectForBounds(frame), QRectF(10, 7, 180, 16));
    // Text wider than the padded width is fitted to it.
    cell.setText(QString(200, 'W'));
    EXPECT_EQ(cell.titleRectForBounds(frame).width(), 180);

    // Drawn where it says, with no bezel or background: over white only the black text shows.
    cell.setText("10.0.0.1");
    // Same size as the frame above, so the rendered text can be compared with the calculated
    // rectangles.
    cell.resize(200, 30);
    QPalette colours = cell.palette();
    colours.setColor(QPalette::Text, Qt::black);
    cell.setPalette(colours);
    QImage image(cell.size(), QImage::Format_RGB32);
    image.fill(Qt::white);
    cell.render(&image, {}, {}, QWidget::DrawChildren);
    const auto ink = testsupport::inkIn(image, image.rect(), Qt::black);
    ASSERT_GT(ink.pixels, 20);
    EXPECT_GE(ink.bounds.left(), 10);
    // The line box runs from 7 to 23, so its middle is 15. The tolerance of 3 is there because
    // glyphs do not fill the box evenly.
    EXPECT_NEAR(ink.bounds.center().y(), 15, 3);
    // Black text smoothed onto white gives greys with three equal channels, so a pixel whose
    // channels differ came from something else.
    const int other = testsupport::pixelsWhere(image, image.rect(), [](const QColor& pixel) {
        return pixel.red() != pixel.green() || pixel.green() != pixel.blue();
    });
    EXPECT_EQ(other, 0) << "something but grey text drawn";
}

}  // namespace
}  // namespace zelk::app::testing
