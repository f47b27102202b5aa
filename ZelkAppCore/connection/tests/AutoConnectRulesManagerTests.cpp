/*
 * Checks how the auto-connect manager turns the stored configuration into on-demand rules, picks
 * an action for the current network, and decides whether a manual connect or disconnect needs a
 * question first. The fixture joins a real database and configuration provider with fakes for the
 * Wi-Fi name and the network type. A test saves a configuration, sets the fakes, puts a marker
 * rule list into the provider and calls the manager; whether the marker is still there tells if
 * the operation wrote the rules. Lists, results and configurations are compared as text or tuples.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "ZelkAppCore/connection/AutoConnectRulesManager.h"
#include "ZelkAppCore/database/tests/StoreFixture.h"
#include "tests/support/TestSupport.h"

namespace zelk::core {
namespace {

using testing::RecordingLogger;
using testing::StoreFixture;
using Rule = xpc::OnDemandRule;
using Result = ConnectionStateAdjustResult;

constexpr auto off = AutoConnectRule::off;
constexpr auto onWifi = AutoConnectRule::onWifi;
constexpr auto onBoth = AutoConnectRule::onWiFiAndEthernet;
constexpr auto unknown = AutoConnectRule::unknown;
// The order is part of the evaluation test: the letters of its action strings are looked up with
// the index of the rule in this array.
constexpr AutoConnectRule allRules[] = {off, onWifi, onBoth, unknown};

class FakeWiFiName final : public WiFiNameProvider {
public:
    // None stands for no readable name and an empty string for a network whose name is empty. The
    // manager must treat the two differently, so the optional is passed on as it is.
    std::optional<std::string> currentWiFiName() const override { return name; }
    std::optional<std::string> name;
};

class FakeNetwork final : public ReachabilityNotifying {
public:
    // Read at the time of the call. The two callback setters drop what they are given, so changing
    // the type here triggers nothing by itself; a test must call the manager afterwards.
    ConnectionType connectionType() const override { return type; }
    void setWhenReachable(NetworkCallback) override {}
    void setWhenUnreachable(NetworkCallback) override {}
    void startNotifier() override {
        // Counted before the throw, so a failed start still shows as one attempt.
        ++starts;
        if (failToStart) throw std::runtime_error("no netlink");
    }
    void stopNotifier() override {}

    ConnectionType type = ConnectionType::wifi;
    bool failToStart = false;
    int starts = 0;
};

/// A rule list as text: "disconnect@wifi[home,office] disconnect@ethernet connect".
std::string text(const std::vector<Rule>& rules) {
    std::string out;
    for (const auto& rule : rules) {
        if (!out.empty()) out += ' ';
        switch (rule.action) {
            case Rule::Action::connect: out += "connect"; break;
            case Rule::Action::disconnect: out += "disconnect"; break;
            case Rule::Action::evaluateConnection: out += "evaluate"; break;
            case Rule::Action::ignore: out += "ignore"; break;
        }
        // A rule without an interface match prints as its bare action, so "connect" alone means a
        // rule for any network.
        if (rule.interfaceTypeMatch == Rule::InterfaceType::wiFi) out += "@wifi";
        if (rule.interfaceTypeMatch == Rule::InterfaceType::ethernet) out += "@ethernet";
        if (!rule.SSIDMatch.empty()) {
            out += '[';
            // The comma goes before every name but the first. An empty name prints as nothing
            // between the commas, so tests with unusual names compare the vectors instead.
            for (std::size_t i = 0; i < rule.SSIDMatch.size(); ++i) out += (i ? "," : "") + rule.SSIDMatch[i];
            out += ']';
        }
    }
    return out;
}

std::string text(const Result& result) {
    // Prompts are sorted out first, so perform() is read for adjust results alone.
    if (result.resultCase() == Result::Case::prompt) return "prompt";
    return result.perform() ? "adjust(true)" : "adjust(false)";
}

auto fields(const AutoConnectConfig& config) {
    // The rule is compared by its raw value, which makes a mismatch print as a number. The names
    // are compared as a vector, so order and duplicates count.
    return std::make_tuple(rawValue(config.connectRule), config.wifiExceptionSSIDs, config.isEthernetTrusted);
}

const char* typeName(ConnectionType type) {
    switch (type) {
        case ConnectionType::none: return "none";
        case ConnectionType::wifi: return "wifi";
        case ConnectionType::cellular: return "cellular";
        case ConnectionType::ethernet: return "ethernet";
    }
    return "?";
}

/// A name of 32 bytes that is not UTF-8 (lone continuation bytes, an overlong form, 0xFF).
std::string nonUtf8Name() {
    std::string name;
    // The values run from 0x80 to 0xBF and are all continuation bytes: index 1 gives 0x87, and
    // index 10 gives 0x80 + 70 % 64 = 0x86. No byte is zero, and 32 is the longest name Wi-Fi
    // permits.
    for (int i = 0; i < 32; ++i) name += static_cast<char>(0x80 + (i * 7) % 0x40);
    name[5] = static_cast<char>(0xC0);
    name[31] = static_cast<char>(0xFF);
    return name;
}

/// Rules marking "not written by the manager", to see whether an operation set the list.
const std::vector<Rule> untouched{Rule{.action = Rule::Action::ignore}};

class AutoConnectRules : public StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        // The marker is in place before the manager is created, so a test can also notice if
        // creation itself wrote rules.
        provider->setOnDemandRules(untouched);
        manager = AutoConnectRulesManager::create(wifi, network, provider, db, managerLog);
    }

    void save(const AutoConnectConfig& config) { db->updateAutoConnectConfig(config); }
    std::string rules() const { return text(provider->onDemandRules()); }

    /// Runs a check, which must complete exactly once before returning, and answers its
    /// result. Later completions (by a prompt's handler) are recorded in `completed`.
    Result check(bool connect) {
        results.clear();
        // Writes to the fixture's member, not to a local, because a prompt keeps this completion
        // and may call it long after check() has returned.
        auto completion = [this](Result result) { results.push_back(std::move(result)); };
        if (connect) {
            manager->canPerformConnectOnCurrentRules(completion);
        } else {
            manager->canPerformDisconnectOnCurrentRules(completion);
        }
        EXPECT_EQ(results.size(), 1u);
        // The fallback keeps a check that did not complete from reading the front of an empty
        // vector; the failure is already reported above. The result is copied, so clearing the
        // list next does not harm it.
        Result result = results.empty() ? Result::adjust(false) : results.front();
        results.clear();
        return result;
    }
    /// The completions recorded since the last check, as text.
    std::vector<std::string> completed() const {
        std::vector<std::string> out;
        for (const auto& result : results) out.push_back(text(result));
        return out;
    }

    /// Evaluates; answers "connect", "disconnect", or "" when no action was called.
    std::string evaluate() {
        std::string called;
        int calls = 0;
        // The comma operator lets one expression note both the action and the count. The count
        // catches a second call that overwriting the name would hide.
        manager->evaluateConnectionAfterConfigChange([&] { called = "connect", ++calls; },
                                                     [&] { called = "disconnect", ++calls; });
        EXPECT_LE(calls, 1);
        return called;
    }

    std::shared_ptr<FakeWiFiName> wifi = std::make_shared<FakeWiFiName>();
    std::shared_ptr<FakeNetwork> network = std::make_shared<FakeNetwork>();
    // Null collaborators suffice because these tests use the provider purely as the holder of the
    // rule list and do not ask it to build a configuration.
    VPNConfigProvider::Ptr provider = std::make_shared<VPNConfigProvider>(nullptr, nullptr, nullptr, nullptr);
    std::shared_ptr<RecordingLogger> managerLog = std::make_shared<RecordingLogger>();
    AutoConnectRulesManager::Ptr manager;
    std::vector<Result> results;
};

// ---------------------------------------------------------------- values

TEST_F(AutoConnectRules, StoredRuleIntegersReadAsTheirRuleAndAreWrittenBackAsItsRawValue) {
    EXPECT_EQ(std::vector<AutoConnectRule>(autoConnectRuleAllCases.begin(), autoConnectRuleAllCases.end()),
              std::vector<AutoConnectRule>{onBoth});
    // Both 3 and 4 read as the Wi-Fi and Ethernet rule, and the write normalises them to 3.
    // Integers without a rule, 2 included, read as unknown and are written back as 5, so reading
    // and saving a configuration can change the stored number.
    const struct {
        std::int64_t stored;
        AutoConnectRule rule;
        std::int64_t writtenBack;
        bool inForce;
    } cases[] = {{0, off, 0, false},
                 {1, onWifi, 1, false},
                 {2, unknown, 5, false},
                 {3, onBoth, 3, true},
                 {4, onBoth, 3, true},
                 {5, unknown, 5, false},
                 {6, unknown, 5, false},
                 {7, unknown, 5, false},
                 {-1, unknown, 5, false},
                 {std::numeric_limits<std::int64_t>::max(), unknown, 5, false},
                 {std::numeric_limits<std::int64_t>::min(), unknown, 5, false}};
    // The result is dropped; the call is made for its effect, as the loop dereferences first() and
    // needs a stored item to exist.
    db->autoConnectConfig();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        auto realm = store();
        realm->write([&] {
            // Writes the raw integer straight into the stored object, since the enum could not
            // express values such as 4 or -1 on the way in.
            AutoConnectConfigItem(*realm->objects(AutoConnectConfigItem::className).first()).setConnectRule(c.stored);
        });
        const auto config = db->autoConnectConfig();
        EXPECT_EQ(config.connectRule, c.rule);
        // The Wi-Fi-only rule does not count as in force here, although it still produces rules
        // and actions in the tests below.
        EXPECT_EQ(config.containsAutoConnectionRule(), c.inForce);
        db->updateAutoConnectConfig(config);
        EXPECT_EQ(AutoConnectConfigItem(*realm->objects(AutoConnectConfigItem::className).first()).connectRule(),
                  c.writtenBack);
    }
}

TEST_F(AutoConnectRules, CreationStartsTheNotifierAndIgnoresAFailureToStart) {
    EXPECT_EQ(network->starts, 1);
    auto failing = std::make_shared<FakeNetwork>();
    failing->failToStart = true;
    auto other = AutoConnectRulesManager::create(wifi, failing, provider, db, managerLog);
    EXPECT_EQ(failing->starts, 1);
    // The provider is kept even though it failed to start, so the manager can go on asking it for
    // the connection type. The failure is not logged either.
    EXPECT_EQ(other->networkTypeProvider(), failing);
    EXPECT_TRUE(managerLog->lines().empty());
}

// ---------------------------------------------------------------- rule lists

TEST_F(AutoConnectRules, TheRuleListPutsTheTrustedNetworksBeforeTheConnectRule) {
    const std::vector<std::string> two{"home", "office"};
    const struct {
        AutoConnectRule rule;
        bool names;
        bool ethernetTrusted;
        const char* expected;
    } cases[] = {
        {off, false, false, ""},
        {off, true, true, ""},
        {unknown, false, false, ""},
        {unknown, true, true, ""},
        {onWifi, false, false, "connect"},
        {onWifi, false, true, "connect"},
        {onWifi, true, false, "disconnect@wifi[home,office] connect"},
        {onWifi, true, true, "disconnect@wifi[home,office] connect"},
        {onBoth, false, false, "connect"},
        {onBoth, false, true, "disconnect@ethernet connect"},
        {onBoth, true, false, "disconnect@wifi[home,office] connect"},
        {onBoth, true, true, "disconnect@wifi[home,office] disconnect@ethernet connect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(rawValue(c.rule)) + (c.names ? " names" : "") + (c.ethernetTrusted ? " eth" : ""));
        // The marker is restored for each row, so an expected empty list proves that the manager
        // cleared the rules and did not simply leave them alone.
        provider->setOnDemandRules(untouched);
        save({c.rule, c.names ? two : std::vector<std::string>{}, c.ethernetTrusted});
        manager->updateConnectionRulesForCurrentConfig();
        EXPECT_EQ(rules(), c.expected);
    }
    // The last row left three rules in place, so this result shows that the call replaces the list
    // and does not append to it.
    manager->addAlwaysConnectRule();
    EXPECT_EQ(rules(), "connect");
    manager->clearConnectionRules();
    EXPECT_EQ(rules(), "");
}

TEST_F(AutoConnectRules, TheWiFiRuleKeepsEveryTrustedNameInStoredOrder) {
    // An empty name, a duplicate and bytes that are not UTF-8 must all come through unfiltered.
    // With the thousand names added next the rule carries 1004 entries.
    std::vector<std::string> names{"cafe", "", nonUtf8Name(), "cafe"};
    for (int i = 0; i < 1000; ++i) names.push_back("net-" + std::to_string(i));
    save({onBoth, names, false});
    manager->updateConnectionRulesForCurrentConfig();
    // A reference into the provider's own list, valid here because nothing sets the rules again
    // before the last check. The two rules are the Wi-Fi exception and the connect rule; Ethernet
    // is not trusted.
    const auto& list = provider->onDemandRules();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].SSIDMatch, names);
    EXPECT_EQ(list[0].interfaceTypeMatch, Rule::InterfaceType::wiFi);
}

// ---------------------------------------------------------------- evaluation

TEST_F(AutoConnectRules, EvaluationRefreshesTheRulesAndCallsOneActionForTheNetwork) {
    // The actions for off, onWifi, onWiFiAndEthernet, unknown: C connect, D disconnect.
    const struct {
        ConnectionType type;
        std::optional<std::string> wifiName;
        bool ethernetTrusted;
        // One letter for each entry of allRules. On Wi-Fi "guest" the string is "DCCD", so index
        // 1, the Wi-Fi-only rule, connects. On cellular it is "DDCD", so the same rule disconnects
        // and the Wi-Fi name is not consulted. A Wi-Fi network without a readable name counts as
        // not trusted.
        const char* actions;
    } cases[] = {
        {ConnectionType::none, "home", true, "DDDD"},           {ConnectionType::none, std::nullopt, false, "DDDD"},
        {ConnectionType::wifi, "home", false, "DDDD"},          {ConnectionType::wifi, "guest", false, "DCCD"},
        {ConnectionType::wifi, std::nullopt, false, "DCCD"},    {ConnectionType::cellular, "home", false, "DDCD"},
        {ConnectionType::cellular, "guest", true, "DDCD"},      {ConnectionType::ethernet, std::nullopt, false, "DDCD"},
        {ConnectionType::ethernet, std::nullopt, true, "DDDD"}, {ConnectionType::ethernet, "guest", false, "DDCD"},
    };
    for (const auto& c : cases) {
        for (std::size_t r = 0; r < std::size(allRules); ++r) {
            SCOPED_TRACE(std::string(typeName(c.type)) + " name " + c.wifiName.value_or("(none)") +
                         (c.ethernetTrusted ? " eth" : "") + " rule " + std::to_string(rawValue(allRules[r])));
            // Both trusted names are saved in every row, with "home" second, so a match cannot
            // depend on looking at the first name alone.
            save({allRules[r], {"office", "home"}, c.ethernetTrusted});
            network->type = c.type;
            wifi->name = c.wifiName;
            provider->setOnDemandRules(untouched);
            EXPECT_EQ(evaluate(), c.actions[r] == 'C' ? "connect" : "disconnect");
            // Takes the list written by the plain update as the reference, then restores the
            // marker, so the second evaluation must write the same list by itself to pass.
            manager->updateConnectionRulesForCurrentConfig();
            const std::string refreshed = rules();
            provider->setOnDemandRules(untouched);
            evaluate();
            EXPECT_EQ(rules(), refreshed);
        }
    }
}

TEST_F(AutoConnectRules, TrustedNamesMatchByteForByte) {
    const std::string odd = nonUtf8Name();
    std::string oddChanged = odd;
    // Differs from the stored name in the last byte, 0xFF against 0xFE. Neither is valid in UTF-8,
    // so a comparison that first replaced invalid bytes would wrongly see the two as equal.
    oddChanged[31] = static_cast<char>(0xFE);
    save({onBoth, {"Home", "", odd}, false});
    network->type = ConnectionType::wifi;
    const struct {
        std::string name;
        const char* action;
    } cases[] = {{"Home", "disconnect"},
                 {"home", "connect"},
                 {"HOME", "connect"},
                 {"Home ", "connect"},
                 {" Home", "connect"},
                 {"Hom", "connect"},
                 {"", "disconnect"},
                 {" ", "connect"},
                 {odd, "disconnect"},
                 {oddChanged, "connect"},
                 {odd.substr(0, 31), "connect"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wifi->name = c.name;
        EXPECT_EQ(evaluate(), c.action);
    }
    save({onBoth, {"Home"}, false});
    // With the empty name no longer in the list the same network is untrusted, so the action turns
    // from disconnect to connect.
    wifi->name = "";
    EXPECT_EQ(evaluate(), "connect") << "the empty name is a name, and not trusted here";
}

// ---------------------------------------------------------------- checks

TEST_F(AutoConnectRules, AutoConnectOffLetsEveryRequestThroughAndSetsTheRulesForIt) {
    for (const auto rule : {off, unknown}) {
        for (const auto type : {ConnectionType::wifi, ConnectionType::ethernet, ConnectionType::none}) {
            SCOPED_TRACE(typeName(type));
            save({rule, {"home"}, true});
            network->type = type;
            wifi->name = "guest";
            provider->setOnDemandRules(untouched);
            // The connect check runs first and leaves one connect rule, so the empty list after
            // the disconnect check must come from that check. Neither asks a question, although
            // "guest" is not trusted and Ethernet is.
            EXPECT_EQ(text(check(true)), "adjust(true)");
            EXPECT_EQ(rules(), "connect");
            EXPECT_EQ(text(check(false)), "adjust(true)");
            EXPECT_EQ(rules(), "");
            EXPECT_EQ(fields(db->autoConnectConfig()), fields({rule, {"home"}, true}));
        }
    }
}

TEST_F(AutoConnectRules, ChecksThatNeedNoQuestionAnswerAdjustTrue) {
    // connect checks refresh the rules; disconnect checks leave them.
    const struct {
        AutoConnectRule rule;
        ConnectionType type;
        std::optional<std::string> wifiName;
        bool ethernetTrusted;
        bool connect;
    } cases[] = {
        {onBoth, ConnectionType::wifi, "home", false, false},
        {onWifi, ConnectionType::wifi, std::nullopt, false, false},
        {onBoth, ConnectionType::ethernet, std::nullopt, true, false},
        {onWifi, ConnectionType::ethernet, std::nullopt, false, false},
        {onBoth, ConnectionType::cellular, "guest", false, false},
        {onBoth, ConnectionType::none, "guest", false, false},
        {onBoth, ConnectionType::wifi, "guest", true, true},
        {onWifi, ConnectionType::wifi, std::nullopt, false, true},
        {onBoth, ConnectionType::ethernet, std::nullopt, false, true},
        {onWifi, ConnectionType::ethernet, std::nullopt, true, true},
        {onBoth, ConnectionType::cellular, "home", true, true},
        {onBoth, ConnectionType::none, "home", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.connect ? "connect " : "disconnect ") + typeName(c.type) + " rule " +
                     std::to_string(rawValue(c.rule)));
        const AutoConnectConfig config{c.rule, {"home"}, c.ethernetTrusted};
        save(config);
        network->type = c.type;
        wifi->name = c.wifiName;
        // Records the list that belongs to this configuration, which a connect check must
        // reproduce after the marker has been restored.
        manager->updateConnectionRulesForCurrentConfig();
        const std::string refreshed = rules();
        provider->setOnDemandRules(untouched);
        EXPECT_EQ(text(check(c.connect)), "adjust(true)");
        EXPECT_EQ(rules(), c.connect ? refreshed : text(untouched));
        EXPECT_EQ(fields(db->autoConnectConfig()), fields(config));
    }
}

TEST_F(AutoConnectRules, APromptsAnswerIsStoredAndHeardAndOnlyConnectAnswersRefreshTheRules) {
    const struct {
        const char* name;
        AutoConnectConfig before;
        ConnectionType type;
        bool connect;
        AutoConnectConfig afterYes;
        const char* rulesAfterYes;  // none: the rule list is left alone
    } cases[] = {
        {"trust this Wi-Fi",
         {onBoth, {"home"}, false},
         ConnectionType::wifi,
         false,
         {onBoth, {"home", "guest"}, false},
         nullptr},
        {"trust this Wi-Fi (onWifi)",
         {onWifi, {}, true},
         ConnectionType::wifi,
         false,
         {onWifi, {"guest"}, true},
         nullptr},
        {"trust Ethernet",
         {onBoth, {"home"}, false},
         ConnectionType::ethernet,
         false,
         {onBoth, {"home"}, true},
         nullptr},
        {"stop trusting this Wi-Fi",
         {onBoth, {"guest", "home", "guest"}, true},
         ConnectionType::wifi,
         true,
         {onBoth, {"home"}, true},
         "disconnect@wifi[home] disconnect@ethernet connect"},
        {"stop trusting Ethernet",
         {onBoth, {"home"}, true},
         ConnectionType::ethernet,
         true,
         {onBoth, {"home"}, false},
         "disconnect@wifi[home] connect"},
    };
    std::vector<AutoConnectConfig> heard;
    // Held in a variable for the whole test so that the observation stays alive while the loops
    // run.
    auto observation =
        db->observeAutoConnectChanges([&heard](const AutoConnectConfig& config) { heard.push_back(config); });
    ASSERT_TRUE(observation);
    for (const auto& c : cases) {
        // The no comes first, but the order is not relied on, since each pass saves the starting
        // configuration again.
        for (const bool yes : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (yes ? ": yes" : ": no"));
            save(c.before);
            platform::RunLoop::drain();  // observers are told at commit, through the main queue
            // Cleared after the drain, so the notice caused by saving the starting configuration
            // is not mistaken for the answer's.
            heard.clear();
            network->type = c.type;
            wifi->name = "guest";
            provider->setOnDemandRules(untouched);

            const Result result = check(c.connect);
            ASSERT_EQ(text(result), "prompt");
            EXPECT_EQ(rules(), text(untouched)) << "no rule changes before the answer";
            // The answer reaches the same completion that received the prompt. A no completes as
            // well, with adjust(false), so the caller is not left waiting.
            result.answerHandler()(yes);
            EXPECT_EQ(completed(), std::vector<std::string>{yes ? "adjust(true)" : "adjust(false)"});

            const AutoConnectConfig& expected = yes ? c.afterYes : c.before;
            EXPECT_EQ(fields(db->autoConnectConfig()), fields(expected));
            // The && binds before the conditional, so the written list is expected for a yes to a
            // connect question. A no, or either answer to a disconnect question, must leave the
            // marker.
            EXPECT_EQ(rules(), yes && c.rulesAfterYes ? c.rulesAfterYes : text(untouched));
            platform::RunLoop::drain();
            if (yes) {
                // One notice per yes means the answer is stored in a single change, so observers
                // do not see a half-updated configuration.
                ASSERT_EQ(heard.size(), 1u);
                EXPECT_EQ(fields(heard.back()), fields(expected));
            } else {
                EXPECT_TRUE(heard.empty()) << "a no stores nothing";
            }
        }
    }
}

TEST_F(AutoConnectRules, AHandlerCalledTwiceStoresTheSameAnswerAndCompletesEachTime) {
    save({onBoth, {"home"}, false});
    // The network type is left at the fake's default, Wi-Fi, which is what makes the unlisted name
    // lead to a prompt.
    wifi->name = nonUtf8Name();
    const Result result = check(false);
    ASSERT_EQ(text(result), "prompt");
    result.answerHandler()(true);
    result.answerHandler()(true);
    EXPECT_EQ(completed(), (std::vector<std::string>{"adjust(true)", "adjust(true)"}));
    // The name appears once although the handler ran twice, so storing the answer must not append
    // a name that is already there. Its bytes also survive the trip through the database.
    EXPECT_EQ(fields(db->autoConnectConfig()), fields({onBoth, {"home", nonUtf8Name()}, false}));
    EXPECT_EQ(text(check(false)), "adjust(true)") << "the stored name is trusted now";
}

TEST_F(AutoConnectRules, AHandlerAnsweredAfterTheManagerIsGoneCompletesAndStoresNothing) {
    for (const bool connect : {false, true}) {
        for (const bool yes : {false, true}) {
            SCOPED_TRACE(std::string(connect ? "connect" : "disconnect") + (yes ? " yes" : " no"));
            const AutoConnectConfig before{onBoth, {"guest"}, false};
            save(before);
            // The name is chosen so that either direction prompts: connecting needs the trusted
            // "guest", disconnecting needs a name that is not in the list.
            wifi->name = connect ? "guest" : "other";
            provider->setOnDemandRules(untouched);
            const Result result = check(connect);
            ASSERT_EQ(text(result), "prompt");
            // The test still holds the result here. The handler must therefore not own the
            // manager, and has to notice that it is gone before it tries to store anything.
            manager.reset();
            result.answerHandler()(yes);
            // The completion still gets the user's answer, because the waiting request has to
            // finish even when nothing can be stored.
            EXPECT_EQ(completed(), std::vector<std::string>{yes ? "adjust(true)" : "adjust(false)"});
            EXPECT_EQ(fields(db->autoConnectConfig()), fields(before));
            EXPECT_EQ(rules(), text(untouched));
            // A new manager is built for the next pass, as the check at its start goes through
            // this member.
            manager = AutoConnectRulesManager::create(wifi, network, provider, db, managerLog);
        }
    }
}

// ---------------------------------------------------------------- database not open

TEST_F(AutoConnectRules, WithoutADatabaseEveryOperationLogsOnceAndChangesNothing) {
    save({onBoth, {"home"}, false});
    const std::string stored = testsupport::readFile(storeFile());
    auto garbage = stored;
    // Inverting every byte keeps the file's length but leaves nothing of its content readable.
    for (auto& byte : garbage) byte = static_cast<char>(~byte);

    // Not opened yet (start-up has not initialised it), then a file that does not open.
    auto closed = std::make_shared<DBHelper>(std::vector<std::string>{"openvpn_udp"}, key, logger);
    const struct {
        const char* name;
        // A function and not a ready pointer, because making the second database damages the file.
        // The damage then happens when its turn comes, after the round with the unopened one is
        // done.
        std::function<DBHelper::Ptr()> make;
    } databases[] = {
        {"not initialised", [&] { return closed; }},
        {"unreadable file",
         [&] {
             // The companion files are removed before the main file is overwritten, so the damaged
             // file is all that is left to open.
             for (const auto& suffix : platform::ObjectStore::companionSuffixes()) {
                 std::filesystem::remove(storeFile().string() + suffix);
             }
             testsupport::writeFile(storeFile(), garbage);
             return db;
         }},
    };
    for (const auto& database : databases) {
        SCOPED_TRACE(database.name);
        auto unreadable = AutoConnectRulesManager::create(wifi, network, provider, database.make(), managerLog);
        for (const auto type : {ConnectionType::wifi, ConnectionType::ethernet, ConnectionType::none}) {
            network->type = type;
            wifi->name = "guest";
            provider->setOnDemandRules(untouched);
            // The log is shared by all rounds, so the check below counts the increase. Two
            // operations without an answer and two checks make four lines.
            const auto errorsBefore = managerLog->count("error", "");
            int actions = 0;
            unreadable->evaluateConnectionAfterConfigChange([&] { ++actions; }, [&] { ++actions; });
            unreadable->updateConnectionRulesForCurrentConfig();
            std::vector<std::string> answers;
            auto completion = [&answers](const Result& result) { answers.push_back(text(result)); };
            unreadable->canPerformConnectOnCurrentRules(completion);
            unreadable->canPerformDisconnectOnCurrentRules(completion);
            // Without a configuration neither action is called, since there is nothing to base a
            // choice on. The two checks still complete at once and let the request through, and
            // the rule list keeps the marker.
            EXPECT_EQ(actions, 0);
            EXPECT_EQ(answers, (std::vector<std::string>{"adjust(true)", "adjust(true)"}));
            EXPECT_EQ(rules(), text(untouched));
            EXPECT_EQ(managerLog->count("error", ""), errorsBefore + 4) << "one line per operation";
        }
        EXPECT_TRUE(managerLog->mentions("evaluateConnectionAfterConfigChange"));
    }
    // The file must still hold the inverted bytes, so a failed open neither repairs nor replaces
    // the user's data.
    EXPECT_EQ(testsupport::readFile(storeFile()), garbage) << "nothing was written";
}

}  // namespace
}  // namespace zelk::core
