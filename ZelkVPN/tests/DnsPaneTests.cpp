// The custom DNS pane over the test's defaults in a shown dialog (offscreen Qt), typed
// into as the user does, with the application's DNS handler reading the same defaults;
// and a copy of this test process killed with the pane open.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QTest>
#include <QVBoxLayout>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/SharedServices.h"
#include "ZelkVPN/preferences/PreferencesDnsController.h"
#include "ZelkVPN/tests/AnalyticsTestSupport.h"
#include "ZelkVPN/tests/ChildProcessSupport.h"
#include "ZelkVPN/tests/ConnectionControlSupport.h"
#include "platform/bundle/Bundle.h"
#include "platform/dispatch/DispatchQueue.h"
#include "tests/support/TestSupport.h"

namespace zelk::app::testing {
namespace {

namespace fs = std::filesystem;

/// Set in the copy of this process that the last test starts: the folder of its defaults.
constexpr const char* childVariable = "ZELK_DNS_PANE_CHILD";

void settle() {
    QApplication::processEvents();
    platform::RunLoop::drain();
    QApplication::processEvents();
}

void useBundle() {
    platform::Bundle::setMain(platform::Bundle::make(
        {.identifier = "com.zelkvpn.osx", .resourceDirectory = fs::path(ZELK_TEST_APP_RESOURCES)}));
}

/// The pane in a shown dialog, which Escape would close.
struct DnsWindow {
    explicit DnsWindow(std::vector<AnalyticsTrackable::Ptr> handlers) {
        pane = new PreferencesDnsController(std::move(handlers));
        (new QVBoxLayout(&dialog))->addWidget(pane);
        dialog.resize(520, 400);
        dialog.show();
        dialog.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&dialog));
        settle();
    }
    DnsCell& row(int index) const {
        auto* cell = dynamic_cast<DnsCell*>(pane->tableView->viewAtRow(index));
        if (!cell) throw std::runtime_error("no row " + std::to_string(index));
        return *cell;
    }
    std::vector<std::string> rows() const {
        std::vector<std::string> texts;
        for (int index = 0; index < pane->tableView->numberOfRows(); ++index) {
            texts.push_back(row(index).titleTextField->text().toStdString());
        }
        return texts;
    }
    /// Replaces the row's text by typing `text`, as the user does.
    void type(int index, const QString& text) const {
        auto* field = row(index).titleTextField;
        field->setFocus(Qt::MouseFocusReason);
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        if (text.size() > 50) {
            // A long text is pasted: typed key by key it would take minutes.
            QApplication::clipboard()->setText(text);
            QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
        } else {
            QTest::keyClicks(field, text);
        }
        settle();
    }
    void confirm(int index) const {
        QTest::keyClick(row(index).titleTextField, Qt::Key_Return);
        settle();
    }

    QDialog dialog;
    PreferencesDnsController* pane;
};

class DnsPane : public ConnectionControlFixture {
protected:
    void SetUp() override {
        ConnectionControlFixture::SetUp();
        useBundle();
        defaults->set(std::int64_t{1}, DefaultsKeys::enableCustomDNS().keyPath);
    }
    void TearDown() override {
        window.reset();
        settle();
        platform::Bundle::setMain(nullptr);
        ConnectionControlFixture::TearDown();
    }

    DnsWindow& open() {
        window = std::make_unique<DnsWindow>(std::vector<AnalyticsTrackable::Ptr>{hits});
        return *window;
    }
    void store(std::vector<std::string> addresses) {
        platform::DefaultsList values(addresses.begin(), addresses.end());
        defaults->set(platform::DefaultsValue(std::move(values)), DefaultsKeys::customDNS().keyPath);
    }
    std::vector<std::string> stored() const {
        return defaults->stringArray(DefaultsKeys::customDNS().keyPath).value_or(std::vector<std::string>{});
    }
    /// The servers the application's DNS handler gives a new connection now.
    std::vector<std::string> connectionServers() const {
        return SharedServices::makeDNSHandler([] { return std::vector<std::string>{}; }, log)(false);
    }

