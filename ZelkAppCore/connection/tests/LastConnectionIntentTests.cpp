#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <thread>

#include "ZelkAppCore/connection/LastConnectionIntent.h"
#include "ZelkAppCore/database/tests/ServerEntries.h"
#include "platform/defaults/UserDefaults.h"

namespace zelk::core::testing {
namespace {

using platform::DefaultsDictionary;
using platform::DefaultsValue;
using platform::UserDefaults;

class LastIntent : public ServerStoreFixture {
protected:
    void SetUp() override {
        ServerStoreFixture::SetUp();
        LastConnectionIntent::setLogger(logger);
    }
    void TearDown() override {
        LastConnectionIntent::setLogger(nullptr);
        ServerStoreFixture::TearDown();
    }

    /// A new store on the file the standard one wrote: what the next start finds.
    std::shared_ptr<UserDefaults> afresh() { return std::make_shared<UserDefaults>("tests", root.path() / "config"); }
    void store(std::optional<DefaultsValue> value) { UserDefaults::standard()->set(std::move(value), key_); }
    nlohmann::json storedJSON() {
        const auto data = afresh()->data(key_);
        EXPECT_TRUE(data);
        return data ? nlohmann::json::parse(data->begin(), data->end()) : nlohmann::json();
    }
    int errors() { return logger->count("error", ""); }

    const std::string key_ = LastConnectionIntent::userDefaultsKey;
};

TEST_F(LastIntent, SavedFieldsAreTheJSONKeysAndAbsentOnesAreLeftOut) {
    LastConnectionIntent presetIntent;
    presetIntent.domain = "fr947.example.test";
    presetIntent.name = "France #947";
    presetIntent.serverId = 947;
    presetIntent.connectionTargetPrimaryKey = "country:FR:-:-:-";
    presetIntent.countryCode = "FR";
    presetIntent.presetUUID = UUID::fromString("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
    presetIntent.vpnProtocol = "openvpn_udp";
    presetIntent.isSentrelUsed = false;
    presetIntent.trigger = ConnectTrigger::afterSnooze;
    presetIntent.serverPickerStats = ServerPickerStats{ServerPickerStrategy::recommended, 12, 0.5};
    LastConnectionIntent::saveToUserDefaults(presetIntent);
    EXPECT_EQ(storedJSON(), nlohmann::json::parse(R"({"domain": "fr947.example.test", "name": "France #947",
        "serverId": 947, "connectionTargetPrimaryKey": "country:FR:-:-:-", "countryCode": "FR",
        "presetUUID": "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", "vpnProtocol": "openvpn_udp",
        "isSentrelUsed": false, "trigger": "afterSnooze",
        "serverPickerStats": {"usedStrategy": "recommended", "serverCountFromAPI": 12, "apiResponseDuration": 0.5}})"));
    const auto loaded = LastConnectionIntent::load(*afresh());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->presetUUID, presetIntent.presetUUID);
    EXPECT_EQ(loaded->trigger, ConnectTrigger::afterSnooze);
    EXPECT_EQ(loaded->serverPickerStats, presetIntent.serverPickerStats);
    EXPECT_EQ(loaded->serverId, 947);

    LastConnectionIntent direct;
    direct.domain = "fr947.example.test";
    direct.name = "France #947";
    direct.connectionTargetPrimaryKey = "server:-:-:-:947";
    direct.serverPickerStats = ServerPickerStats{ServerPickerStrategy::direct, std::nullopt, std::nullopt};
    LastConnectionIntent::saveToUserDefaults(direct);
    EXPECT_EQ(storedJSON(), nlohmann::json::parse(R"({"domain": "fr947.example.test", "name": "France #947",
        "connectionTargetPrimaryKey": "server:-:-:-:947", "serverPickerStats": {"usedStrategy": "direct"}})"));

    LastConnectionIntent::saveToUserDefaults(std::nullopt);
    EXPECT_FALSE(afresh()->object(key_));
    EXPECT_FALSE(LastConnectionIntent::load(*afresh()));
    EXPECT_EQ(errors(), 0);
}

TEST_F(LastIntent, OlderDictionaryIsReadWithBothTexts) {
    store(DefaultsDictionary{{LastConnectionIntent::legacyNameKey, "France #947"},
                             {LastConnectionIntent::legacyDomainKey, "fr947.example.test"}});
    const auto loaded = LastConnectionIntent::load(*afresh());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->name, "France #947");
    EXPECT_EQ(loaded->domain, "fr947.example.test");
    EXPECT_FALSE(loaded->serverId || loaded->connectionTargetPrimaryKey || loaded->presetUUID || loaded->trigger);
    EXPECT_FALSE(loaded->connectionTarget(*db));

