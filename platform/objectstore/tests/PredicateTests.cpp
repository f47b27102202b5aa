/*
 * Checks the predicate language of the object store at two levels. The first test needs no store:
 * it parses format strings, compares their printed form with a canonical text and expects
 * malformed input to throw. The fixture tests run predicates against rows in a database built anew
 * for each test, so one test's writes cannot reach another. They go through a helper that returns
 * the names of matching items, which makes the name list the reference for the expected results.
 */
#include <gtest/gtest.h>

#include "platform/objectstore/ObjectStore.h"
#include "platform/objectstore/tests/TestSupport.h"

using namespace zelk::platform;
using namespace zelk::platform::testing;

namespace {

// The function-local static is built on first use and then shared, so each store opened by the
// fixture gets the same schema object.
std::shared_ptr<const Schema> schema() {
    static auto s = std::make_shared<const Schema>(std::vector<ObjectSchema>{
        {"Place", std::nullopt, {Property::real("lat")}},
        {"Tag", "id", {Property::integer("id"), Property::string("name")}},
        {"Item",
         "id",
         {Property::integer("id"), Property::string("name"), Property::string("note").makeOptional(),
          Property::date("expiresAt").makeOptional(), Property::boolean("isRead"), Property::link("place", "Place"),
          Property::list("tags", "Tag"), Property::primitiveList("codes", PropertyType::string)}},
    });
    return s;
}

// Member order matters: members are destroyed in reverse, so the store pointer is released before
// the directory that holds its database file.
class PredicateQueries : public ::testing::Test {
protected:
    void SetUp() override {
        store = ObjectStore::open(storeConfiguration(dir / "items.db", schema(), hexKey('7')));
        store->write([&] {
            // The id equals the index in itemNames, and only even indexes get a note. With nine
            // names, ids 0, 2, 4, 6 and 8 have one and the other four stay unset; the counts of 5
            // and 4 further down depend on this.
            for (std::size_t i = 0; i < itemNames.size(); ++i) {
                Object item("Item", {{"id", static_cast<std::int64_t>(i)}, {"name", itemNames[i]}});
                if (i % 2 == 0) item.set("note", std::string("even"));
                store->add(item);
            }
        });
    }

    // Rows come back in the store's own order, with no sort applied, and callers compare whole
    // vectors. A case expecting several names therefore checks their order too.
    std::vector<std::string> matching(const std::string& format, std::vector<Value> arguments) {
        std::vector<std::string> found;
        for (const auto& o : store->objects("Item").filter(format, std::move(arguments)).objects()) {
            found.push_back(o.get<std::string>("name"));
        }
        return found;
    }

    TempDir dir;
    ObjectStore::Ptr store;
    const std::vector<std::string> itemNames{
        "Zürich #12", "100% fast", "a_b server", "O'Brien", "say \"hi\"", "back\\slash", "plain", "ÉCOLE", "Σίσυφος",
    };
};

}  // namespace