    std::shared_ptr<RecordingHits> hits = std::make_shared<RecordingHits>();
    std::unique_ptr<DnsWindow> window;
};

TEST_F(DnsPane, AddedRowsLiveInThePaneUntilAnAddressIsConfirmed) {
    auto& pane = open();
    EXPECT_TRUE(pane.rows().empty());

    // Add, twice: one placeholder row, last, and nothing stored for a connection to pick up.
    for (int adds = 1; adds <= 2; ++adds) {
        pane.pane->addButton->click();
        settle();
        EXPECT_EQ(pane.rows(), std::vector<std::string>{"0.0.0.0"});
        EXPECT_TRUE(stored().empty());
        EXPECT_TRUE(connectionServers().empty());
    }
    // Confirmed untouched, the row goes.
    pane.confirm(0);
    EXPECT_TRUE(pane.rows().empty());
    EXPECT_TRUE(stored().empty());

    // An address typed into it is appended; one typed over a stored entry replaces it in place.
    pane.pane->addButton->click();
    settle();
    pane.type(0, "1.1.1.1");
    pane.confirm(0);
    EXPECT_EQ(stored(), std::vector<std::string>{"1.1.1.1"});
    pane.pane->addButton->click();
    settle();
    EXPECT_EQ(pane.rows(), (std::vector<std::string>{"1.1.1.1", "0.0.0.0"}));
    pane.type(1, "9.9.9.9");
    pane.confirm(1);
    pane.type(0, "8.8.4.4");
    pane.confirm(0);
    EXPECT_EQ(stored(), (std::vector<std::string>{"8.8.4.4", "9.9.9.9"}));
    EXPECT_EQ(connectionServers(), (std::vector<std::string>{"8.8.4.4", "9.9.9.9"}));

    // Removing: the placeholder row leaves the list alone; a stored row takes its entry.
    pane.pane->addButton->click();
    settle();
    pane.row(2).removeButton->click();
    settle();
    EXPECT_EQ(pane.rows(), (std::vector<std::string>{"8.8.4.4", "9.9.9.9"}));
    pane.row(0).removeButton->click();
    settle();
    EXPECT_EQ(stored(), std::vector<std::string>{"9.9.9.9"});
    EXPECT_EQ(pane.rows(), std::vector<std::string>{"9.9.9.9"});
}

TEST_F(DnsPane, TextThatIsNoAddressShowsRedAndIsNeverStored) {
    store({"8.8.8.8"});
    auto& pane = open();
    struct Case {
        const char* name;
        QString typed;
        QString shown;  // after the typing filter
    };
    const std::vector<Case> cases{
        {"a number out of range", "999.1.1.1", "999.1.1.1"},
        {"three parts", "1.2.3", "1.2.3"},
        {"IPv6 with a blank", "::1 ", "1"},
        {"letters", "dns.google", "."},
        {"ten thousand digits", QString(10000, QLatin1Char('1')), QString(10000, QLatin1Char('1'))},
        {"nothing", "", ""},
    };
    auto& cell = pane.row(0);
    EXPECT_EQ(cell.titleTextField->currentColor, cell.titleTextField->defaultColor);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pane.type(0, c.typed);
        EXPECT_EQ(cell.titleTextField->text(), c.shown);
        EXPECT_EQ(cell.titleTextField->currentColor, cell.titleTextField->warningColor);
        pane.confirm(0);
        // Leaving the field for another one: it keeps the focus.
        pane.pane->addButton->setFocus(Qt::TabFocusReason);
        settle();
        EXPECT_TRUE(cell.titleTextField->hasFocus());
        EXPECT_EQ(stored(), std::vector<std::string>{"8.8.8.8"});
    }
    // Escape is taken by the field: the dialog around it stays open.
    QTest::keyClick(cell.titleTextField, Qt::Key_Escape);
    settle();
    EXPECT_TRUE(pane.dialog.isVisible());

    // A letter after an address goes at once.
    pane.type(0, "8.8.8.8x");
    EXPECT_EQ(cell.titleTextField->text(), "8.8.8.8");
    EXPECT_EQ(cell.titleTextField->currentColor, cell.titleTextField->defaultColor);
}

