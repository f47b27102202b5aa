// The auto-connect tab as a whole: both halves on the application's model over a real
// store (offscreen Qt), and the network row that the trusted-networks half shows.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "ZelkAppCore/database/tests/ServerEntries.h"
#include "ZelkVPN/app/Router.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/preferences/PreferencesAutoConnectContainerController.h"
#include "ZelkVPN/tests/AnalyticsTestSupport.h"
#include "ZelkVPN/tests/ConnectionControlSupport.h"
#include "ZelkVPN/uikit/Palette.h"
#include "platform/bundle/Bundle.h"

namespace zelk::app::testing {
namespace {

// Drains the run loop, lets Qt handle its events, then drains again, because an event handler may
// queue more work on the run loop and a test must not read the pane before that work has run.
void settle() {
    platform::RunLoop::drain();
    QApplication::processEvents();
    platform::RunLoop::drain();
}

// Opens the whole tab over the fixture's store. A test stores a target and a rule, calls open(),
// and can then change the stored values under the open pane and read the rows back.
class AutoConnectContainerPane : public core::testing::ServerStoreFixture {
protected:
    void SetUp() override {
        ServerStoreFixture::SetUp();
        platform::Bundle::setMain(platform::Bundle::make(
            {.identifier = "com.zelkvpn.osx", .resourceDirectory = std::filesystem::path(ZELK_TEST_APP_RESOURCES)}));
        core::testing::Entry germany{.id = 1,
                                     .name = "Germany #1",
                                     .countryName = "Germany",
                                     .code = "DE",
                                     .countryID = 81,
                                     .cityName = "Berlin",
                                     .cityID = 3,
                                     .groups = {{11, "Standard VPN servers"}}};
        germany.technologies = {"openvpn_udp"};
        const auto servers = core::testing::decodables({germany});
        db->replaceLocations(servers);
        db->replaceServers(servers);
        // The lambdas hold their own copies of the store and the recorder, so both stay alive
        // until TearDown replaces the services.
        Router::setServices({.appStateManager = [] { return core::AppStateManager::Ptr(); },
                             .dbHelper = [db = db] { return core::DBHelper::Ptr(db); },
                             .eventHandlers = [hits = hits] { return std::vector<AnalyticsTrackable::Ptr>{hits}; }});
    }
    // The pane goes first, and its leftover work is run while the services, the bundle and the
    // store are still in place. In the reverse order a late callback could reach a store or
    // service that is gone.
    void TearDown() override {
        pane.reset();
        settle();
        Router::setServices({});
        platform::Bundle::setMain(nullptr);
        ServerStoreFixture::TearDown();
    }

    // Rewrites two fields of the stored configuration and keeps the rest, then settles so that an
    // open pane has seen the change when the call returns.
    void storeRule(core::AutoConnectRule rule, std::vector<std::string> trusted) {
        auto config = db->autoConnectConfig();
        config.connectRule = rule;
        config.wifiExceptionSSIDs = std::move(trusted);
        db->updateAutoConnectConfig(config);
        settle();
    }
    /// The auto-connect target stored for OpenVPN over UDP; none: the quick connection.
    void storeTarget(const std::optional<core::ConnectionTarget>& target) {
        const auto& targets = DefaultsKeys::autoConnectOnLaunchConnectionTarget().keyPath;
        if (!target) return DefaultsKeys::userDefaults()->removeObject(targets);
        // The new dictionary replaces the old one whole, so a target held for another protocol
        // would be lost; these tests use one protocol.
        DefaultsKeys::userDefaults()->set(platform::DefaultsDictionary{{"openvpn_udp", target->primaryKey()}}, targets);
    }
    void open() {
        pane = std::make_unique<PreferencesAutoConnectContainerController>([this] {
            // The container is given a way to make the model, not the model itself, so the count
            // shows whether its two halves made it once or twice.
            ++modelsMade;
            PreferencesAutoConnectViewModel::Options options;
            options.eventHandlers = [hits = hits] { return std::vector<AnalyticsTrackable::Ptr>{hits}; };
            options.logger = log;
            options.wifiNameProvider = wifi;
            return PreferencesAutoConnectViewModel::create(network, db, provider, nullptr, options);
        });
        pane->resize(560, 520);
        pane->show();
        settle();
    }
    std::vector<std::string> statusRows() const {
        std::vector<std::string> kinds;
        for (const auto& item : pane->statusController->dataSource()->cellItems) {
            kinds.push_back(item->cellIdentifier());
        }
        return kinds;
    }
    // The mixed state stands for a missing switch row: the tests expect on or off, so it fails the
    // comparison instead of dereferencing a null cell.
    ControlState switchState() const {
        auto* cell = dynamic_cast<CheckboxCell*>(pane->statusController->tableView->viewAtRow(0));
        return cell ? cell->switchOrCheckbox->state() : ControlState::mixed;
    }

