/*
 * Turns search text into predicates and checks them twice: as formatted strings, and by what they
 * select from a real store. The plain tests compare predicateFormat() with expected text and need
 * no store. The SearchOnStore fixture opens a keyed store in a temporary directory, fills it with
 * four categories and five servers, and passes each built predicate to a filter. Its expectations
 * are lists of server ids, so they depend on the exact rows written in SetUp.
 */
#include <gtest/gtest.h>

#include "ZelkAppCore/database/SearchPredicate.h"
#include "platform/objectstore/ObjectStore.h"
#include "platform/objectstore/tests/TestSupport.h"

using namespace zelk::core;
using namespace zelk::platform;
using zelk::platform::testing::TempDir;

namespace {

// Gives an absent predicate a text of its own, so that one table can expect both "no predicate"
// and a concrete format.
std::string format(const std::optional<Predicate>& predicate) {
    return predicate ? predicate->predicateFormat() : "<none>";
}

/// Server-like records with the property names the predicates use.
std::shared_ptr<const Schema> searchSchema() {
    // Built on the first call and shared by later ones. SearchTechnology has no primary key, so
    // servers 1 and 5 can each hold their own openvpn_udp record, while categories are looked up
    // and shared by id.
    static auto schema = std::make_shared<const Schema>(std::vector<ObjectSchema>{
        {"SearchCategory", "id", {Property::integer("id"), Property::string("name")}},
        {"SearchTechnology", std::nullopt, {Property::string("identifier")}},
        {"SearchServer",
         "id",
         {Property::integer("id"), Property::string("name"), Property::string("flag"), Property::string("country"),
          Property::string("cityName"), Property::list("categories", "SearchCategory"),
          Property::list("technologies", "SearchTechnology")}},
    });
    return schema;
}

// Flat form of a server for the table in SetUp: categories holds ids of records that must already
// be stored, technologies holds identifiers from which new records are made.
struct ServerRow {
    std::int64_t id;
    std::string name, flag, country, cityName;
    std::vector<std::int64_t> categories;
    std::vector<std::string> technologies;
};

class SearchOnStore : public ::testing::Test {
protected:
    void SetUp() override {
        store = ObjectStore::open(zelk::platform::testing::storeConfiguration(dir / "search.db", searchSchema(),
                                                                              zelk::platform::testing::hexKey('e')));
        // Everything is added in one write. Categories go first because the server rows look them
        // up by id inside the same block.
        store->write([&] {
            const std::vector<std::pair<std::int64_t, std::string>> categories{
                {1, "Double VPN"}, {11, "Standard VPN servers"}, {15, "P2P"}, {3, "Onion Over VPN"}};
            for (const auto& [id, name] : categories)
                store->add(Object("SearchCategory", {{"id", id}, {"name", name}}));
            // The names carry the characters that the search cases probe: a percent sign is found
            // in row 3 alone, an underscore and an apostrophe in row 4 alone, a backslash and
            // double quotes in row 5 alone. Adding one of these to another row changes the
            // expected ids.
            const std::vector<ServerRow> rows{
                {1, "Switzerland #12", "ch", "Switzerland", "Zürich", {11, 15}, {"openvpn_udp", "ikev2"}},
                {2, "Germany #7", "de", "Germany", "Frankfurt", {1}, {"wireguard_udp"}},
                {3, "100% Fast #1", "us", "United States", "New York", {11}, {"openvpn_xor_tcp"}},
                {4, "O'Hare_1 #2", "us", "United States", "Chicago", {3}, {"openvpn_tcp"}},
                {5, "Back\\slash \"quoted\" #3", "gb", "United Kingdom", "London", {11}, {"openvpn_udp"}},
            };
            for (const auto& row : rows) {
                Object server("SearchServer", {{"id", row.id},
                                               {"name", row.name},
                                               {"flag", row.flag},
                                               {"country", row.country},
                                               {"cityName", row.cityName}});
                // The lookup result is dereferenced unchecked, so each category id used in a row
                // must appear in the categories table above.
                for (auto id : row.categories) server.list("categories").append(*store->object("SearchCategory", id));
                for (const auto& identifier : row.technologies) {
                    server.list("technologies").append(Object("SearchTechnology", {{"identifier", identifier}}));
                }
                store->add(server);
            }
        });
    }

