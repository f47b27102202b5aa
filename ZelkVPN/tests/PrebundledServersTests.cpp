/*
 * Runs launches of the shipped-list seeding and checks when the stored servers are replaced, kept
 * or left empty. Each test starts with an empty store and a list of 24 servers at version 2.2.2,
 * then changes the version, the database or the resource and launches again. A launch answers true
 * when its completion ran at once on the calling thread, as it does when seeding is skipped, and
 * false when it ran on another thread. The replacement count and the log tell apart the launches
 * that answer false.
 */
#include "ZelkVPN/tests/PrebundledServersFixture.h"

namespace zelk::app::testing {
namespace {

TEST_F(PrebundledServers, FirstStartSeedsThenTheSameVersionDoesNot) {
    EXPECT_FALSE(launch());
    const auto seeded = storedServers();
    // Only a lower bound, more than 12 of the 24, because the exact number stored is not what is
    // tested.
    EXPECT_GT(seeded, serverCount / 2);
    EXPECT_EQ(recordedVersion(), "2.2.2");
    EXPECT_EQ(manager->replacements, 1);

    // The version has to be found again in reopened defaults.
    reopenDefaults();
    EXPECT_TRUE(launch());
    EXPECT_EQ(manager->replacements, 1);
    EXPECT_EQ(logger->count("info", "PrebudledServers exist"), 1);
    EXPECT_EQ(storedServers(), seeded);
}

TEST_F(PrebundledServers, AnEmptiedDatabaseIsSeededAgain) {
    launch();
    openDatabase("reset");  // the store was reset; the version stays recorded
    ASSERT_EQ(storedServers(), 0u);
    EXPECT_FALSE(launch());
    EXPECT_GT(storedServers(), 0u);
    // The count belongs to the new manager that openDatabase created, so it is one and does not
    // include the first launch.
    EXPECT_EQ(manager->replacements, 1);
}

TEST_F(PrebundledServers, ANewVersionReplacesTheStoredServersOnce) {
    launch();
    const auto before = storedServers();
    shipList(serverCount * 2, "2.3.0");
    EXPECT_FALSE(launch());
    EXPECT_GT(storedServers(), before);
    EXPECT_EQ(recordedVersion(), "2.3.0");
    EXPECT_TRUE(launch());
    // One replacement for 2.2.2 and one for 2.3.0; the third launch adds none.
    EXPECT_EQ(manager->replacements, 2);
}

TEST_F(PrebundledServers, WithoutAVersionNothingIsSeeded) {
    shipList(serverCount, std::nullopt);
    EXPECT_TRUE(launch());
    EXPECT_EQ(storedServers(), 0u);
    EXPECT_EQ(recordedVersion(), std::nullopt);
    // The same line is logged without a version, although the store is empty.
    EXPECT_EQ(logger->count("info", "PrebudledServers exist"), 1);
}

TEST_F(PrebundledServers, ADamagedResourceKeepsTheStoredServersAndRecordsTheVersion) {
    launch();
    const auto before = storedServers();
    ASSERT_GT(before, 0u);
    const std::vector<std::pair<const char*, std::string>> damages{{"not JSON", "[{\"id\": 1,"},
                                                                   {"empty list", "[]"},
                                                                   {"null", "null"},
                                                                   {"wrong shape", "{\"servers\": []}"},
                                                                   {"invalid UTF-8", "[\"\xff\xfe\"]"}};
    const std::string file = (directory.path() / "resources" / "preBundleServers.json").string();
    int version = 0;
    for (const auto& [name, content] : damages) {
        SCOPED_TRACE(name);
        // A fresh version each round, 3.0.1 to 3.0.5, since a version already recorded would be
        // skipped without reading the file.
        const auto tag = "3.0." + std::to_string(++version);
        ship(content, tag);
        const auto errorsBefore = logger->lines().size();
        EXPECT_FALSE(launch());
        EXPECT_EQ(storedServers(), before);
        EXPECT_EQ(recordedVersion(), tag);
        // One line, naming the file and why it was not used.
        const auto lines = logger->lines();
        ASSERT_EQ(lines.size(), errorsBefore + 1);
        EXPECT_EQ(lines.back().level, "error");
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test.
        EXPECT_EQ(lines.back().message.rfind("Shipped server list " + file + " ", 0), 0u) << lines.back().message;
        EXPECT_TRUE(lines.back().message.find("does not decode") != std::string::npos ||
                    lines.back().message.find("holds no servers") != std::string::npos)
            << lines.back().message;
    }
    // The one replacement is from the first launch.
    EXPECT_EQ(manager->replacements, 1);
}

// An installation whose operator gave no server list: a first start without
// network shows no servers, and says so once.
TEST_F(PrebundledServers, WithoutAShippedListAFirstStartSeedsNothing) {
    std::filesystem::remove(directory.path() / "resources" / "preBundleServers.json");
    EXPECT_FALSE(launch());
    EXPECT_EQ(storedServers(), 0u);
    EXPECT_EQ(recordedVersion(), "2.2.2");
    EXPECT_EQ(manager->replacements, 0);
    ASSERT_EQ(logger->lines().size(), 1u);
    EXPECT_EQ(logger->count("info", "No shipped server list (preBundleServers.json in " +
                                        (directory.path() / "resources").string() + "): nothing seeded"),
              1);

    // Servers the store got meanwhile (from the service) stay at the next version.
    shipList(serverCount, "2.3.0");
    launch();
    const auto stored = storedServers();
    ASSERT_GT(stored, 0u);
    std::filesystem::remove(directory.path() / "resources" / "preBundleServers.json");
    // Only the bundle is set again; ship() would write the file back.
    useBundle(directory.path() / "resources", "2.4.0");
    EXPECT_FALSE(launch());
    EXPECT_EQ(storedServers(), stored);
}

}  // namespace
}  // namespace zelk::app::testing