TEST(Predicate, ParsesAndPrintsBack) {
    // The printed form is normalised: && becomes AND, = becomes ==, NO becomes false, single
    // quotes become double, and a leading SELF. is dropped. Parentheses stay around an OR inside
    // an AND, where they carry meaning, but go from a NOT over one comparison. An OR of nothing is
    // false.
    const std::vector<std::pair<Predicate, std::string>> cases{
        {Predicate::format("name CONTAINS[c] %@", {std::string("de")}), R"(name CONTAINS[c] "de")"},
        {Predicate::format("ANY categories.name CONTAINS[c] %@ ", {std::string("p2p")}),
         R"(ANY categories.name CONTAINS[c] "p2p")"},
        {Predicate::format("isClosed == false && isRead == NO && expiresAt >= %@", {std::int64_t{5}}),
         "isClosed == false AND isRead == false AND expiresAt >= 5"},
        {Predicate::format("icon = nil AND (url BEGINSWITH 'https://' OR url BEGINSWITH \"http://\")"),
         R"(icon == nil AND (url BEGINSWITH "https://" OR url BEGINSWITH "http://"))"},
        {Predicate::format("SELF.name contains[c] %@", {std::string("a\"b\\c")}), R"(name CONTAINS[c] "a\"b\\c")"},
        {Predicate::format("NOT (subscriptionId = %d)", {std::int64_t{-3}}), "NOT subscriptionId == -3"},
        {Predicate::orPredicate({}), "FALSEPREDICATE"},
        {Predicate::andPredicate({Predicate::format("a == 1"),
                                  Predicate::orPredicate({Predicate::format("b == 2"), Predicate::format("c == 3")})}),
         "a == 1 AND (b == 2 OR c == 3)"},
    };
    for (const auto& [predicate, text] : cases) EXPECT_EQ(predicate.predicateFormat(), text);

    // In turn: no right operand, an unsupported operator, an unclosed parenthesis, an unclosed
    // quote, an unsupported option, no left operand, and a placeholder without an argument.
    for (const char* bad :
         {"name CONTAINS", "name LIKE 'x'", "(a == 1", "a == 'open", "a ==[d] 1", "== 1", "a == %@"}) {
        EXPECT_THROW(Predicate::format(bad), ObjectStoreError) << bad;
    }
    // A surplus argument is an error as well, so placeholders and arguments must match in number.
    EXPECT_THROW(Predicate::format("a == 1", {std::int64_t{1}}), ObjectStoreError);
}

TEST_F(PredicateQueries, SearchTextMatchesLiterallyAndIgnoresCaseBeyondAscii) {
    // SQL wildcards and quotes must count as plain text. If _ were a wildcard it would match more
    // than "a_b server", and a%b would find that same row instead of nothing.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"zürich", {"Zürich #12"}},
        {"ZÜRICH", {"Zürich #12"}},
        {"école", {"ÉCOLE"}},
        {"ΣΊΣΥΦΟΣ", {"Σίσυφος"}},
        {"%", {"100% fast"}},
        {"_", {"a_b server"}},
        {"'", {"O'Brien"}},
        {"\"hi\"", {"say \"hi\""}},
        {"\\", {"back\\slash"}},
        {"#1", {"Zürich #12"}},
        {"' OR '1'='1", {}},
        {"x'); DROP TABLE \"Item\"; --", {}},
        {"%%", {}},
        {"a%b", {}},
        {"",
         {"Zürich #12", "100% fast", "a_b server", "O'Brien", "say \"hi\"", "back\\slash", "plain", "ÉCOLE",
          "Σίσυφος"}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(matching("name CONTAINS[c] %@", {text}), expected) << text;
    }
    // The row count still equals the number of names, so no search text changed the table.
    EXPECT_EQ(store->objects("Item").count(), itemNames.size());
    // Without [c] the comparison respects case, so "zürich" misses "Zürich #12".
    EXPECT_EQ(matching("name CONTAINS %@", {std::string("zürich")}), std::vector<std::string>{});
    EXPECT_EQ(matching("name BEGINSWITH %@", {std::string("O'")}), std::vector<std::string>{"O'Brien"});
    EXPECT_EQ(matching("name BEGINSWITH[c] %@", {std::string("é")}), std::vector<std::string>{"ÉCOLE"});
    EXPECT_EQ(matching("name ==[c] %@", {std::string("PLAIN")}), std::vector<std::string>{"plain"});
}

TEST_F(PredicateQueries, KeyPathsThroughListsAndLinksAndMissingValues) {
    // Taken once, so the stored dates lie exactly one hour either side of the value used in the
    // queries.
    const auto now = std::chrono::system_clock::now();
    store->write([&] {
        // Dereferencing the lookup relies on SetUp having added ids 0 and 1.
        auto first = *store->object("Item", std::int64_t{0});
        first.list("tags").append(Object("Tag", {{"id", std::int64_t{1}}, {"name", std::string("Double VPN")}}));
        first.list("codes").append(std::string("openvpn_udp"));
        first.setLink("place", Object("Place", {{"lat", 47.4}}));
        first.set("expiresAt", now + std::chrono::hours(1));
        auto second = *store->object("Item", std::int64_t{1});
        second.list("tags").append(Object("Tag", {{"id", std::int64_t{2}}, {"name", std::string("P2P")}}));
        second.set("expiresAt", now - std::chrono::hours(1));
        second.set("isRead", true);
    });
    EXPECT_EQ(matching("ANY tags.name CONTAINS[c] %@ ", {std::string("double")}),
              std::vector<std::string>{"Zürich #12"});
    // A path through a list matches if some element does, even without ANY.
    EXPECT_EQ(matching("tags.name CONTAINS[c] %@", {std::string("p2p")}), std::vector<std::string>{"100% fast"});
    EXPECT_EQ(matching("ANY codes == %@", {std::string("openvpn_udp")}), std::vector<std::string>{"Zürich #12"});
    EXPECT_EQ(matching("place.lat > %@", {47.0}), std::vector<std::string>{"Zürich #12"});
    EXPECT_EQ(matching("place != nil", {}), std::vector<std::string>{"Zürich #12"});
    EXPECT_EQ(matching("expiresAt >= %@", {now}), std::vector<std::string>{"Zürich #12"});
    EXPECT_EQ(matching("expiresAt < %@ AND isRead == true", {now}), std::vector<std::string>{"100% fast"});
    // A missing value matches no comparison, and the negation of one.
    EXPECT_EQ(matching("note CONTAINS %@", {std::string("")}).size(), 5u);
    // The notes that are set all read "even" and contain "e", so only the four rows without a note
    // remain.
    EXPECT_EQ(matching("NOT (note CONTAINS %@)", {std::string("e")}).size(), 4u);
    EXPECT_EQ(matching("note != %@", {std::string("even")}).size(), 4u);

    auto sorted = store->objects("Item").filter("id < 3").sorted("name", false).objects();
    ASSERT_EQ(sorted.size(), 3u);
    // Descending order puts "a_b server" first because lowercase a sorts after Z; an order that
    // ignored case would start with "Zürich #12".
    EXPECT_EQ(sorted.front().get<std::string>("name"), "a_b server");

    // These are well formed but don't fit the schema: unknown properties, directly or through a
    // link, and operators or values that don't suit the property type. The error must come from
    // filter() itself, before results are fetched.
    for (const char* bad : {"missing == 1", "name > 3", "tags == 1", "isRead CONTAINS 'x'", "place.name == 'x'"}) {
        EXPECT_THROW(store->objects("Item").filter(bad), ObjectStoreError) << bad;
    }
}