    const DefaultsDictionary incomplete[] = {
        {{LastConnectionIntent::legacyNameKey, "France #947"}},
        {{LastConnectionIntent::legacyNameKey, "France #947"}, {LastConnectionIntent::legacyDomainKey, 7}},
    };
    for (const auto& dictionary : incomplete) {
        store(dictionary);
        EXPECT_FALSE(LastConnectionIntent::load(*afresh()));
    }
    EXPECT_EQ(errors(), 0);
}

TEST_F(LastIntent, BadStoredValuesGiveNoIntent) {
    const auto data = [](const std::string& text) {
        return DefaultsValue(platform::DefaultsData(text.begin(), text.end()));
    };
    const std::pair<DefaultsValue, int> cases[] = {
        {DefaultsValue("{\"domain\": \"d\", \"name\": \"n\"}"), 1},  // a text, not data
        {DefaultsValue(std::int64_t{5}), 1},
        {DefaultsValue(platform::DefaultsList{"d", "n"}), 1},
        {data("{\"domain\": \"d\"}"), 1},
        {data("{\"domain\": \"d\", \"name\": 5}"), 1},
        {data("{\"domain\": \"d\", \"name\": \"n\", \"serverId\": \"947\"}"), 1},
        {data("{\"domain\": \"d\", \"name\": \"n\", \"serverId\": 99999999999999999999}"), 1},
        {data("{\"domain\": \"d\", \"name\": \"n\", \"trigger\": \"User\"}"), 1},
        {data("{\"domain\": \"d\", \"name\": \"n\", \"presetUUID\": \"0a1b\"}"), 1},
        {data("{\"domain\": \"d\", \"name\": \"n\", \"serverPickerStats\": {\"usedStrategy\": \"best\"}}"), 1},
        {data("{\"domain\": \"d\", \"name\": \"n\", \"serverPickerStats\": {}}"), 1},
        {data("not json"), 1},
        {data(""), 1},
        {data("null"), 0},
    };
    for (const auto& [value, errorLines] : cases) {
        store(value);
        const int before = errors();
        EXPECT_FALSE(LastConnectionIntent::load(*afresh()));
        EXPECT_EQ(errors() - before, errorLines);
    }
    store(data("{\"domain\": \"d\", \"name\": \"n\", \"unknown\": [1], \"serverId\": null}"));
    const auto tolerant = LastConnectionIntent::load(*afresh());
    ASSERT_TRUE(tolerant);
    EXPECT_FALSE(tolerant->serverId);
}

TEST_F(LastIntent, TargetComesFromTheKey) {
    db->replaceLocations(decodables({{.id = 3}}));
    db->replaceServers(decodables({{.id = 3}}));
    LastConnectionIntent intent;
    intent.connectionTargetPrimaryKey = "server:-:-:-:3";
    EXPECT_EQ(intent.connectionTarget(*db)->targetCase(), ConnectionTarget::Case::server);
    intent.connectionTargetPrimaryKey = "server:-:-:-:4";
    EXPECT_EQ(intent.connectionTarget(*db)->targetCase(), ConnectionTarget::Case::quick);
}

TEST_F(LastIntent, CurrentLoadsOnceWhicheverThreadComesFirst) {
    LastConnectionIntent intent;
    intent.domain = "d";
    intent.name = "first";
    LastConnectionIntent::saveToUserDefaults(intent);

    std::optional<LastConnectionIntent> seen[2];
    std::thread other([&] { seen[0] = LastConnectionIntent::current(); });
    seen[1] = LastConnectionIntent::current();
    other.join();
    for (const auto& value : seen) {
        ASSERT_TRUE(value);
        EXPECT_EQ(value->name, "first");
    }

    // Later writes stay in memory until saved.
    intent.name = "second";
    LastConnectionIntent::setCurrent(intent);
    EXPECT_EQ(LastConnectionIntent::current()->name, "second");
    EXPECT_EQ(LastConnectionIntent::load(*afresh())->name, "first");
    LastConnectionIntent::saveToUserDefaults(LastConnectionIntent::current());
    EXPECT_EQ(LastConnectionIntent::load(*afresh())->name, "second");
}

}  // namespace
}  // namespace zelk::core::testing
