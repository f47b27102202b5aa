/*
 * Checks how application states become status configurations and how the applier carries those
 * configurations onto the toolbar's status view. The factory tests compare complete configurations
 * with tables of expected images, colours and texts. The fixture tests push configurations through
 * the applier and read widths, alphas and texts off the view's widgets. The applier asks for the
 * application state through a closure over the fixture's `state`, so a test sets that member
 * before it applies. A shown view animates its changes and queues later ones, so tests on that
 * path call showView first and then settle or poll; an unshown view is complete as soon as apply
 * returns.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QTest>
#include <QVariantAnimation>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/mainwindow/toolbar/ToolbarStatusView.h"
#include "ZelkVPN/mainwindow/toolbar/ToolbarStatusViewStateChangeApplier.h"
#include "ZelkVPN/uikit/Palette.h"
#include "ZelkVPN/uikit/ViewHelpers.h"
#include "ZelkVPN/uikit/ZelkButton.h"
#include "platform/bundle/Bundle.h"
#include "tests/support/QtTestEnvironment.h"

namespace zelk::app {
namespace {

/// Offscreen Qt over the application's strings and images.
class ToolbarEnvironment : public testsupport::QtTestEnvironment {
public:
    // The main bundle is replaced before the base set-up runs, so whatever looks up a string or an
    // image from then on finds the application's resources.
    void SetUp() override {
        platform::Bundle::setMain(platform::Bundle::make({.identifier = "com.zelkvpn.tests.toolbar",
                                                          .name = std::string("Tests"),
                                                          .resourceDirectory = ZELK_TEST_APP_RESOURCES}));
        testsupport::QtTestEnvironment::SetUp();
    }
};
// Initialising this constant registers the environment before main starts running tests.
// GoogleTest takes ownership of the object, so it must not be deleted here.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new ToolbarEnvironment);

using State = core::AppStateManagerConstants::AppState;
using Configuration = ToolbarStatusViewConfiguration;
namespace Factory = ToolbarStatusViewConfigurationFactory;

/// The named asset, which must exist.
QImage asset(const char* name) {
    // A missing asset is reported by name and the null image is still returned, because the fatal
    // ASSERT macros cannot be used in a function that returns a value.
    QImage image = imageNamed(name);
    EXPECT_FALSE(image.isNull()) << name;
    return image;
}

// One row's expectation. The colour and the status text are compared only when statusImage is set,
// so rows without a status part leave both as {}.
struct Expected {
    std::optional<const char*> statusImage;  // none: no status part
    QColor statusColor;
    std::string statusText;
    // None means that the configuration must carry no server icon, not that the icon is left
    // unchecked.
    std::optional<const char*> serverIcon;
    std::string serverText;
    bool help;
};

// The optionals are first compared for presence, with ASSERT, so the dereferences below never
// touch an empty one. A failed ASSERT leaves this helper only: the calling test goes on with its
// next case.
void expectConfiguration(const Configuration& made, const Expected& expected) {
    ASSERT_EQ(made.centerViewAppearance.has_value(), expected.statusImage.has_value());
    if (expected.statusImage) {
        const auto& appearance = *made.centerViewAppearance;
        ASSERT_TRUE(appearance.statusImage);
        // QImage compares by content, so the configuration may hold its own copy of the picture.
        EXPECT_EQ(*appearance.statusImage, asset(*expected.statusImage)) << *expected.statusImage;
        EXPECT_EQ(appearance.statusColor, expected.statusColor);
        EXPECT_EQ(appearance.statusText, expected.statusText);
    }
    ASSERT_EQ(made.serverIcon.has_value(), expected.serverIcon.has_value());
    if (expected.serverIcon) {
        EXPECT_EQ(*made.serverIcon, asset(*expected.serverIcon));
    }
    EXPECT_EQ(made.serverText, expected.serverText);
    EXPECT_EQ(made.helpButtonVisible, expected.help);
}

TEST(ToolbarStatusViewConfigurationFactory, ShowsEachApplicationState) {
    // The upper-casing goes through QString so that translated letters outside ASCII change case
    // as well.
    const std::string errorText = QString::fromStdString(strings::error()).toUpper().toStdString();
    ASSERT_NE(errorText, strings::error());  // the error word is the only one whose case changes
    const auto orange = AppColor::warningOrange();
    const auto red = AppColor::disconnectRed();
    const auto green = AppColor::connectedGreen();
    // The text for a pause with a known server: the name, a space, then the snoozed wording.
    const std::string paused = "Berlin #4 " + strings::connectionSnoozed();
    struct Case {
        State state;
        std::optional<std::string> serverName;
        Expected expected;
    };
    // The server name matters only in some states. Both errors and the disconnected row are given
    // "Berlin #4" and still expect a fixed explanation, while connected, connecting and snoozed
    // show the name. Without a name, connected and snoozed both fall back to the maintenance
    // server text, and connecting to the search for the best server. Connecting is the one state
    // with no status part.
    const std::vector<Case> cases = {
        {State::error(core::AppCoreError::timeout()),
         "Berlin #4",
         {"statusBarWarning", orange, errorText, std::nullopt, strings::cantEstablishConnection(), true}},
        {State::error(core::AppCoreError::generic()),
         "Berlin #4",
         {"statusBarWarning", orange, errorText, std::nullopt, strings::somethingWentWrong(), true}},
        {State::Case::connected,
         "Berlin #4",
         {"statusBarProtected", green, strings::protected_(), "statusBarGateway", "Berlin #4", true}},
        {State::Case::connected,
         std::nullopt,
         {"statusBarProtected", green, strings::protected_(), "statusBarGateway",
          strings::connectedToMaintenanceServer(), true}},
        {State::Case::connecting,
         "Berlin #4",
         {std::nullopt, {}, {}, "statusBarProgress", formatWithText(strings::mainConnectingTo(), "Berlin #4"), false}},
        {State::Case::connecting,
         std::nullopt,
         {std::nullopt, {}, {}, "statusBarProgress", strings::findingBestServer(), false}},
        {State::Case::disconnected,
         "Berlin #4",
         {"statusBarUnprotected", red, strings::unprotected(), std::nullopt, strings::connectNow(), false}},
        {State::Case::disconnecting,
         std::nullopt,
         {"statusBarUnprotected", red, strings::unprotected(), std::nullopt, strings::connectNow(), false}},
        {State::Case::requireSession,
         std::nullopt,
         {"statusBarUnprotected", red, strings::unprotected(), std::nullopt, strings::actionRequiredToContinue(),
          false}},
        {State::Case::snoozed,
         "Berlin #4",
         {"statusBarUnprotected", red, strings::unprotected(), "statusBarGateway", paused, true}},
        {State::Case::snoozed,
         std::nullopt,
         {"statusBarUnprotected", red, strings::unprotected(), "statusBarGateway",
          strings::connectedToMaintenanceServer(), true}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.state.description() + " " + test.serverName.value_or("(no server)"));
        expectConfiguration(Factory::configuration(test.state, test.serverName), test.expected);
    }
    // The connecting row above builds its expected text with the same formatting helper, so a
    // helper that dropped its argument could go unnoticed there. This makes sure that the name
    // really ends up in the text.
    EXPECT_NE(formatWithText(strings::mainConnectingTo(), "Berlin #4").find("Berlin #4"), std::string::npos);
}

TEST(ToolbarStatusViewConfigurationFactory, TrustedNetworkAndAutoConnect) {
    const QColor grey(Qt::gray);
    expectConfiguration(
        Factory::trustedNetworkConfiguration(true),
        {"statusBarDisabled", grey, strings::disabled(), std::nullopt, strings::autoConnectUsingTrusted(), true});
    // Only the explanation differs between the two calls; image, colour, status word and help
    // button stay the same.
    expectConfiguration(Factory::trustedNetworkConfiguration(false),
                        {"statusBarDisabled", grey, strings::disabled(), std::nullopt,
                         strings::autoConnectUsingTrustedNetwork(), true});

    const auto blue = AppColor::statusBlue();
    struct Case {
        std::optional<std::string> serverName;
        bool snoozed;
        std::string serverText;
    };
    // The snoozed suffix needs a name to follow. With "Berlin #4" the flag changes the text, but
    // without a server both rows expect the same maintenance text.
    for (const auto& test : std::vector<Case>{{"Berlin #4", false, "Berlin #4"},
                                              {"Berlin #4", true, "Berlin #4 " + strings::connectionSnoozed()},
                                              {std::nullopt, false, strings::connectedToMaintenanceServer()},
                                              {std::nullopt, true, strings::connectedToMaintenanceServer()}}) {
        SCOPED_TRACE(test.serverText);
        expectConfiguration(
            Factory::autoConnectConfiguration(test.serverName, test.snoozed),
            {"statusBarAutoConnect", blue, strings::auto_(), "statusBarGateway", test.serverText, true});
    }
}

/// A view and an applier, with the application state the test sets.
class ToolbarStatusViewTest : public ::testing::Test {
protected:
    // The closure reads `state` anew each time the applier asks, so a test can change the member
    // between two calls without rebuilding anything.
    void SetUp() override {
        view = std::make_unique<ToolbarStatusView>();
        applier = std::make_shared<ToolbarStatusViewStateChangeApplier>([this] { return state; });
    }

    /// Runs the event loop until the applier is idle with nothing queued; false if it never gets there.
    bool settle(const std::function<void()>& eachTurn = {}) {
        // Three quick applies leave two entries in configurations(), so the change in progress is
        // not counted there and the loop has to check both conditions. The 20 second limit turns a
        // transition that never finishes into a failed assertion instead of a hung test.
        QElapsedTimer waited;
        waited.start();
        while (applier->performingChange() || !applier->configurations().empty()) {
            if (waited.elapsed() > 20000) return false;
            // Each turn is capped at 5 ms so that eachTurn can sample the view often enough to
            // catch texts that show only briefly.
            QApplication::processEvents(QEventLoop::AllEvents, 5);
            if (eachTurn) eachTurn();
        }
        return true;
    }

    // Returns only once the window system has exposed the window, since show() alone merely asks
    // for that. Tests assert on the result, because an unshown view would skip the animations they
    // are about.
    bool showView() {
        view->show();
        return QTest::qWaitForWindowExposed(view.get());
    }

    // The applier sizes the two outer parts through their maximum width. That can be read without
    // a layout pass, so these helpers also work on a view that was never shown.
    int statusWidth() const { return view->connectionStatusView->maximumWidth(); }
    int helpWidth() const { return view->connectionHelpView->maximumWidth(); }
    QString serverText() const { return view->connectionInfoServerLabel->text(); }
    // The turning icon is recognised by a child animation of this name. Stopping therefore has to
    // remove the child; an animation merely paused would still count as spinning.
    bool spinning() const {
        return view->connectionInfoServerImage->findChild<QVariantAnimation*>("rotate360") != nullptr;
    }

    State state = State::Case::disconnected;
    // Held by pointer so that a test can destroy the view while the applier lives on.
    std::unique_ptr<ToolbarStatusView> view;
    std::shared_ptr<ToolbarStatusViewStateChangeApplier> applier;
};

TEST_F(ToolbarStatusViewTest, SetsUpSeparatorsAndHelpButton) {
    const auto* stack = view->stackView;
    ASSERT_NE(view->labelSeparator(), nullptr);
    ASSERT_NE(view->buttonSeparator(), nullptr);
    // Each separator stands directly before the part it sets off. The positions are compared with
    // each other and not with fixed numbers, so widgets added further to the front do not disturb
    // the check.
    EXPECT_EQ(stack->indexOf(view->labelSeparator()) + 1, stack->indexOf(view->connectionInfoView));
    EXPECT_EQ(stack->indexOf(view->buttonSeparator()) + 1, stack->indexOf(view->connectionHelpView));
    EXPECT_EQ(view->labelSeparator()->size(), QSize(1, 12));

    // std::get throws if the button holds any other kind of contents, so this line also checks
    // that the help button is a pure title button.
    const auto& title =
        std::get<ZelkButtonConfiguration::OnlyTitle>(view->connectionHelpButton->configuration().contentsType)
            .titleConfiguration;
    EXPECT_EQ(title.title, strings::help());
    EXPECT_EQ(title.titleColor, AppColor::statusBlue());
    EXPECT_EQ(title.font.pixelSize(), 12);
    // The label has its text from the start although it is hidden, so opening the troubleshooting
    // look only needs to show it.
    EXPECT_EQ(view->connectionInfoResolveIssuesLabel->text().toStdString(), strings::resolveConnectionIssues());
    EXPECT_TRUE(view->connectionInfoResolveIssuesLabel->isHidden());
    EXPECT_TRUE(view->connectionInfoIpView->isHidden());
    EXPECT_TRUE(view->connectionHelpCloseButton->isHidden());
}

TEST_F(ToolbarStatusViewTest, UnshownViewTakesAConfigurationAtOnce) {
    state = State::Case::connected;
    // Animation is asked for, but the view is not on screen. The change must be finished when
    // apply returns, which is why nothing below runs the event loop.
    applier->apply(Factory::configuration(State::Case::connected, "Berlin #4"), view.get(), true);

    EXPECT_FALSE(applier->performingChange());
    EXPECT_EQ(serverText(), "Berlin #4");
    EXPECT_EQ(statusWidth(), 100);
    EXPECT_EQ(helpWidth(), 80);
    EXPECT_EQ(view->connectionStatusLabel->text().toStdString(), strings::protected_());
    EXPECT_EQ(view->connectionStatusLabel->palette().color(QPalette::WindowText), AppColor::connectedGreen());
    EXPECT_EQ(view->connectionStatusLabel->font().pixelSize(), 9);
    EXPECT_DOUBLE_EQ(view->connectionStatusLabel->font().letterSpacing(), -0.25);
    // No animation will fade these parts in later, so each must already be opaque. A part left at
    // alpha 0 would be invisible even though its text and size are right.
    for (QWidget* part :
         {static_cast<QWidget*>(view->connectionStatusImage), static_cast<QWidget*>(view->connectionStatusLabel),
          static_cast<QWidget*>(view->connectionInfoServerImage),
          static_cast<QWidget*>(view->connectionInfoServerLabel), view->labelSeparator(), view->buttonSeparator()}) {
        EXPECT_DOUBLE_EQ(ToolbarStatusView::alpha(part), 1.0) << part->objectName().toStdString();
    }
    // The server icon takes the image's size.
    EXPECT_EQ(view->connectionInfoServerImage->maximumSize(),
              asset("statusBarGateway").deviceIndependentSize().toSize());
}

TEST_F(ToolbarStatusViewTest, WidthsFollowTheStatusAndHelpParts) {
    // The widths follow from which parts a configuration has. A status part with the help button
    // gives 100 and 80, a status part alone 130 and 0, and neither gives 0 and 0. The label
    // separator shows with the status part, the button separator with the help button.
    struct Case {
        Configuration configuration;
        int status, help;
        double labelSeparator, buttonSeparator;
    };
    const std::vector<Case> cases = {
        {Factory::configuration(State::Case::disconnected, std::nullopt), 130, 0, 1, 0},
        {Factory::configuration(State::Case::connecting, std::nullopt), 0, 0, 0, 0},
        {Factory::autoConnectConfiguration("Berlin #4", true), 100, 80, 1, 1},
        {Factory::configuration(State::Case::requireSession, std::nullopt), 130, 0, 1, 0},
    };
    // One view goes through all rows, so each row also tests the way from the one before: the
    // status part has to shrink from 130 to 0 and then grow back to 100. Without animation the
    // values can be read straight after apply.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.configuration.serverText);
        applier->apply(test.configuration, view.get(), false);
        EXPECT_EQ(statusWidth(), test.status);
        EXPECT_EQ(helpWidth(), test.help);
        EXPECT_DOUBLE_EQ(ToolbarStatusView::alpha(view->labelSeparator()), test.labelSeparator);
        EXPECT_DOUBLE_EQ(ToolbarStatusView::alpha(view->buttonSeparator()), test.buttonSeparator);
    }
}

TEST_F(ToolbarStatusViewTest, ServerIconSpinsWhileConnectingUntilConnected) {
    // The state is set together with each configuration because apply does not receive it as an
    // argument; the applier gets it by calling its closure.
    state = State::Case::connecting;
    applier->apply(Factory::configuration(State::Case::connecting, "Berlin #4"), view.get(), false);
    EXPECT_TRUE(spinning());
    // A state other than connected or snoozed leaves it turning.
    state = State::error(core::AppCoreError::timeout());
    applier->apply(Factory::configuration(state, std::nullopt), view.get(), false);
    EXPECT_TRUE(spinning());

    state = State::Case::snoozed;
    applier->apply(Factory::configuration(State::Case::snoozed, "Berlin #4"), view.get(), false);
    EXPECT_FALSE(spinning());
    // Stopping must also put the angle back. Otherwise the next icon would stay tilted at whatever
    // angle the turn had reached.
    EXPECT_DOUBLE_EQ(view->connectionInfoServerImage->property("rotation").toDouble(), 0.0);
}

TEST_F(ToolbarStatusViewTest, QuickConfigurationsPlayInOrderOfArrival) {
    ASSERT_TRUE(showView());
    // Applied without animation to give a known starting point: no status part, and the text about
    // finding the best server, which becomes the first entry of the recorded sequence.
    applier->apply(Factory::configuration(State::Case::connecting, std::nullopt), view.get(), false);
    ASSERT_EQ(statusWidth(), 0);

    state = State::Case::connected;
    const auto first = Factory::configuration(State::Case::connected, "Berlin #4");
    const auto second = Factory::configuration(State::Case::disconnected, std::nullopt);
    const auto third = Factory::configuration(State::Case::requireSession, std::nullopt);
    applier->apply(first, view.get(), true);
    applier->apply(second, view.get(), true);
    applier->apply(third, view.get(), true);
    // The first is on its way; the others wait, and nothing of them shows yet.
    EXPECT_TRUE(applier->performingChange());
    ASSERT_EQ(applier->configurations().size(), 2u);
    EXPECT_EQ(serverText().toStdString(), strings::findingBestServer());

    // Starts with the text in view and grows only when the text changes, so repeated samples of
    // one configuration count once. A skipped or swapped configuration would show up as a missing
    // or misplaced entry among the four expected.
    std::vector<QString> shown{serverText()};
    ASSERT_TRUE(settle([&] {
        if (serverText() != shown.back()) shown.push_back(serverText());
    }));
    EXPECT_EQ(shown, (std::vector<QString>{QString::fromStdString(strings::findingBestServer()), "Berlin #4",
                                           QString::fromStdString(strings::connectNow()),
                                           QString::fromStdString(strings::actionRequiredToContinue())}));
    // The end state belongs to the third configuration alone: requireSession has a status part and
    // no help button, hence 130 and 0. The server text must also have faded back in after the last
    // swap.
    EXPECT_EQ(statusWidth(), 130);
    EXPECT_EQ(helpWidth(), 0);
    EXPECT_DOUBLE_EQ(ToolbarStatusView::alpha(view->connectionInfoServerLabel), 1.0);
    EXPECT_DOUBLE_EQ(ToolbarStatusView::alpha(view->buttonSeparator()), 0.0);
}

TEST_F(ToolbarStatusViewTest, TroubleshootingLookNarrowsPartsUntilNextConfiguration) {
    ASSERT_TRUE(showView());
    // An error has both a status part and the help button, so there are two parts to narrow.
    applier->apply(Factory::configuration(State::error(core::AppCoreError::generic()), std::nullopt), view.get(),
                   false);
    // Brings the IP line into view first. It starts hidden, so without this step the check that
    // opening troubleshooting hides it would hold even if nothing were done.
    view->toggleIpLine();

    applier->openTroubleshooting(view.get());
    EXPECT_FALSE(view->connectionHelpButton->isEnabled());
    EXPECT_TRUE(view->connectionInfoIpView->isHidden());
    EXPECT_TRUE(view->connectionInfoServerView->isHidden());
    EXPECT_TRUE(view->connectionHelpButton->isHidden());
    EXPECT_FALSE(view->connectionInfoResolveIssuesLabel->isHidden());
    EXPECT_FALSE(view->connectionHelpCloseButton->isHidden());
    // The status contents are now held at the trailing edge instead of the centre, and the two
    // constraints must not be active together. This keeps the icon in view while the part narrows
    // and the label fades.
    EXPECT_TRUE(view->connectionStatusViewTrailingConstraint.active);
    EXPECT_FALSE(view->connectionStatusViewCenterXConstraint.active);
    // Hiding takes effect at once, but widths and alpha are animated. These macros keep the event
    // loop running until the value matches or their time is up.
    QTRY_COMPARE(statusWidth(), 28);
    QTRY_COMPARE(helpWidth(), 28);
    QTRY_COMPARE(ToolbarStatusView::alpha(view->connectionStatusLabel), 0.0);
    // The status icon stays in sight against the narrowed part's trailing edge.
    EXPECT_LE(view->connectionStatusImage->geometry().right(), 27);
    // QRect's right edge is left + width - 1, so 27 is the last pixel column of a part 28 wide.
    // With the left edge at 0 or more, the whole icon lies inside.
    EXPECT_GE(view->connectionStatusImage->geometry().left(), 0);

    applier->closeTroubleshooting(view.get());
    EXPECT_FALSE(view->connectionInfoServerView->isHidden());
    EXPECT_TRUE(view->connectionInfoResolveIssuesLabel->isHidden());
    EXPECT_TRUE(view->connectionHelpCloseButton->isHidden());
    EXPECT_FALSE(view->connectionHelpButton->isHidden());
    // The button is visible straight away but may become enabled only as the closing animation
    // goes on, hence the polling.
    QTRY_VERIFY(view->connectionHelpButton->isEnabled());
    QTRY_COMPARE(statusWidth(), 100);
    QTRY_COMPARE(helpWidth(), 100);
    QTRY_COMPARE(ToolbarStatusView::alpha(view->connectionStatusLabel), 1.0);

    // Closing leaves the help part 100 wide, not the 80 that a configuration gives it. The next
    // configuration brings it back to 80.
    applier->apply(Factory::configuration(State::Case::connected, "Berlin #4"), view.get(), true);
    ASSERT_TRUE(settle());
    EXPECT_EQ(statusWidth(), 100);
    EXPECT_EQ(helpWidth(), 80);
}

TEST_F(ToolbarStatusViewTest, ClicksReachTheCallbacks) {
    ASSERT_TRUE(showView());
    applier->apply(Factory::configuration(State::Case::connected, "Berlin #4"), view.get(), false);
    int helpClicks = 0;
    view->clickedHelpButton = [&] { ++helpClicks; };
    // The view only reports the click; the line is switched by this callback. The visibility
    // checks below therefore prove that the callback ran once for each click.
    view->clickedInfoButton = [this] { view->toggleIpLine(); };

    // A click on the info part's margin, outside its labels.
    QTest::mouseClick(view->connectionInfoView, Qt::LeftButton, {}, QPoint(3, 3));
    EXPECT_FALSE(view->connectionInfoIpView->isHidden());
    EXPECT_TRUE(view->connectionInfoServerView->isHidden());
    QTest::mouseClick(view->connectionInfoView, Qt::LeftButton, {}, QPoint(3, 3));
    EXPECT_TRUE(view->connectionInfoIpView->isHidden());
    EXPECT_FALSE(view->connectionInfoServerView->isHidden());

    // The count ends at 1 although the info part was clicked twice before, so those clicks did not
    // reach the help callback.
    QTest::mouseClick(view->connectionHelpButton, Qt::LeftButton);
    EXPECT_EQ(helpClicks, 1);

    // A new state always starts on the server line.
    view->toggleIpLine();
    applier->apply(Factory::configuration(State::Case::disconnected, std::nullopt), view.get(), false);
    EXPECT_TRUE(view->connectionInfoIpView->isHidden());
    EXPECT_FALSE(view->connectionInfoServerView->isHidden());
}

TEST_F(ToolbarStatusViewTest, ServerNameIsPlainText) {
    applier->apply(Factory::configuration(State::Case::connected, "<b>Berlin</b>"), view.get(), false);
    // A QLabel left to detect the format would take this name for markup and draw it bold. text()
    // returns the raw string in either case, so the format is the check that matters.
    EXPECT_EQ(view->connectionInfoServerLabel->textFormat(), Qt::PlainText);
    EXPECT_EQ(serverText(), "<b>Berlin</b>");
}

TEST_F(ToolbarStatusViewTest, ViewGoingMidwayLeavesNothingRunning) {
    ASSERT_TRUE(showView());
    // The first configuration is now being animated and the second waits in the queue when the
    // view is destroyed below.
    applier->apply(Factory::configuration(State::Case::connected, "Berlin #4"), view.get(), true);
    applier->apply(Factory::configuration(State::Case::disconnected, std::nullopt), view.get(), true);
    view.reset();
    // The running animations went with the view: nothing touches it afterwards.
    QTest::qWait(400);
    // The second configuration is still waiting: with the view gone, the first change never
    // completed and so the queue did not move on.
    EXPECT_EQ(applier->configurations().size(), 1u);
}

}  // namespace
}  // namespace zelk::app
