/*
 * Checks the connection alerts on real Qt widgets: sheets tied to a window, a modal question that
 * blocks its caller, and the login error. The fixture shows a controller window and registers it
 * with setAlertRoutes, so that button responses and requests to open the preset editor end up in
 * two lists. A sheet test raises an alert, finds it under the controller, clicks a button by its
 * visible text and lets the alert be deleted before the next lookup.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <string>
#include <vector>

#include "ZelkAppCore/database/tests/RecordingLogger.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/connection/ConnectHelper.h"
#include "ZelkVPN/connection/ConnectionAlerts.h"

namespace zelk::app {
namespace {

/// A controller that hears which button closed an alert on its window.
class HandlingController final : public QWidget, public AlertButtonActionHandler {
public:
    void alertButtonAction(QMessageBox& alert, int response) override {
        // Joins the alert's main text and the response code, so cancelling an alert titled "Title"
        // is kept as "Title 1001".
        heard.push_back(alert.text().toStdString() + " " + std::to_string(response));
    }
    std::vector<std::string> heard;
};

class ConnectionAlertsTest : public ::testing::Test {
protected:
    void SetUp() override {
        controller.resize(300, 200);
        controller.show();
        // A failed assertion here also skips the test body, so no test clicks on a window that
        // never appeared.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&controller));
        setAlertRoutes(
            {[this] { return &controller; }, [this](const core::Preset& preset) { opened.push_back(preset.name); }});
    }
    // Both routes capture the fixture, so they are cleared before it is destroyed.
    void TearDown() override { setAlertRoutes({}); }

    QMessageBox* sheet() const { return controller.findChild<QMessageBox*>(); }
    /// Clicks the button with the text and lets the closed alert go.
    void click(QMessageBox* alert, const std::string& text) {
        for (auto* button : alert->buttons()) {
            if (button->text().toStdString() == text) QTest::mouseClick(button, Qt::LeftButton);
        }
        // The click's own events run first, then the deferred deletion is forced through. The
        // caller's alert pointer must not be used after this.
        QTest::qWait(0);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    HandlingController controller;
    std::vector<std::string> opened;
    std::shared_ptr<core::testing::RecordingLogger> log = std::make_shared<core::testing::RecordingLogger>();
};

TEST_F(ConnectionAlertsTest, SheetsReportTheButtonAndNeedAControllerOnScreen) {
    showAlert(&controller, "Title", "Message", "close", true, "cancel", AlertStyle::warning);
    auto* alert = sheet();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
    EXPECT_EQ(alert->informativeText().toStdString(), "Message");
    click(alert, localizedString("cancel"));
    EXPECT_EQ(controller.heard, std::vector<std::string>{"Title 1001"});
    EXPECT_EQ(sheet(), nullptr);

    // This window is never shown, so neither call may attach a sheet to it. The network alert must
    // still leave its line in the log.
    QWidget hidden;
    showAlert(&hidden, "Title", "Message", "close", false, "", AlertStyle::warning);
    raiseNoNetworkAlert(&hidden, log);
    EXPECT_EQ(hidden.findChild<QMessageBox*>(), nullptr);
    EXPECT_TRUE(log->mentions("No internet connection."));
}

TEST_F(ConnectionAlertsTest, ThePresetAlertOpensTheEditorOnItsFirstButtonOnly) {
    const core::Preset preset("Streaming", core::Preset::Suggestion::custom, std::nullopt, "quick", false,
                              std::nullopt);
    const ConnectHelper::ConnectErrorException error(ConnectHelper::ConnectError::connectionTargetUnavailable);
    for (const auto* button : {"cancel", "alertPresetUnavailableEditButton"}) {
        SCOPED_TRACE(button);
        showAlertForConnectError(&controller, error, preset, log);
        auto* alert = sheet();
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->text().toStdString(), localizedString("alertPresetUnavailableServerTitle"));
        click(alert, localizedString(button));
    }
    // Both buttons were pressed in turn, but only one name arrived: cancelling does not reach the
    // editor route.
    EXPECT_EQ(opened, std::vector<std::string>{"Streaming"});

    // Without a preset, or with another error, it is only logged.
    showAlertForConnectError(&controller, error, std::nullopt, log);
    showAlertForConnectError(&controller, std::runtime_error("other failure"), preset, log);
    EXPECT_EQ(sheet(), nullptr);
    EXPECT_EQ(log->count("error", ""), 2);
    EXPECT_TRUE(log->mentions("other failure"));
}

TEST_F(ConnectionAlertsTest, TheModalQuestionAnswersItsButton) {
    for (const auto& [press, expected] : std::vector<std::pair<std::string, int>>{{"close", 1000}, {"cancel", 1001}}) {
        SCOPED_TRACE(press);
        // Queued before the question is asked, because showModalAlert returns only once a button
        // is pressed. The timer fires inside the alert's own event loop; without it the call below
        // would wait for ever.
        QTimer::singleShot(0, [press = press] {
            auto* alert = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(alert, nullptr);
            EXPECT_EQ(alert->windowModality(), Qt::ApplicationModal);
            for (auto* button : alert->buttons()) {
                if (button->text().toStdString() == localizedString(press)) button->click();
            }
        });
        EXPECT_EQ(showModalAlert("Question", "Details", "close", "cancel", AlertStyle::warning), expected);
    }
}

TEST_F(ConnectionAlertsTest, TheLoginErrorTellsOnlyUnreachableApart) {
    // The unreachable case appears with status 0 and 503 and gives the same message both times, so
    // the case decides the text and not the status code.
    const struct {
        core::ResponseError error;
        const char* message;
    } cases[] = {
        {core::ResponseError(core::ResponseError::Case::unreachable, 0), "alertLoginErrorUnreachable"},
        {core::ResponseError(core::ResponseError::Case::unreachable, 503), "alertLoginErrorUnreachable"},
        {core::ResponseError(core::ResponseError::Case::cantDecodeJSON), "alertLoginErrorUnknown"},
        {core::ResponseError(core::ResponseError::Case::unauthorized, 401), "alertLoginErrorUnknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        showLoginErrorAlert(c.error);  // on the main controller
        auto* alert = sheet();
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->informativeText().toStdString(), localizedString(c.message));
        click(alert, localizedString("close"));
    }
}

}  // namespace
}  // namespace zelk::app