TEST_F(DnsPane, LeavingDropsThePlaceholderThenEntriesThatAreNoAddress) {
    // Written by hand: the pane lists it as it is, the handler drops what is no address.
    store({"1.1.1.1", "abc", "0.0.0.0", "1.2.3"});
    EXPECT_EQ(connectionServers(), (std::vector<std::string>{"1.1.1.1", "0.0.0.0"}));
    struct Case {
        const char* name;
        std::function<void(DnsWindow&)> leave;
    };
    const std::vector<Case> cases{
        {"closing the window", [](DnsWindow& pane) { pane.dialog.close(); }},
        {"another tab", [this](DnsWindow&) { window.reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store({"1.1.1.1", "abc", "0.0.0.0", "1.2.3"});
        auto& pane = open();
        EXPECT_EQ(pane.rows(), (std::vector<std::string>{"1.1.1.1", "abc", "0.0.0.0", "1.2.3"}));
        pane.pane->addButton->click();
        settle();
        c.leave(pane);
        settle();
        // The stored "0.0.0.0" is an address the user confirmed; only the pane's own row was a placeholder.
        EXPECT_EQ(stored(), (std::vector<std::string>{"1.1.1.1", "0.0.0.0"}));
    }
}

TEST_F(DnsPane, TheSwitchWritesAnIntegerAndReportsTheChange) {
    defaults->set(std::int64_t{0}, DefaultsKeys::enableCustomDNS().keyPath);
    auto& pane = open();
    auto* control = pane.pane->checkboxCell->switchOrCheckbox;
    EXPECT_EQ(control->state(), ControlState::off);
    control->click();
    EXPECT_EQ(defaults->object(DefaultsKeys::enableCustomDNS().keyPath), platform::DefaultsValue(std::int64_t{1}));
    control->click();
    EXPECT_EQ(defaults->object(DefaultsKeys::enableCustomDNS().keyPath), platform::DefaultsValue(std::int64_t{0}));
    EXPECT_EQ(hits->hits, (std::vector<std::string>{"appUsage/changedState/CustomDNS setting changed from 0 to 1",
                                                    "appUsage/changedState/CustomDNS setting changed from 1 to 0"}));
}

TEST_F(DnsPane, AProcessKilledWithThePaneOpenLeavesNoPlaceholderStored) {
    store({"8.8.8.8"});
    const auto progress = root.path() / "child-added";
    ::setenv(childVariable, (root.path() / "config").c_str(), 1);
    ChildProcesses children;
    const auto self = fs::canonical("/proc/self/exe").string();
    const auto pid = children.spawn({self, "--gtest_filter=DnsPaneChild.AddsAndIsKilled"});
    ::unsetenv(childVariable);
    ASSERT_TRUE(testsupport::eventually([&] { return children.reap(pid) != -1; }, std::chrono::seconds(60)));
    EXPECT_TRUE(fs::exists(progress)) << "the child never showed the placeholder row";

    const auto reread = std::make_shared<platform::UserDefaults>("com.zelkvpn.osx", root.path() / "config");
    EXPECT_EQ(reread->stringArray(DefaultsKeys::customDNS().keyPath), std::vector<std::string>{"8.8.8.8"});
}

/// Runs only in the copy of the process started above: opens the pane, adds a row, dies.
TEST(DnsPaneChild, AddsAndIsKilled) {
    const char* home = std::getenv(childVariable);
    if (!home) GTEST_SKIP() << "runs in a child of DnsPane.AProcessKilledWithThePaneOpenLeavesNoPlaceholderStored";
    useBundle();
    platform::UserDefaults::setStandard(std::make_shared<platform::UserDefaults>("com.zelkvpn.osx", home));
    DnsWindow pane({});
    pane.pane->addButton->click();
    settle();
    if (pane.rows() == std::vector<std::string>{"8.8.8.8", "0.0.0.0"}) {
        testsupport::writeFile(fs::path(home).parent_path() / "child-added", "");
    }
    ::kill(::getpid(), SIGKILL);
}

}  // namespace
}  // namespace zelk::app::testing