    // Returns ids in the order the store yields them, and callers compare whole vectors, so order
    // counts as well as membership. Without a predicate it returns every server, which keeps "no
    // predicate" distinct from "matches nothing".
    std::vector<std::int64_t> serverIds(const std::optional<Predicate>& predicate) {
        auto results = store->objects("SearchServer");
        if (predicate) results = results.filter(*predicate);
        std::vector<std::int64_t> ids;
        for (const auto& o : results.objects()) ids.push_back(o.get<std::int64_t>("id"));
        return ids;
    }

    // Declared before the store, because members are destroyed in reverse order: the store pointer
    // is released before the directory it lives in.
    TempDir dir;
    ObjectStore::Ptr store;
};

}  // namespace

TEST(SearchPredicate, RawValuesAndTermPredicates) {
    // The position of a row is the raw value it must have, from country at 0 to technology at 8,
    // so rows can't be reordered freely. The term contains an apostrophe to show that it passes
    // unchanged into the double-quoted literal.
    const std::vector<std::pair<SearchPredicate, std::string>> table{
        {SearchPredicate::country, R"(country CONTAINS[c] "it's")"},
        {SearchPredicate::server, R"(name CONTAINS[c] "it's" OR flag CONTAINS[c] "it's")"},
        {SearchPredicate::category, R"(name CONTAINS[c] "it's")"},
        {SearchPredicate::categoryServer, R"(ANY categories.name CONTAINS[c] "it's")"},
        {SearchPredicate::serverList, R"(flag CONTAINS[c] "it's")"},
        {SearchPredicate::categorySearch, R"(name CONTAINS[c] "it's")"},
        {SearchPredicate::city, R"(name CONTAINS[c] "it's")"},
        {SearchPredicate::cityServer, R"(cityName CONTAINS[c] "it's")"},
        {SearchPredicate::technology, R"(ANY technologies.identifier == "it's")"},
    };
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto& [predicate, text] = table[i];
        EXPECT_EQ(rawValue(predicate), static_cast<int>(i));
        EXPECT_EQ(searchPredicateFromRawValue(static_cast<int>(i)), predicate);
        EXPECT_EQ(RealmSearchHelper::termPredicate("it's", predicate).predicateFormat(), text);
    }
    // The nearest values outside the range 0 to 8 yield no kind.
    EXPECT_FALSE(searchPredicateFromRawValue(-1));
    EXPECT_FALSE(searchPredicateFromRawValue(9));
    // The term is used unchanged: not trimmed, not split.
    EXPECT_EQ(RealmSearchHelper::termPredicate(" a b ", SearchPredicate::city).predicateFormat(),
              R"(name CONTAINS[c] " a b ")");
}

TEST(SearchPredicate, CompoundPredicateSplitsAtBlanksOnly) {
    using C = SearchPredicate;
    // Each row holds the text, the additional term and the expected format. Blanks at the ends or
    // in a row produce no empty words, so "  de  " gives the single word de. A tab doesn't
    // separate: "\tx " loses its blank but keeps the tab. The additional term is taken whole, so "
    // p2p " keeps its blanks, and an empty one still yields a predicate where an empty text yields
    // none.
    const std::vector<std::tuple<std::optional<std::string>, std::optional<std::string>, std::string>> cases{
        {std::nullopt, std::nullopt, "<none>"},
        {"", std::nullopt, "<none>"},
        {"     ", std::nullopt, "<none>"},
        {"  de  ", std::nullopt, R"(name CONTAINS[c] "de")"},
        {"double  vpn", std::nullopt, R"(name CONTAINS[c] "double" AND name CONTAINS[c] "vpn")"},
        {"new\tyork", std::nullopt, "name CONTAINS[c] \"new\tyork\""},
        {"\tx ", std::nullopt, "name CONTAINS[c] \"\tx\""},
        {std::nullopt, "", R"(name CONTAINS[c] "")"},
        {"  ", " p2p ", R"(name CONTAINS[c] " p2p ")"},
        {"a", "b", R"(name CONTAINS[c] "a" AND name CONTAINS[c] "b")"},
    };
    for (const auto& [text, additional, expected] : cases) {
        EXPECT_EQ(format(RealmSearchHelper::compoundPredicate(text, C::category, additional)), expected)
            << (text ? *text : "<none>");
    }
    // A kind that looks at two fields gets brackets around each word's OR before the words are
    // joined with AND. Without them AND would bind tighter, and a match on one field for one word
    // could satisfy the whole search.
    EXPECT_EQ(
        format(RealmSearchHelper::compoundPredicate("de us", C::server)),
        R"((name CONTAINS[c] "de" OR flag CONTAINS[c] "de") AND (name CONTAINS[c] "us" OR flag CONTAINS[c] "us"))");
}

TEST_F(SearchOnStore, SearchTextMatchesLiterallyInAnyCase) {
    using C = SearchPredicate;
    struct Case {
        std::string text;
        SearchPredicate kind;
        std::vector<std::int64_t> ids;
    };
    // Characters that are wildcards or quotes in a query language must match as themselves. As a
    // wildcard "%" would return all five servers, but just server 3 has one in its name; "_1"
    // would also fit "#1" in server 1, yet finds 4 alone. Words are matched separately, so "#1
    // switzerland" finds "Switzerland #12". Technology is compared for equality, which is why
    // "openvpn_%" finds nothing.
    const std::vector<Case> cases{
        {"zürich", C::cityServer, {1}},
        {"ZÜRICH", C::cityServer, {1}},
        {"switzerland #1", C::server, {1}},
        {"#1 switzerland", C::server, {1}},
        {"US", C::server, {3, 4}},
        {"%", C::server, {3}},
        {"100%", C::server, {3}},
        {"_", C::server, {4}},
        {"o'hare", C::server, {4}},
        {"'", C::server, {4}},
        {"\"quoted\"", C::server, {5}},
        {"\\", C::server, {5}},
        {"' OR '1'='1", C::server, {}},
        {"\") OR 1=1 --", C::server, {}},
        {"x'); DROP TABLE \"SearchServer\"; --", C::server, {}},
        {"%%", C::server, {}},
        {"_1", C::server, {4}},
        {"united king", C::country, {5}},
        {"double", C::categoryServer, {2}},
        {"vpn servers", C::categoryServer, {1, 3, 5}},
        {"P2P", C::categoryServer, {1}},
        {"openvpn_udp", C::technology, {1, 5}},
        {"openvpn_%", C::technology, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(serverIds(RealmSearchHelper::compoundPredicate(c.text, c.kind)), c.ids) << c.text;
    }
    // The query-like texts above were treated as data: all five servers are still stored.
    EXPECT_EQ(store->objects("SearchServer").count(), 5u);

    // Each word must match, in any order and case.
    auto categories = store->objects("SearchCategory")
                          .filter(*RealmSearchHelper::compoundPredicate("vpn DOUBLE", SearchPredicate::category));
    // Must stop the test on failure, since the next line dereferences the first result.
    ASSERT_EQ(categories.count(), 1u);
    EXPECT_EQ(categories.first()->get<std::string>("name"), "Double VPN");
    // Three category names contain vpn but none contains triple, so joining the words with AND
    // leaves nothing.
    EXPECT_EQ(store->objects("SearchCategory")
                  .filter(*RealmSearchHelper::compoundPredicate("vpn triple", SearchPredicate::category))
                  .count(),
              0u);
}
