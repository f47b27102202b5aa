// The rating dialog opened through the router's route, with real defaults, recorded
// hits and a recording xdg-open for the store's page (offscreen Qt).
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QTest>

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ZelkVPN/app/Router.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/support/RatingController.h"
#include "ZelkVPN/tests/AnalyticsTestSupport.h"
#include "ZelkVPN/tests/SupportTestSupport.h"
#include "ZelkVPN/uikit/ChildWindow.h"
#include "platform/bundle/Bundle.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/Clock.h"
#include "tests/support/TestSupport.h"

namespace zelk::app::testing {
namespace {

// Qt's and the service's test environments are registered once, by ContactFormTests.cpp.

class RatingDialogTest : public ::testing::Test {
protected:
    // The bundle, the standard defaults, the window registry and the router's services are
    // process-wide, so each test installs its own and TearDown clears them again.
    void SetUp() override {
        platform::Bundle::setMain(platform::Bundle::make(
            {.identifier = "com.zelkvpn.osx", .resourceDirectory = std::filesystem::path(ZELK_TEST_APP_RESOURCES)}));
        defaults = std::make_shared<platform::UserDefaults>("com.zelkvpn.osx", home.path() / "config");
        platform::UserDefaults::setStandard(defaults);
        ChildWindowRegistry::setCurrent(std::make_shared<ChildWindowRegistry>());
        // The handler list is built when the router asks for it and holds the fixture's `hits`.
        // The lambda captures `this`, so it must be replaced before the fixture goes away, which
        // TearDown does.
        Router::setServices({.eventHandlers = [this] { return std::vector<AnalyticsTrackable::Ptr>{hits}; }});
        // The store's page goes to an xdg-open of the test's own, first on the PATH.
        if (const char* path = std::getenv("PATH")) savedPath = path;
        ::setenv("PATH", (bin.path().string() + ":" + savedPath).c_str(), 1);
        // The script writes its first argument to a temporary name and then renames it, so a test
        // that sees `opened` reads the complete text and not a half-written file.
        const auto opener = bin.write("xdg-open",
                                      "#!/bin/sh\nprintf '%s' \"$1\" >\"$(dirname \"$0\")/opened.tmp\"\n"
                                      "mv \"$(dirname \"$0\")/opened.tmp\" \"$(dirname \"$0\")/opened\"\n");
        ::chmod(opener.c_str(), 0755);
    }
    // An open dialog is closed while the router's services, the registry and the defaults are
    // still installed, because closing reports a hit. Pending events run next, and the globals are
    // cleared last.
    void TearDown() override {
        if (const auto open = existingChildWindow<RatingWindow>()) open->close();
        QCoreApplication::processEvents();
        ::setenv("PATH", savedPath.c_str(), 1);
        Router::setServices({});
        ChildWindowRegistry::setCurrent(nullptr);
        platform::UserDefaults::setStandard(nullptr);
        platform::Bundle::setMain(nullptr);
    }

