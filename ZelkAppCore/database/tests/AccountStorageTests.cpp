/*
 * Checks how DBHelper stores the auto-connect configuration, the token pair and the user, using
 * the store that StoreFixture sets up. Tests write through the public calls, then read back
 * through them and count the raw records, since replacing must not leave old ones behind. Some
 * tests place raw records directly to reach unusual states, and others arm ObjectStoreFaults
 * before a write and expect the earlier state to survive. After each test the teardown searches
 * the captured log for secrets.
 */
#include <gtest/gtest.h>

#include "ZelkAppCore/database/tests/StoreFixture.h"

using namespace zelk::core;
using namespace zelk::platform;
using zelk::core::testing::StoreFixture;

namespace {

// The parse result is dereferenced unchecked, so the text must have the formatter's layout, as in
// "2030-01-01 00:00:00".
Date date(const char* text) { return *DateFormatter::dateTimeFormatter().date(text); }

// Names, hashes and service details are derived from the arguments, so records of different users
// can be told apart. For example, user(2, {21}) is "user2" with the password hash
// "svc-pass-SECRET-2" and one service 21, whose nested number is 210 and whose name is "VPN 21".
ZelkUser user(std::int64_t id, std::vector<std::int64_t> serviceIds) {
    std::vector<UserService> services;
    for (auto serviceId : serviceIds) {
        services.push_back(UserService{
            serviceId, date("2030-01-01 00:00:00"), {serviceId * 10, "VPN " + std::to_string(serviceId), "vpn"}});
    }
    ZelkUser value(std::move(services));
    value.id = id;
    value.username = "user" + std::to_string(id);
    value.email = "user" + std::to_string(id) + "@example.test";
    value.usernameHash = "svc-user-" + std::to_string(id);
    value.passwordHash = "svc-pass-SECRET-" + std::to_string(id);
    value.passwordExpiresAt = date("2031-02-03 04:05:06");
    value.createdAt = date("2020-01-01 12:00:00");
    return value;
}

const UserAuthData kPair{"access-TOKEN-A1", "renew-TOKEN-A1", date("2029-05-06 07:08:09")};
// Has no expiry, so storing it after kPair shows whether the old date is really dropped.
const UserAuthData kOtherPair{"access-TOKEN-B2", "renew-TOKEN-B2", std::nullopt};

class AccountStorage : public StoreFixture {
protected:
    // Runs for each test of this fixture, so a new test that saves a user or a pair gets the log
    // check without asking for it. The prefix "svc-pass-SECRET" covers every password hash that
    // user() builds. The search comes before the base teardown so that it sees the log as the test
    // left it.
    void TearDown() override {
        // Nothing secret reaches a log line.
        for (const auto& secret : {kPair.token, kPair.renewToken, kOtherPair.token, kOtherPair.renewToken,
                                   std::string("svc-pass-SECRET"), std::string(key)}) {
            EXPECT_FALSE(logged(secret)) << secret;
        }
        StoreFixture::TearDown();
    }

    // Adds a raw record without going through setUserAuthData, which allows states that call would
    // not leave behind: several records at once, or a token that is empty or missing.
    void addAuthRecord(std::int64_t id, std::optional<std::string> token, std::optional<std::string> renewToken) {
        auto realm = store();
        realm->write([&] {
            AuthData record;
            record.setId(id);
            record.setToken(token);
            record.setRenewToken(renewToken);
            realm->add(record.object());
        });
    }