    std::shared_ptr<RecordingHits> hits = std::make_shared<RecordingHits>();
    std::shared_ptr<core::testing::RecordingLogger> log = std::make_shared<core::testing::RecordingLogger>();
    std::shared_ptr<SettableReachability> network = std::make_shared<SettableReachability>();
    std::shared_ptr<SettableWiFiName> wifi = std::make_shared<SettableWiFiName>();
    core::VPNConfigProvider::Ptr provider =
        std::make_shared<core::VPNConfigProvider>(nullptr, nullptr, nullptr, nullptr);
    std::unique_ptr<PreferencesAutoConnectContainerController> pane;
    int modelsMade = 0;
};

TEST_F(AutoConnectContainerPane, BothHalvesShareOneModelAndARuleChangeRebuildsTheStatusRows) {
    const auto germany = core::ConnectionTarget::country(*db->country("de"));
    storeTarget(germany);
    storeRule(core::AutoConnectRule::off, {"Home"});
    open();
    EXPECT_EQ(modelsMade, 1);
    const auto* model = pane->preferencesViewModel().get();
    // The halves hold the model through other types, and the addresses of an object's bases can
    // differ, so each pointer is cast to the concrete class before it is compared.
    EXPECT_EQ(dynamic_cast<const PreferencesAutoConnectViewModel*>(pane->statusController->viewModel.get()), model);
    EXPECT_EQ(dynamic_cast<const PreferencesAutoConnectViewModel*>(pane->trustedNetworksController->viewModel.get()),
              model);
    EXPECT_EQ(modelsMade, 1);
    EXPECT_EQ(pane->trustedNetworksController->ssids(), std::vector<std::string>{"Home"});
    EXPECT_EQ(switchState(), ControlState::off);
    const std::vector<std::string> narrowed{"CheckboxCell", "DropdownLeftTitle", "DropdownLeftTitle", "SeparatorCell"};
    const std::vector<std::string> quick{"CheckboxCell", "DropdownLeftTitle", "SeparatorCell"};
    EXPECT_EQ(statusRows(), narrowed);

    // The stored configuration changes elsewhere: the rows follow the rule and the target.
    struct Step {
        std::optional<core::ConnectionTarget> target;
        core::AutoConnectRule rule;
        std::vector<std::string> rows;
        ControlState shown;
    };
    // The rule starts at off, so each step really changes it: to onWiFiAndEthernet first, then
    // back to off.
    for (const auto& step : {Step{std::nullopt, core::AutoConnectRule::onWiFiAndEthernet, quick, ControlState::on},
                             Step{germany, core::AutoConnectRule::off, narrowed, ControlState::off}}) {
        // storeRule settles and storeTarget does not, so the target is written first and is in
        // place when the rule's change reaches the pane.
        storeTarget(step.target);
        storeRule(step.rule, {"Home"});
        EXPECT_EQ(statusRows(), step.rows);
        EXPECT_EQ(pane->statusController->tableView->numberOfRows(), static_cast<int>(step.rows.size()));
        EXPECT_EQ(switchState(), step.shown);
    }
    EXPECT_EQ(modelsMade, 1);
}

// Uses one row without a model or a list. The record given to setDto decides what the row shows,
// and its action serves both the title button and the image.
TEST(TrustedNetworkRow, TheTitleButtonShowsOnlyWithAnImageAndBothRunTheAction) {
    PreferencesTrustedNetworkCellView row;
    row.resize(220, 36);
    row.show();
    // No record yet: the button does nothing.
    row.actionButton->click();

    int runs = 0;
    PreferencesTrustedNetworkCellDTO dto;
    // Far too wide for the row's 220 pixels, so the label has to cut it; the last check relies on
    // this.
    dto.text = std::string(120, 'W');
    dto.textColor = ThemeColor::primaryText();
    dto.actionButtonTitle = "Trust";
    dto.actionButtonAction = [&runs] { ++runs; };
    // The enabled flag is the list's business: without an image there is no title button.
    dto.isActionButtonEnabled = true;
    row.setDto(dto);
    QApplication::processEvents();
    EXPECT_TRUE(row.actionButton->isHidden());
    EXPECT_TRUE(row.buttonImageView->pixmap().isNull());

    // Flag and image are both the opposite of the first record, so a button that appears now is
    // due to the image alone.
    dto.isActionButtonEnabled = false;
    dto.actionButtonImage = QImage(16, 16, QImage::Format_ARGB32);
    dto.actionButtonImage.fill(Qt::blue);
    row.setDto(dto);
    QApplication::processEvents();
    EXPECT_TRUE(row.actionButton->isVisible());
    EXPECT_EQ(row.actionButton->text(), "Trust");
    EXPECT_FALSE(row.buttonImageView->pixmap().isNull());
    row.actionButton->click();
    QTest::mouseClick(row.buttonImageView, Qt::LeftButton);
    // One click on the button and one on the image give 2, so neither setDto call ran the action.
    EXPECT_EQ(runs, 2);

    // A long name keeps its text and is drawn cut within the row.
    EXPECT_EQ(row.textLabel->text().toStdString(), dto.text);
    EXPECT_LT(row.textLabel->width(), row.textLabel->fontMetrics().horizontalAdvance(row.textLabel->text()));
}

}  // namespace
}  // namespace zelk::app::testing