    // Returns null when no rating window is registered or its content is of another type. The
    // shared pointer kept in `window` lets a test still ask for its visibility after the dialog
    // has closed.
    RatingController* open() {
        Router::open(Route::rating());
        window = existingChildWindow<RatingWindow>();
        return window ? dynamic_cast<RatingController*>(window->contentViewController()) : nullptr;
    }
    /// Moves the pointer over the stars to `x` and clicks there.
    static void clickStars(RatingController& dialog, int x) {
        // The move is delivered before the click because moving the pointer is what sets the
        // rating; a click alone would not first bring the stars to `x`.
        RatingView* stars = dialog.ratingInnerView;
        const QPointF at(x, stars->height() / 2.0);
        QMouseEvent move(QEvent::MouseMove, at, stars->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(stars, &move);
        QTest::mouseClick(stars, Qt::LeftButton, Qt::NoModifier, at.toPoint());
    }
    /// The middle of the star at `position` (1 to 5).
    static int starAt(int position) { return (position - 1) * RatingView::starSize + RatingView::starSize / 2; }

    testsupport::TemporaryDirectory home{"zelk-rating-home"};
    // Holds the fake xdg-open and also its `opened` file, since the script writes beside itself.
    testsupport::TemporaryDirectory bin{"zelk-rating-bin"};
    std::string savedPath;
    // Tests here do not advance this clock, so a date the dialog stores can be compared for
    // equality.
    platform::ScopedVirtualClock clock;
    platform::UserDefaults::Ptr defaults;
    std::shared_ptr<RecordingHits> hits = std::make_shared<RecordingHits>();
    std::shared_ptr<RatingWindow> window;
};

TEST_F(RatingDialogTest, OneToFourStarsAreRecordedAndCloseTheDialog) {
    for (int stars = 1; stars <= 4; ++stars) {
        SCOPED_TRACE(stars);
        hits->hits.clear();
        // The key left by the pass before is removed, so the check below can only be met by this
        // pass's own write.
        defaults->removeObject(DefaultsKeys::appRated().keyPath);
        auto* dialog = open();
        ASSERT_NE(dialog, nullptr);
        clickStars(*dialog, starAt(stars));
        // No events are processed after the click, so the dialog has to close within the click's
        // handling.
        EXPECT_FALSE(window->isVisible());
        // The label carries the rating in optional form: three stars give "Optional(3)".
        const std::string label = "Optional(" + std::to_string(stars) + ")";
        EXPECT_EQ(hits->hits, (std::vector<std::string>{"screen Rating", "appRating/prompted/nil",
                                                        "appRating/rated/" + label, "appRating/ratingDisappear/nil"}));
        EXPECT_EQ(defaults->value<bool>(DefaultsKeys::appRated().keyPath), true);
        EXPECT_EQ(defaults->date(DefaultsKeys::ratingPopupShowed().keyPath), clock->date());
        // Lets the closed window's pending events run before the next pass opens another.
        QCoreApplication::processEvents();
    }
}

TEST_F(RatingDialogTest, FiveStarsOfferTheStoreWhoseYesOpensItsPage) {
    struct Case {
        bool yes;
        const char* event;
    };
    // The order matters: the check after the loop needs the No case to come last.
    for (const auto& c : {Case{true, "appRating/rateOnAppStore/Optional(5)"},
                          Case{false, "appRating/refuseToRateOnAppStore/Optional(5)"}}) {
        SCOPED_TRACE(c.event);
        hits->hits.clear();
        // Removing a file that does not exist is no error, so this also works on the first pass.
        std::filesystem::remove(bin.path() / "opened");
        auto* dialog = open();
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(dialog->ratingDialog->isVisible());
        EXPECT_FALSE(dialog->rateOnAppStoreDialog->isVisible());
        clickStars(*dialog, starAt(5));
        // Unlike one to four stars, five keep the window open and swap the first question for the
        // store's. The window closes only after Yes or No.
        EXPECT_TRUE(window->isVisible());
        EXPECT_FALSE(dialog->ratingDialog->isVisible());
        EXPECT_TRUE(dialog->rateOnAppStoreDialog->isVisible());
        (c.yes ? dialog->rateYesButton : dialog->rateNoButton)->click();
        EXPECT_FALSE(window->isVisible());
        EXPECT_EQ(hits->hits,
                  (std::vector<std::string>{"screen Rating", "appRating/prompted/nil", "appRating/rated/Optional(5)",
                                            c.event, "appRating/ratingDisappear/nil"}));
        if (c.yes) {
            // The opener runs as a process of its own, so its file can appear some time after the
            // click.
            ASSERT_TRUE(runUntil([&] { return std::filesystem::exists(bin.path() / "opened"); }));
            EXPECT_EQ(testsupport::readFile(bin.path() / "opened"), "appstream:com.zelkvpn.osx");
        }
        QCoreApplication::processEvents();
    }
    // The No pass removed the Yes pass's file when it began, so a file found here would come from
    // No.
    EXPECT_FALSE(std::filesystem::exists(bin.path() / "opened")) << "No opens nothing";
}

TEST_F(RatingDialogTest, ClosingUnratedOrNotNowLeavesAppRatedAlone) {
    auto* dialog = open();
    ASSERT_NE(dialog, nullptr);
    // Closing the window itself reports only the disappearance, with no "notNow" hit.
    window->close();
    dialog = open();
    ASSERT_NE(dialog, nullptr);
    dialog->notNowButton->click();
    EXPECT_FALSE(window->isVisible());
    // The hits are not cleared between the two openings, so the list holds three from the closed
    // dialog followed by four from Not Now.
    EXPECT_EQ(hits->hits,
              (std::vector<std::string>{"screen Rating", "appRating/prompted/nil", "appRating/ratingDisappear/nil",
                                        "screen Rating", "appRating/prompted/nil", "appRating/notNow/nil",
                                        "appRating/ratingDisappear/nil"}));
    // An absent value is expected, not a stored false: neither way out may write the key. The
    // popup's date is stored all the same.
    EXPECT_FALSE(defaults->value<bool>(DefaultsKeys::appRated().keyPath).has_value());
    EXPECT_TRUE(defaults->date(DefaultsKeys::ratingPopupShowed().keyPath).has_value());
}

TEST_F(RatingDialogTest, TheStarsFollowThePointerAndAClickLeftOfThemReportsNone) {
    auto* dialog = open();
    ASSERT_NE(dialog, nullptr);
    RatingView* stars = dialog->ratingInnerView;
    // The middle of the third star is two and a half star widths from the left, which gives a
    // rating of 3.
    stars->mouseMoved(starAt(3));
    EXPECT_EQ(stars->rating, 3);
    const auto filled = [&] {
        int count = 0;
        // Visibility is asked relative to `stars`, so the count depends on which images are hidden
        // and not on the state of the window around them.
        for (QLabel* full : stars->fullImageViews) count += full->isVisibleTo(stars) ? 1 : 0;
        return count;
    };
    EXPECT_EQ(filled(), 3);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(stars, &leave);
    EXPECT_EQ(filled(), 3) << "leaving keeps the stars";
    // At x = 0 the rating becomes 0, and the click still reports it and closes the dialog. Index 2
    // is the rated hit, after the screen and prompted hits.
    clickStars(*dialog, 0);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(hits->hits.at(2), "appRating/rated/Optional(0)");
}

}  // namespace
}  // namespace zelk::app::testing
