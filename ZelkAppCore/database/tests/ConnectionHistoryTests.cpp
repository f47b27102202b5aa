/*
 * Tests the lists of recent and favourite connections and how they come through a replacement of
 * the server list. One fixture loads a small fixed catalogue and covers recording, removal,
 * ordering and protocol filtering under a virtual clock, which makes timestamps predictable. The
 * other replaces generated server lists in a single transaction and checks that stored intents are
 * linked to the new server records. Intents are compared by primary key, since recents and
 * favourites share one record per target. Both fixtures inject write faults and expect the earlier
 * state to remain.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ZelkAppCore/connection/ConnectionIntent.h"
#include "ZelkAppCore/database/StoreWrite.h"
#include "ZelkAppCore/database/tests/ServerEntries.h"
#include "ZelkAppCore/database/tests/StoreFixture.h"
#include "platform/dispatch/Clock.h"
#include "tests/fixtures/ServerListGenerator.h"

namespace zelk::core::testing {
namespace {

using platform::ObjectStoreFaults;
using xpc::VPNProtocol;
using namespace std::chrono_literals;

const VPNProtocol udp = VPNProtocol::ovpn(VPNProtocol::CommunicationProtocol::udp);

/// Server 1 (Frankfurt, standard), 2 (Berlin, double VPN only), 3 (Rome, P2P, OpenVPN only), 4 (Zürich, standard).
std::vector<Entry> catalogue() {
    // Rome sets no technologies and so takes the default of Entry; the cases that expect no Tessel
    // server there depend on it. Frankfurt and Berlin likewise take the default country, which the
    // tests look up as "de".
    const std::vector<std::string> both{"openvpn_udp", "wireguard_udp"};
    return {{.id = 1,
             .cityName = "Frankfurt",
             .cityID = 10,
             .groups = {{11, "Standard VPN servers"}},
             .technologies = both},
            {.id = 2, .cityName = "Berlin", .cityID = 11, .groups = {{1, "Double VPN"}}, .technologies = both},
            {.id = 3,
             .countryName = "Italy",
             .code = "IT",
             .countryID = 2,
             .cityName = "Rome",
             .cityID = 12,
             .groups = {{15, "P2P"}}},
            {.id = 4,
             .countryName = "Switzerland",
             .code = "CH",
             .countryID = 3,
             .cityName = "Zurich",
             .cityID = 13,
             .groups = {{11, "Standard VPN servers"}},
             .technologies = both}};
}

// Loads the catalogue before each test. The intent builders look their targets up in `db`, so they
// work only after SetUp, and an id or code that is not stored makes value() throw.
class ConnectionHistory : public ServerStoreFixture {
protected:
    void SetUp() override {
        ServerStoreFixture::SetUp();
        const auto list = decodables(catalogue());
        db->replaceLocations(list);
        db->replaceServers(list);
    }

    ConnectionIntent server(std::int64_t id) {
        return ConnectionIntent(ConnectionTarget::server(db->findServer(id).value()));
    }
    // Callers pass the code in lower case, such as "ch", although the catalogue spells it "CH".
    ConnectionIntent country(const std::string& code) {
        return ConnectionIntent(ConnectionTarget::country(db->country(code).value()));
    }
    // Returns the first city of that name and throws for an unknown one, so a misspelt name ends
    // the test instead of yielding an empty city.
    City cityNamed(const std::string& name) {
        for (const auto& city : db->cities()) {
            if (city.name == name) return city;
        }
        throw std::runtime_error("no city " + name);
    }
    ConnectionIntent city(const std::string& name) { return ConnectionIntent(ConnectionTarget::city(cityNamed(name))); }
    ConnectionIntent category(std::int64_t id) {
        return ConnectionIntent(ConnectionTarget::category(db->category(id).value()));
    }
    ConnectionIntent categoryServer(std::int64_t categoryID, std::int64_t serverID) {
        return ConnectionIntent(
            ConnectionTarget::categoryServer(db->category(categoryID).value(), db->findServer(serverID).value()));
    }

    static std::vector<std::string> keys(const std::vector<ConnectionIntent>& intents) {
        std::vector<std::string> result;
        for (const auto& intent : intents) result.push_back(intent.target().primaryKey());
        return result;
    }
    static std::string keyOf(const ConnectionIntent& intent) { return intent.target().primaryKey(); }

    // Intent timestamps hold whole seconds, so the virtual time is rounded down before the two are
    // compared.
    std::int64_t now() const {
        return std::chrono::floor<std::chrono::seconds>(clock->date().time_since_epoch()).count();
    }

    /// Records the intent as recent and answers what the completion reported.
    bool record(const ConnectionIntent& intent) {
        // The optional tells a completion that reported false from one that was not called. The
        // completion has to run before add returns, because the value is read straight afterwards.
        std::optional<bool> reported;
        DBHelper::ConnectionHistory(db->realmHelper()).add(intent, [&](bool written) { reported = written; });
        EXPECT_TRUE(reported.has_value());
        return reported.value_or(false);
    }

    platform::ScopedVirtualClock clock;
};

TEST_F(ConnectionHistory, RecordingAgainCountsAndRestampsOneEntry) {
    EXPECT_TRUE(db->getRecentHistory(udp, 5).empty());
    EXPECT_TRUE(record(country("de")));
    // A step of 1.5 seconds crosses a second boundary whatever fraction the clock stands at, so a
    // timestamp left at its first value would differ from now().
    clock->advance(1500ms);
    EXPECT_TRUE(record(country("de")));
    const auto recents = db->getRecentHistory(udp, 5);
    ASSERT_EQ(recents.size(), 1u);
    EXPECT_EQ(recents[0].connectionCount(), 2);
    EXPECT_EQ(recents[0].timestamp(), now());
    EXPECT_EQ(recents[0].target().targetCase(), ConnectionTarget::Case::country);
    EXPECT_EQ(recents[0].target().countryPayload()->code, "de");
    // The key has five parts joined by colons, with the kind of target first. A country fills only
    // the second, as here, and a server only the last, as in server:-:-:-:1. One creation and one
    // reuse in the log show that the second recording found the first record.
    EXPECT_EQ(defaultLogger->count("debug", "Creating new recent history item, with type: country:de:-:-:-"), 1);
    EXPECT_EQ(defaultLogger->count("debug", "Found existing recent history item, with type: country:de:-:-:-"), 1);
}

TEST_F(ConnectionHistory, RecentsAndFavouritesShareOneRecordPerTarget) {
    record(server(1));
    clock->advance(10s);
    record(country("ch"));
    clock->advance(10s);
    EXPECT_EQ(keys(db->getRecentHistory(udp, 5)), (std::vector<std::string>{keyOf(country("ch")), keyOf(server(1))}));

    // The favourite's time moves the recent to the top; only the recents count.
    db->favoriteAdd(server(1));
    auto recents = db->getRecentHistory(udp, 5);
    EXPECT_EQ(keys(recents), (std::vector<std::string>{keyOf(server(1)), keyOf(country("ch"))}));
    EXPECT_EQ(recents[0].timestamp(), now());
    EXPECT_EQ(recents[0].connectionCount(), 1);
    // Adding the same favourite again must not duplicate it: the two records are server 1 and
    // country "ch", and the favourites still hold one entry.
    db->favoriteAdd(server(1));
    EXPECT_EQ(count(ConnectionIntentItem::className), 2u);
    EXPECT_EQ(db->getUserFavourites(udp).size(), 1u);

    // Removing the recent leaves the favourite and the record.
    std::optional<bool> removed;
    // This takes the intent out of the recents only, since the favourites still refer to the same
    // record.
    db->remove(server(1), [&](bool done) { removed = done; });
    EXPECT_EQ(removed, true);
    EXPECT_EQ(keys(db->getRecentHistory(udp, 5)), std::vector<std::string>{keyOf(country("ch"))});
    EXPECT_TRUE(db->isFavorite(server(1)));
    EXPECT_EQ(keys(db->getUserFavourites(udp)), std::vector<std::string>{keyOf(server(1))});
    EXPECT_EQ(count(ConnectionIntentItem::className), 2u);

    db->favoriteRemove(server(1));
    EXPECT_FALSE(db->isFavorite(server(1)));
    // Server 1 is now in neither list, yet its record stays: leaving a list does not delete the
    // intent.
    EXPECT_EQ(count(ConnectionIntentItem::className), 2u);
}

// Recents are removed through db->remove and favourites through realmHelper()->remove. Both are
// tried before anything is stored and again when the lists hold only server 4. Collecting the
// reports in a vector also checks that each of the four calls reports exactly once.
TEST_F(ConnectionHistory, RemovingWhatNoListHoldsReportsFalse) {
    std::vector<bool> reports;
    const auto collect = [&](bool done) { reports.push_back(done); };
    db->remove(server(1), collect);  // no recents record yet
    db->realmHelper()->remove(server(1), collect);
    record(server(4));
    db->favoriteAdd(server(4));
    db->remove(server(1), collect);
    db->realmHelper()->remove(server(1), collect);
    EXPECT_EQ(reports, (std::vector<bool>{false, false, false, false}));
    EXPECT_EQ(keys(db->getRecentHistory(udp, 5)), std::vector<std::string>{keyOf(server(4))});
    EXPECT_TRUE(db->isFavorite(server(4)));
}

TEST_F(ConnectionHistory, ListingIsNewestFirstStableAndCapped) {
    const std::vector<ConnectionIntent> targets{server(1),     server(4),         country("de"),
                                                country("ch"), city("Frankfurt"), category(11)};
    // The one-second steps give each record a timestamp of its own, so the expected order is
    // simply the reverse of recording.
    for (const auto& target : targets) {
        record(target);
        clock->advance(1s);
    }
    auto expected = keys(targets);
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(keys(db->getRecentHistory(udp, 6)), expected);
    // The list is newest first, so its last key is server 1, the oldest, and that is the one a
    // limit of 5 cuts off.
    expected.pop_back();
    EXPECT_EQ(keys(db->getRecentHistory(udp, 5)), expected);
    EXPECT_TRUE(db->getRecentHistory(udp, 0).empty());
    // A negative limit gives an empty list, as zero does, and does not mean unlimited.
    EXPECT_TRUE(db->getRecentHistory(udp, -1).empty());
    EXPECT_EQ(db->getRecentHistory(udp, 100).size(), 6u);

    // Within one second: the order of first appending, whatever the order of recording.
    record(city("Zurich"));
    // Both recordings have to fall in the same second, which the timestamp comparison below
    // confirms. Server 1 has been in the recents since the loop above and Zurich only since the
    // previous call, so the tie puts server 1 first.
    clock->advance(100ms);
    record(server(1));
    const auto newest = db->getRecentHistory(udp, 2);
    ASSERT_EQ(newest.size(), 2u);
    EXPECT_EQ(newest[0].timestamp(), newest[1].timestamp());
    EXPECT_EQ(keys(newest), (std::vector<std::string>{keyOf(server(1)), keyOf(city("Zurich"))}));
}

TEST_F(ConnectionHistory, OnlyTargetsTheProtocolReachesAreListed) {
    // Each row states whether the target is listed for VPNProtocol::wireguard and for OpenVPN over
    // UDP. The twelve rows give 6 and 11 listed targets; quick is the one missing from both.
    // Category 1 is not listed for Tessel even though its only server, Berlin, offers
    // wireguard_udp, so the technologies alone do not decide.
    const struct {
        ConnectionIntent intent;
        bool withTessel;
        bool withOpenVPN;
    } cases[] = {
        {server(1), true, true},
        {server(2), false, true},  // its only category is double VPN
        {server(3), true, true},   // P2P: the server test looks at categories, not technologies
        {category(1), false, true},
        {category(15), true, true},
        {categoryServer(11, 1), true, true},
        {categoryServer(1, 2), false, true},
        {city("Frankfurt"), true, true},
        {city("Rome"), false, true},  // no server there offers Tessel
        {country("it"), false, true},
        {country("ch"), true, true},
        {ConnectionIntent(ConnectionTarget::quick()), false, false},
    };
    for (const auto& c : cases) {
        db->favoriteAdd(c.intent);
        record(c.intent);
    }
    // The keys are collected in table order, which is also the order of adding, and the favourites
    // must come back in that order. For the recents only the number is compared.
    std::vector<std::string> tessel, openVPN;
    for (const auto& c : cases) {
        if (c.withTessel) tessel.push_back(keyOf(c.intent));
        if (c.withOpenVPN) openVPN.push_back(keyOf(c.intent));
    }
    EXPECT_EQ(keys(db->getUserFavourites(VPNProtocol::wireguard)), tessel);
    EXPECT_EQ(keys(db->getUserFavourites(udp)), openVPN);
    EXPECT_EQ(db->getRecentHistory(VPNProtocol::wireguard, 100).size(), tessel.size());
    EXPECT_EQ(db->getRecentHistory(udp, 100).size(), openVPN.size());
    // The protocol filter acts when listing, not when storing: quick appears in no list but is
    // still a favourite.
    EXPECT_TRUE(db->isFavorite(ConnectionIntent(ConnectionTarget::quick())));
}

TEST_F(ConnectionHistory, AFailedWriteIsReportedAndChangesNothing) {
    record(server(1));
    db->favoriteAdd(server(1));
    const auto before = db->getRecentHistory(udp, 5);
    // Time moves on so that a failed recording which still restamped the entry would show in the
    // timestamps compared at the end.
    clock->advance(5s);
    // The favourite add uses server 4, which has no record yet. Anything left behind by its failed
    // write would raise the final record count from 1 to 2.
    const struct {
        const char* name;
        std::function<void(std::function<void(bool)>)> run;
        const char* logged;
    } cases[] = {
        {"recent add", [&](auto done) { DBHelper::ConnectionHistory(db->realmHelper()).add(server(1), done); },
         "Failed to add recent ConnectionIntent.\nPrimary key: server:-:-:-:1. "},
        {"recent remove", [&](auto done) { db->remove(server(1), done); }, "Failed to remove recent. Primary key: "},
        {"favourite add", [&](auto done) { db->realmHelper()->add(server(4), done); },
         "Failed to add favorite ConnectionItem. Primary key: server:-:-:-:4. "},
        {"favourite remove", [&](auto done) { db->realmHelper()->remove(server(1), done); },
         "Failed to remove favorite ConnectionItem. Primary key: "},
    };
    for (const auto& c : cases) {
        // Zero changes are let through, so the first change of the operation fails. The fault has
        // to be armed anew for each case because firing disarms it.
        ObjectStoreFaults::failWrite(0);
        std::optional<bool> reported;
        c.run([&](bool written) { reported = written; });
        EXPECT_FALSE(ObjectStoreFaults::isArmed()) << c.name;
        EXPECT_EQ(reported, false) << c.name;
        EXPECT_EQ(defaultLogger->count("error", c.logged), 1) << c.name;
    }
    const auto after = db->getRecentHistory(udp, 5);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].timestamp(), before[0].timestamp());
    EXPECT_EQ(after[0].connectionCount(), 1);
    EXPECT_EQ(keys(db->getUserFavourites(udp)), std::vector<std::string>{keyOf(server(1))});
    EXPECT_EQ(count(ConnectionIntentItem::className), 1u);
}

// ---------------------------------------------------------------- the server-list replacement

class Relinking : public ServerStoreFixture {
protected:
    // The tests rely on a shorter list lacking the higher ids of a longer one: 35 and 36 are in
    // generated(40) but not in generated(30).
    static std::vector<ServerDecodable> generated(std::size_t count) {
        return JSONCodable::decodeString<std::vector<ServerDecodable>>(zelk::testing::serverListJSON(count), false);
    }
    /// Locations and servers in one transaction, as the server manager replaces them.
    std::optional<std::string> replace(const std::vector<ServerDecodable>& list, bool rollBack = false) {
        // The result is empty on success and holds an error text on failure, which is why callers
        // assert that it is false after a replacement that should work.
        auto helper = db->realmHelper();
        return writeIn(store(), [&] {
            helper->replaceLocationsInTransaction(list);
            helper->replaceServersInTransaction(list);
            // The exception makes writeIn undo both replacements, so a caller can repeat the same
            // replacement from the same state.
            if (rollBack) throw std::runtime_error("rolled back");
        });
    }
    ConnectionIntent server(std::int64_t id) {
        return ConnectionIntent(ConnectionTarget::server(db->findServer(id).value()));
    }
    // Reads the link from the stored record and not from a listing. An unlinked record gives an
    // empty result, while a missing record throws, so the two cannot be confused.
    std::optional<ServerItem> linkedServer(const ConnectionIntent& intent) {
        auto object = store()->object(ConnectionIntentItem::className, platform::Value(intent.target().primaryKey()));
        if (!object) throw std::runtime_error("no record");
        return ConnectionIntentItem(*object).server();
    }
    // The server must be in the current list, since the lookup is dereferenced directly.
    bool flagged(std::int64_t id) { return db->realmHelper()->findServer(id)->favourite(); }
    static std::vector<std::string> keys(const std::vector<ConnectionIntent>& intents) {
        std::vector<std::string> result;
        for (const auto& intent : intents) result.push_back(intent.target().primaryKey());
        return result;
    }

    /// Stores an intent record under a key of the wrong shape, linked to server 1, in the recents.
    void storeMalformedKey(const std::string& primaryKey) {
        // The recents object must already exist, so an intent has to be recorded before this is
        // called, as db->update does below. The link to server 1 is set on purpose: if it is gone
        // later, the relinking removed it.
        ASSERT_FALSE(writeIn(store(), [&] {
            ConnectionIntentItem item;
            item.setPrimaryKey(primaryKey);
            item.setServer(db->realmHelper()->findServer(std::int64_t{1}));
            RecentConnections(*store()->objects(RecentConnections::className).first()).appendConnection(item);
        }));
    }

    const VPNProtocol udp = VPNProtocol::ovpn(VPNProtocol::CommunicationProtocol::udp);
};

TEST_F(Relinking, AReplacementRelinksIntentsAndMarksFavouriteServers) {
    ASSERT_FALSE(replace(generated(40)));
    const auto staying = server(5);
    const auto leaving = server(35);
    // This intent names both a category and a server, so it still has a usable part when server 36
    // leaves.
    const auto leavingWithCategory =
        ConnectionIntent(ConnectionTarget::categoryServer(db->category(11).value(), db->findServer(36).value()));
    db->favoriteAdd(staying);
    db->favoriteAdd(leaving);
    db->favoriteAdd(leavingWithCategory);
    db->update(leaving);
    storeMalformedKey("server:1");
    EXPECT_FALSE(flagged(5)) << "adding a favourite does not flag the server";

    // The shorter list drops servers 35 and 36 and keeps 5 and 1.
    ASSERT_FALSE(replace(generated(30)));
    EXPECT_TRUE(flagged(5));
    ASSERT_TRUE(linkedServer(staying));
    EXPECT_EQ(linkedServer(staying)->id(), 5);
    // An equal id is not enough: the link must point to the very record that a lookup finds after
    // the replacement.
    EXPECT_TRUE(linkedServer(staying)->object() == db->realmHelper()->findServer(std::int64_t{5})->object());
    // Server 4 is in the new list but is no favourite, so the flag is not simply set on all
    // servers.
    EXPECT_FALSE(flagged(4));

    // The departed server's target is gone from the listings but still a favourite.
    EXPECT_FALSE(linkedServer(leaving));
    EXPECT_TRUE(db->isFavorite(leaving));
    const auto favourites = db->getUserFavourites(udp);
    // Three favourites are stored but two are listed: server 5, and the intent for server 36,
    // which now shows as its category alone. Server 35 has nothing to fall back on.
    ASSERT_EQ(favourites.size(), 2u);
    EXPECT_EQ(favourites[0].target().primaryKey(), staying.target().primaryKey());
    EXPECT_EQ(favourites[1].target().targetCase(), ConnectionTarget::Case::category);
    EXPECT_EQ(favourites[1].target().categoryPayload()->id, 11);
    EXPECT_TRUE(db->getRecentHistory(udp, 5).empty());

    // A key without five parts relinks to nothing and is never listed.
    auto malformed = store()->object(ConnectionIntentItem::className, platform::Value(std::string("server:1")));
    ASSERT_TRUE(malformed);
    // Server 1 is still in the list, so the link was lost because of the key and not because the
    // server left.
    EXPECT_FALSE(ConnectionIntentItem(*malformed).server());
    EXPECT_TRUE(logged("Could not decode primaryKey: server:1."));

    // A server that comes back is linked and flagged again.
    ASSERT_FALSE(replace(generated(40)));
    ASSERT_TRUE(linkedServer(leaving));
    EXPECT_TRUE(flagged(35));
    EXPECT_TRUE(flagged(36));
    // The record kept its key while it was unlinked, so the recent returns without being recorded
    // again.
    EXPECT_EQ(keys(db->getRecentHistory(udp, 5)), std::vector<std::string>{leaving.target().primaryKey()});
}

TEST_F(Relinking, AFaultWhileRelinkingLeavesThePreviousListWhole) {
    ASSERT_FALSE(replace(generated(40)));
    const auto staying = server(5);
    const auto leaving = server(35);
    db->favoriteAdd(staying);
    db->favoriteAdd(leaving);
    db->update(leaving);
    // Adding a favourite does not flag its server, but a replacement does. This repeat of the same
    // list sets the flags that the end of the test expects to survive the fault.
    ASSERT_FALSE(replace(generated(40)));
    ASSERT_TRUE(flagged(35));
    const auto next = generated(30);

    // Find a fault point inside the relinking: count the changes of the whole replacement
    // (rolled back each time), then step back from its end until the relinking fails.
    const auto faultFires = [&](unsigned skip) {
        // Lets `skip` changes pass and fails the next one, so the fault fires only if the
        // replacement makes more than `skip` changes.
        ObjectStoreFaults::failWrite(skip);
        // Rolling back even when no fault fires gives every probe the same starting state and thus
        // the same number of changes.
        replace(next, true);
        const bool fired = !ObjectStoreFaults::isArmed();
        // A fault that did not fire would otherwise hit a later write.
        ObjectStoreFaults::reset();
        return fired;
    };
    unsigned low = 0, high = 1u << 20;  // the replacement makes fewer changes than `high`
    // The search below needs an upper bound at which the fault does not fire.
    ASSERT_FALSE(faultFires(high));
    // Finds the smallest skip at which the fault no longer fires, which is the number of changes.
    // With 3 changes, skips 0, 1 and 2 fire and 3 does not, so `low` ends at 3.
    while (low < high) {
        const unsigned middle = (low + high) / 2;
        faultFires(middle) ? low = middle + 1 : high = middle;
    }
    std::optional<unsigned> inRelinking;
    // Tries the last 20 changes from the end: with low = 500, skips 499 down to 480. The test
    // `back <= low` keeps the unsigned subtraction from wrapping when there are fewer changes.
    for (unsigned back = 1; back <= 20 && back <= low && !inRelinking; ++back) {
        const unsigned skip = low - back;
        const int before = defaultLogger->count("error", "Failed to relink recents error: ");
        ASSERT_TRUE(faultFires(skip));
        // Only the log text shows that the fault struck during relinking. Earlier probes may have
        // logged it too, so the count is compared with the one taken just before.
        if (defaultLogger->count("error", "Failed to relink recents error: ") > before) inRelinking = skip;
    }
    ASSERT_TRUE(inRelinking) << "no change of the relinking found near the end of the replacement";

    // This run does not ask for a rollback, so the fault alone must make the transaction fail and
    // undo the servers already replaced.
    ObjectStoreFaults::failWrite(*inRelinking);
    EXPECT_TRUE(replace(next));
    EXPECT_FALSE(ObjectStoreFaults::isArmed());

    // The count is that of the old list, not the 30 of the new one.
    EXPECT_EQ(count(ServerItem::className), 40u);
    EXPECT_TRUE(flagged(5));
    EXPECT_TRUE(flagged(35));
    ASSERT_TRUE(linkedServer(leaving));
    EXPECT_EQ(linkedServer(leaving)->id(), 35);
    EXPECT_EQ(linkedServer(staying)->id(), 5);
    EXPECT_EQ(keys(db->getRecentHistory(udp, 5)), std::vector<std::string>{leaving.target().primaryKey()});
    EXPECT_EQ(db->getUserFavourites(udp).size(), 2u);
}

}  // namespace
}  // namespace zelk::core::testing