    void setStoredRule(std::int64_t raw) {
        // Reading creates the default record in an empty store, so first() below has a record to
        // dereference.
        db->autoConnectConfig();
        auto realm = store();
        realm->write([&] {
            AutoConnectConfigItem(*realm->objects(AutoConnectConfigItem::className).first()).setConnectRule(raw);
        });
    }
};

// ---------------------------------------------------------------- auto-connect

TEST_F(AccountStorage, AnEmptyStoreReadsTheDefaultConfigurationAndKeepsExactlyOneRecord) {
    EXPECT_EQ(count(AutoConnectConfigItem::className), 0u);
    // The first pass must create the record and the second must find it again; a count of 1 after
    // both shows that reading does not add another.
    for (int read = 0; read < 2; ++read) {
        const auto config = db->autoConnectConfig();
        EXPECT_EQ(config.connectRule, AutoConnectRule::off);
        EXPECT_TRUE(config.wifiExceptionSSIDs.empty());
        EXPECT_FALSE(config.isEthernetTrusted);
        EXPECT_EQ(count(AutoConnectConfigItem::className), 1u);
    }
    EXPECT_EQ(AutoConnectConfigItem(*store()->objects(AutoConnectConfigItem::className).first()).primaryKeyValue(), 0);
}

TEST_F(AccountStorage, UpdatingReplacesTheWholeConfigurationAndStoresTheRuleIntegers) {
    db->updateAutoConnectConfig({AutoConnectRule::onWifi, {"home", "office", "home", "cafe"}, true});
    auto config = db->autoConnectConfig();
    EXPECT_EQ(config.connectRule, AutoConnectRule::onWifi);
    // The names come back exactly as given, so neither the repeated "home" nor the order may be
    // lost.
    EXPECT_EQ(config.wifiExceptionSSIDs, (std::vector<std::string>{"home", "office", "home", "cafe"}));
    EXPECT_TRUE(config.isEthernetTrusted);

    const struct {
        AutoConnectRule rule;
        std::int64_t stored;
    } cases[] = {{AutoConnectRule::onWiFiAndEthernet, 3}, {AutoConnectRule::unknown, 5}, {AutoConnectRule::off, 0}};
    // Each pass overwrites the record of the one before. After the first update, finding "lab"
    // alone shows that the four earlier names are gone, and the flag must have gone from true to
    // false.
    for (const auto& c : cases) {
        db->updateAutoConnectConfig({c.rule, {"lab"}, false});
        ASSERT_EQ(count(AutoConnectConfigItem::className), 1u);
        AutoConnectConfigItem item(*store()->objects(AutoConnectConfigItem::className).first());
        EXPECT_EQ(item.connectRule(), c.stored);
        EXPECT_EQ(item.wifiExceptionSSIDs(), std::vector<std::string>{"lab"}) << "no old names remain";
        EXPECT_FALSE(item.isEthernetTrusted());
    }
}

TEST_F(AccountStorage, AnyStoredRuleIntegerReadsAsTheTableSaysAndIsWrittenBackAsTheRuleValue) {
    // Reading maps several integers to one rule, while writing has one integer per rule, so a
    // round trip can change what is stored: 4 reads as onWiFiAndEthernet and is written back as 3,
    // and 2 reads as unknown and is written back as 5. The negative rows show that values outside
    // the table's small range also read as unknown.
    const struct {
        std::int64_t stored;
        AutoConnectRule rule;
        std::int64_t writtenBack;
    } cases[] = {{0, AutoConnectRule::off, 0},
                 {1, AutoConnectRule::onWifi, 1},
                 {2, AutoConnectRule::unknown, 5},
                 {3, AutoConnectRule::onWiFiAndEthernet, 3},
                 {4, AutoConnectRule::onWiFiAndEthernet, 3},
                 {5, AutoConnectRule::unknown, 5},
                 {6, AutoConnectRule::unknown, 5},
                 {-1, AutoConnectRule::unknown, 5},
                 {INT64_MIN, AutoConnectRule::unknown, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        setStoredRule(c.stored);
        const auto config = db->autoConnectConfig();
        EXPECT_EQ(config.connectRule, c.rule);
        db->updateAutoConnectConfig(config);
        EXPECT_EQ(AutoConnectConfigItem(*store()->objects(AutoConnectConfigItem::className).first()).connectRule(),
                  c.writtenBack);
    }
}

TEST_F(AccountStorage, AutoConnectObserversHearOnTheMainQueueAfterTheCommitUntilInvalidated) {
    std::vector<AutoConnectConfig> seen;
    bool onMain = true;
    auto observation = db->observeAutoConnectChanges([&](const AutoConnectConfig& config) {
        // Combined with the earlier value, so a single report off the main thread keeps the flag
        // false to the end.
        onMain = onMain && DispatchQueue::isMainThread();
        seen.push_back(config);
    });
    ASSERT_TRUE(observation);
    // Gives a report queued by the registration its chance to arrive. Without this the empty check
    // would pass merely because nothing had been delivered yet.
    RunLoop::drain();
    EXPECT_TRUE(seen.empty()) << "no report before a change";

    db->updateAutoConnectConfig({AutoConnectRule::onWiFiAndEthernet, {"home"}, true});
    // The write has returned but the main queue has not run since, so nothing may have arrived
    // yet.
    EXPECT_TRUE(seen.empty()) << "reports are delivered by the main queue, not inside the write";
    ASSERT_TRUE(RunLoop::runUntil([&] { return !seen.empty(); }));
    EXPECT_TRUE(onMain);
    // The latest report is checked rather than the number of reports, so more than one report for
    // a single change is accepted.
    EXPECT_EQ(seen.back().connectRule, AutoConnectRule::onWiFiAndEthernet);
    EXPECT_EQ(seen.back().wifiExceptionSSIDs, std::vector<std::string>{"home"});

    observation->invalidate();
    const auto before = seen.size();
    db->updateAutoConnectConfig({AutoConnectRule::off, {}, false});
    // Lets a wrongly queued report arrive before the sizes are compared.
    RunLoop::drain();
    EXPECT_EQ(seen.size(), before);
}

TEST_F(AccountStorage, TrustedWiFiObserverRunsAtOnceThenOnEachChangeAndASecondRegistrationSilencesTheFirst) {
    db->updateAutoConnectConfig({AutoConnectRule::off, {"home"}, false});
    std::vector<std::vector<std::string>> first, second;
    db->observeSSIDExceptionChanges([&](const std::vector<std::string>& names) { first.push_back(names); });
    ASSERT_TRUE(RunLoop::runUntil([&] { return first.size() == 1; }));
    EXPECT_EQ(first[0], std::vector<std::string>{"home"});

    db->updateAutoConnectConfig({AutoConnectRule::off, {"home", "office"}, false});
    ASSERT_TRUE(RunLoop::runUntil([&] { return first.size() == 2; }));
    EXPECT_EQ(first[1], (std::vector<std::string>{"home", "office"}));

    db->observeSSIDExceptionChanges([&](const std::vector<std::string>& names) { second.push_back(names); });
    db->updateAutoConnectConfig({AutoConnectRule::off, {"cafe"}, false});
    // Two reports are awaited, one for the registration and one for the change to "cafe". The
    // content of just the second is checked.
    ASSERT_TRUE(RunLoop::runUntil([&] { return second.size() == 2; }));
    EXPECT_EQ(second[1], std::vector<std::string>{"cafe"});
    // A late report to the first observer would arrive here. Its count must stay at 2: "home" at
    // registration, then "home" with "office".
    RunLoop::drain();
    EXPECT_EQ(first.size(), 2u);
}

// ---------------------------------------------------------------- tokens

TEST_F(AccountStorage, TokensReadTheLastRecordAndSettingLeavesExactlyOne) {
    EXPECT_FALSE(db->userAuthData());
    EXPECT_EQ(defaultLogger->count("error", "AuthData entry is missing."), 1);

    // Two records force the read to choose, and the later one must win.
    addAuthRecord(1, "first-token", "first-renew");
    addAuthRecord(2, "second-token", "second-renew");
    auto read = db->userAuthData();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->token, "second-token");

    // Starts from two records, so a count of 1 shows that the setter clears out the old entries
    // instead of adding beside them.
    db->setUserAuthData(kPair);
    EXPECT_EQ(count(AuthData::className), 1u);
    EXPECT_EQ(db->userAuthData(), kPair);
    db->setUserAuthData(kOtherPair);
    EXPECT_EQ(db->userAuthData(), kOtherPair) << "a pair without expiry stays without";

    db->clearAuthData();
    EXPECT_EQ(count(AuthData::className), 0u);
    EXPECT_EQ(defaultLogger->count("verbose", "Auth data cleared."), 1);
    EXPECT_FALSE(db->userAuthData());
}

TEST_F(AccountStorage, AStoredPairWithAMissingOrEmptyTokenReadsAsNone) {
    const struct {
        std::optional<std::string> token, renewToken;
    } cases[] = {{"", "renew"}, {std::nullopt, "renew"}, {"token", ""}, {"token", std::nullopt}};
    for (const auto& c : cases) {
        // Removes the record of the previous pass, which used the same id 0.
        db->clearAuthData();
        addAuthRecord(0, c.token, c.renewToken);
        // The recorder still holds lines from earlier passes, so the check is for exactly one more
        // line and not for a fixed total.
        const int before = defaultLogger->count("error", "AuthData entry is invalid.");
        EXPECT_FALSE(db->userAuthData());
        EXPECT_EQ(defaultLogger->count("error", "AuthData entry is invalid."), before + 1);
    }
}

// ---------------------------------------------------------------- user

TEST_F(AccountStorage, SavingAUserReplacesTheUserAndAllItsServices) {
    EXPECT_FALSE(db->getUser());
    db->saveUser(user(1, {11, 12}));
    // The first user had services 11 and 12 and the new one has only 21, so a service count of 1
    // shows that both old ones went with their user.
    db->saveUser(user(2, {21}));
    EXPECT_EQ(count(User::className), 1u);
    EXPECT_EQ(count(UserServiceItem::className), 1u);
    EXPECT_EQ(db->getUser(), user(2, {21}));

    db->removeUser();
    EXPECT_FALSE(db->getUser());
    // Services are records of their own, so a missing user alone would not prove that they were
    // deleted.
    EXPECT_EQ(count(UserServiceItem::className), 0u);
    EXPECT_EQ(defaultLogger->count("verbose", "User removed successfully."), 1);
}

TEST_F(AccountStorage, CountryCodeIsSetOnTheStoredUserAndNothingHappensWithoutOne) {
    // The lines of both recorders are added up, so a message on either logger would be noticed.
    const auto linesBefore = logger->lines().size() + defaultLogger->lines().size();
    db->updateUserCountryCode("DE");
    EXPECT_EQ(count(User::className), 0u);
    EXPECT_EQ(logger->lines().size() + defaultLogger->lines().size(), linesBefore);

    db->saveUser(user(3, {}));
    db->updateUserCountryCode("NL");
    EXPECT_EQ(db->getUser()->countryCode, "NL");
}

TEST_F(AccountStorage, UserTokensAndConfigurationReadBackFromTheEncryptedFileAfterReopening) {
    db->saveUser(user(4, {41, 42}));
    db->setUserAuthData(kPair);
    db->updateAutoConnectConfig({AutoConnectRule::onWiFiAndEthernet, {"home", "lab"}, true});
    // The reads below must now find everything in the reopened store, including the order of
    // services and names.
    reopen();
    EXPECT_EQ(db->getUser(), user(4, {41, 42}));
    EXPECT_EQ(db->userAuthData(), kPair);
    const auto config = db->autoConnectConfig();
    EXPECT_EQ(config.connectRule, AutoConnectRule::onWiFiAndEthernet);
    EXPECT_EQ(config.wifiExceptionSSIDs, (std::vector<std::string>{"home", "lab"}));
    EXPECT_TRUE(config.isEthernetTrusted);

    db.reset();
    // Taken after the helper is released. The successful reads above show that the values were
    // written, so finding none of them in these bytes cannot be put down to data that was not
    // saved.
    const std::string bytes = zelk::platform::testing::storeBytes(storeFile());
    for (const auto& secret : {kPair.token, kPair.renewToken, std::string("svc-pass-SECRET-4")}) {
        EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " lies in the file in clear";
    }
}

// ---------------------------------------------------------------- failed writes

TEST_F(AccountStorage, AWriteThatFailsLeavesTheStoreAsItWas) {
    // Each case pairs a fault with the one call that has to run into it.
    struct Case {
        const char* name;
        std::function<void()> arm;
        std::function<void(DBHelper&)> write;
    };
    // The number says how many writes succeed first: 0 fails the first step of a transaction and 1
    // the second. Failing the second matters for calls that delete before they add, because by
    // then something has changed that must be undone. The commit fault strikes after all steps
    // have succeeded.
    const auto failFirstWrite = [] { ObjectStoreFaults::failWrite(0); };
    const auto failSecondWrite = [] { ObjectStoreFaults::failWrite(1); };
    const auto failCommit = [] { ObjectStoreFaults::failCommit(); };
    const std::vector<Case> cases = {
        {"saveUser, services deleted first", failSecondWrite, [](DBHelper& d) { d.saveUser(user(9, {91})); }},
        {"saveUser, commit", failCommit, [](DBHelper& d) { d.saveUser(user(9, {91})); }},
        {"removeUser, users deleted second", failSecondWrite, [](DBHelper& d) { d.removeUser(); }},
        {"setUserAuthData, pair added after the delete", failSecondWrite,
         [](DBHelper& d) { d.setUserAuthData(kOtherPair); }},
        {"setUserAuthData, commit", failCommit, [](DBHelper& d) { d.setUserAuthData(kOtherPair); }},
        {"clearAuthData", failFirstWrite, [](DBHelper& d) { d.clearAuthData(); }},
        {"clearAuthData, commit", failCommit, [](DBHelper& d) { d.clearAuthData(); }},
        {"updateAutoConnectConfig", failFirstWrite,
         [](DBHelper& d) {
             d.updateAutoConnectConfig({AutoConnectRule::off, {}, false});
         }},
        {"updateAutoConnectConfig, commit", failCommit,
         [](DBHelper& d) {
             d.updateAutoConnectConfig({AutoConnectRule::off, {}, false});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The known state is written again in each pass and before arming, so the setup cannot use
        // up the fault.
        db->saveUser(user(5, {51, 52}));
        db->setUserAuthData(kPair);
        db->updateAutoConnectConfig({AutoConnectRule::onWiFiAndEthernet, {"home"}, true});
        c.arm();
        c.write(*db);
        // If the fault were still armed, the call would have made fewer writes than the case
        // assumes, and the unchanged state below would prove nothing.
        EXPECT_FALSE(ObjectStoreFaults::isArmed()) << "the fault was not reached";
        EXPECT_EQ(db->getUser(), user(5, {51, 52}));
        EXPECT_EQ(count(UserServiceItem::className), 2u);
        EXPECT_EQ(db->userAuthData(), kPair);
        EXPECT_EQ(count(AuthData::className), 1u);
        const auto config = db->autoConnectConfig();
        EXPECT_EQ(config.connectRule, AutoConnectRule::onWiFiAndEthernet);
        EXPECT_EQ(config.wifiExceptionSSIDs, std::vector<std::string>{"home"});
        EXPECT_TRUE(config.isEthernetTrusted);
        // Dropped without an error line.
        for (const auto* recorder : {logger.get(), defaultLogger.get()}) {
            for (const auto& line : recorder->lines()) {
                EXPECT_NE(line.level, "error") << line.message;
            }
        }
    }
}

TEST_F(AccountStorage, AFailedDefaultRecordStillReadsAsTheDefaultConfiguration) {
    // Reading an empty store writes the default record, so this fault strikes inside the read
    // below. The caller must still get the defaults although no record was kept.
    ObjectStoreFaults::failWrite(0);
    const auto config = db->autoConnectConfig();
    EXPECT_FALSE(ObjectStoreFaults::isArmed());
    EXPECT_EQ(config.connectRule, AutoConnectRule::off);
    EXPECT_TRUE(config.wifiExceptionSSIDs.empty());
    EXPECT_EQ(count(AutoConnectConfigItem::className), 0u);
    // With the fault used up, the next read creates the record and the count goes from 0 to 1.
    db->autoConnectConfig();
    EXPECT_EQ(count(AutoConnectConfigItem::className), 1u);
}

TEST_F(AccountStorage, AFailedCountryCodeWriteIsLoggedAndChangesNothing) {
    db->saveUser(user(6, {}));
    // Stores a value first, so the failed change to "FR" has something to fall back to; without
    // it, a rollback would look the same as a country code that was not set.
    db->updateUserCountryCode("DE");
    ObjectStoreFaults::failCommit();
    db->updateUserCountryCode("FR");
    EXPECT_EQ(db->getUser()->countryCode, "DE");
    // Unlike the calls in the failure table above, this one reports its failure in the log.
    EXPECT_EQ(defaultLogger->count("error", "setUserCountryCode save countryCode error: "), 1);
}

}  // namespace
