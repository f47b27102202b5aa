/*
 * Tests how presets, their shortcuts and the shortcuts' icons are saved, read, updated and deleted
 * in a store, and how an icon client built on the same database pauses after a failed save. Tests
 * save through db and then check both sides: what db answers, and the raw records read past it.
 * Store failures are armed right before the call that should meet them, so no other write may come
 * in between. Observer and timer callbacks arrive through the run loop, so a test runs or drains
 * it before it relies on a counter.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "ZelkAppCore/database/DatabaseIconManager.h"
#include "ZelkAppCore/database/StoreWrite.h"
#include "ZelkAppCore/database/tests/StoreFixture.h"
#include "platform/dispatch/Clock.h"

namespace zelk::core::testing {
namespace {

using platform::ObjectStoreFaults;
using platform::RunLoop;
using platform::URL;
using namespace std::chrono_literals;

// Adds two real files to the store fixture, since file shortcuts are dropped once their file is
// gone, and offers readers that go to the records without db's own filtering.
class PresetStorage : public StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "notes.txt") << "notes";
        // The entry's Name, not the file name, becomes the shortcut's title: "Editor" for
        // editor.desktop, whereas notes.txt is titled by its file name.
        std::ofstream(folder / "editor.desktop") << "[Desktop Entry]\nType=Application\nName=Editor\nExec=editor\n";
    }

    Shortcut file(const std::string& name) { return *Shortcut::init(std::nullopt, *URL::fileURL(folder / name), {}); }
    static Shortcut web(const std::string& text, std::optional<Data> icon = std::nullopt) {
        return *Shortcut::init(std::nullopt, *URL::make(text), std::move(icon));
    }
    static Preset preset(const std::string& name, std::vector<Shortcut> shortcuts = {}) {
        return Preset(name, Preset::Suggestion::custom, std::nullopt, "country:DE:-:-:-", false, std::move(shortcuts));
    }
    // value() throws for a preset read without shortcuts, so a test that asked for the wrong form
    // fails instead of seeing an empty list.
    static std::vector<std::string> urls(const Preset& preset) {
        std::vector<std::string> result;
        for (const auto& shortcut : preset.shortcuts.value()) result.push_back(shortcut.url().absoluteString());
        return result;
    }
    // A set: the order is lost and shortcuts of the same link count once. Use count() where the
    // number of records matters.
    std::set<std::string> storedShortcutURLs() {
        std::set<std::string> result;
        for (const auto& object : store()->objects(ShortcutItem::className).objects())
            result.insert(ShortcutItem(object).url());
        return result;
    }
    // The shortcut must be stored, for the lookup is dereferenced unchecked. No icon gives
    // nullopt, which differs from an icon of zero bytes.
    std::optional<Data> storedIcon(const Shortcut& shortcut) {
        return ShortcutItem(*store()->object(ShortcutItem::className, shortcut.uuid().lowercasedString())).icon();
    }
    // Sets the date after the save, so that a test's order does not hang on how fast the saves
    // follow each other. A failed assertion leaves just this helper, not the calling test.
    void setCreatedOn(const Preset& preset, Date date) {
        ASSERT_FALSE(writeIn(store(), [&] {
            PresetItem(*store()->object(PresetItem::className, preset.uuid().lowercasedString())).setCreatedOn(date);
        }));
    }

    std::filesystem::path folder = root.path() / "shortcuts";
};

TEST_F(PresetStorage, ListsNewestFirstAndLoadsShortcutsOnlyWhenAsked) {
    EXPECT_TRUE(db->presets(true).empty());
    const auto older = preset("older", {web("https://a.example/")});
    const auto newest = preset("newest");
    const auto middle = preset("middle", {file("notes.txt")});
    // Saved in the order older, newest, middle, while the dates below ask for newest, middle,
    // older: neither the order of saving nor its reverse passes.
    for (const auto& p : {older, newest, middle}) ASSERT_TRUE(db->write(p, false));
    const Date base = std::chrono::system_clock::now();
    setCreatedOn(older, base - 1h);
    setCreatedOn(newest, base + 1h);
    setCreatedOn(middle, base);

    const auto bare = db->presets(false);
    ASSERT_EQ(bare.size(), 3u);
    EXPECT_EQ(bare[0].name, "newest");
    EXPECT_EQ(bare[1].name, "middle");
    EXPECT_EQ(bare[2].name, "older");
    for (const auto& p : bare) EXPECT_FALSE(p.shortcuts) << p.name;

    const auto full = db->presets(true);
    ASSERT_EQ(full.size(), 3u);
    EXPECT_TRUE(full[0].shortcuts && full[0].shortcuts->empty());
    EXPECT_EQ(urls(full[2]), std::vector<std::string>{"https://a.example/"});
    EXPECT_EQ(full[2].uuid(), older.uuid());
    EXPECT_EQ(full[1].shortcuts->at(0).localizedTitle(), "notes.txt");
}

TEST_F(PresetStorage, AShortcutWhoseFileIsGoneIsDroppedWhenReadWithShortcuts) {
    const auto saved = preset("work", {file("editor.desktop"), web("https://b.example/x"), file("notes.txt")});
    ASSERT_TRUE(db->write(saved, false));
    EXPECT_EQ(urls(*db->preset(saved.uuid())).size(), 3u);
    EXPECT_EQ(db->preset(saved.uuid())->shortcuts->at(0).localizedTitle(), "Editor");

    std::filesystem::remove(folder / "editor.desktop");
    // Without shortcuts nothing is tested or deleted.
    db->presets(false);
    EXPECT_EQ(count(ShortcutItem::className), 3u);

    const auto read = db->preset(*UUID::fromString(saved.uuid().uuidString()));
    ASSERT_TRUE(read);
    EXPECT_EQ(urls(*read),
              (std::vector<std::string>{"https://b.example/x", URL::fileURL(folder / "notes.txt")->absoluteString()}));
    EXPECT_EQ(count(ShortcutItem::className), 2u);
    EXPECT_EQ(storedShortcutURLs().count(URL::fileURL(folder / "editor.desktop")->absoluteString()), 0u);

    // A failed clean-up is logged; the preset is answered all the same.
    std::filesystem::remove(folder / "notes.txt");
    ObjectStoreFaults::failWrite(0);
    EXPECT_EQ(urls(*db->preset(saved.uuid())), std::vector<std::string>{"https://b.example/x"});
    EXPECT_EQ(defaultLogger->count("error", "Delete unavailable shortcuts error: "), 1);
    // Two records remain though the answer has one shortcut: the failed delete took nothing away.
    EXPECT_EQ(count(ShortcutItem::className), 2u);
    EXPECT_FALSE(db->preset(UUID()));
}

TEST_F(PresetStorage, UpdatingDropsAndAddsShortcutsAndANewSaveMustBeNew) {
    auto saved = preset("p", {web("https://a.example/"), file("notes.txt")});
    ASSERT_TRUE(db->write(saved, false));

    // Saved as new again: refused, nothing written.
    saved.name = "renamed";
    // false means the preset must not be stored yet, so the same uuid is refused and the old name
    // "p" stays.
    EXPECT_FALSE(db->write(saved, false));
    EXPECT_EQ(defaultLogger->count("error", "Write preset error: "), 1);
    EXPECT_EQ(db->preset(saved.uuid())->name, "p");
    // A new preset that reuses a stored shortcut is refused too.
    EXPECT_FALSE(db->write(preset("q", {saved.shortcuts->at(0)}), false));
    EXPECT_EQ(db->presets(false).size(), 1u);

    // Keeps the second shortcut with its uuid, drops the first and adds a new one, so that one
    // save has to delete, keep and insert.
    saved.shortcuts = std::vector<Shortcut>{saved.shortcuts->at(1), web("https://c.example/")};
    EXPECT_TRUE(db->write(saved, true));
    const auto read = db->preset(saved.uuid());
    EXPECT_EQ(read->name, "renamed");
    EXPECT_EQ(urls(*read),
              (std::vector<std::string>{URL::fileURL(folder / "notes.txt")->absoluteString(), "https://c.example/"}));
    EXPECT_EQ(storedShortcutURLs(),
              (std::set<std::string>{URL::fileURL(folder / "notes.txt")->absoluteString(), "https://c.example/"}));

    // A failed save is answered false and keeps what was stored.
    saved.shortcuts = std::vector<Shortcut>{};
    ObjectStoreFaults::failWrite(1);
    EXPECT_FALSE(db->write(saved, true));
    // Shows that the armed failure was used up by this save, so the false answer comes from it.
    EXPECT_FALSE(ObjectStoreFaults::isArmed());
    EXPECT_EQ(urls(*db->preset(saved.uuid())).size(), 2u);
    EXPECT_EQ(count(ShortcutItem::className), 2u);
}

TEST_F(PresetStorage, RemovingDeletesThePresetWithItsShortcuts) {
    const auto kept = preset("kept", {web("https://k.example/")});
    const auto removed = preset("removed", {web("https://r.example/"), file("notes.txt")});
    ASSERT_TRUE(db->write(kept, false));
    ASSERT_TRUE(db->write(removed, false));
    // The sum of both logs, to show that removing an unknown uuid is answered false without a line
    // in either.
    const auto linesBefore = defaultLogger->lines().size() + logger->lines().size();
    EXPECT_FALSE(db->remove(UUID()));
    EXPECT_EQ(defaultLogger->lines().size() + logger->lines().size(), linesBefore);

    ObjectStoreFaults::failWrite(1);
    EXPECT_FALSE(db->remove(removed.uuid()));
    EXPECT_EQ(defaultLogger->count("error", "Delete preset error: "), 1);
    // One shortcut of "kept" and two of "removed": a failed delete takes none of them away.
    EXPECT_EQ(count(ShortcutItem::className), 3u);

    EXPECT_TRUE(db->remove(removed.uuid()));
    EXPECT_FALSE(db->preset(removed.uuid()));
    EXPECT_EQ(storedShortcutURLs(), std::set<std::string>{"https://k.example/"});
    EXPECT_FALSE(db->remove(removed.uuid()));
}

TEST_F(PresetStorage, IconsGoToEveryShortcutOfTheExactWebLink) {
    const auto first = web("https://same.example/");
    const auto second = web("https://same.example/");
    const auto other = web("https://same.example/page");
    const auto withIcon = web("http://has.example/", Data{1});
    // The file and the link that has an icon come first, so the search must pass over both to
    // reach same.example.
    ASSERT_TRUE(db->write(preset("a", {file("notes.txt"), withIcon, first, other}), false));
    ASSERT_TRUE(db->write(preset("b", {second}), false));
    EXPECT_EQ(db->shortcutURLNeedingIcon(), URL::make("https://same.example/"));

    EXPECT_TRUE(db->updateShortcutsIconData(std::nullopt, first.url()));
    EXPECT_FALSE(storedIcon(first));
    EXPECT_TRUE(db->updateShortcutsIconData(Data{7, 7}, first.url()));
    EXPECT_EQ(storedIcon(first), (Data{7, 7}));
    EXPECT_EQ(storedIcon(second), (Data{7, 7}));
    // /page is another link: the whole address is compared, not the host.
    EXPECT_FALSE(storedIcon(other));
    EXPECT_EQ(db->shortcutURLNeedingIcon(), URL::make("https://same.example/page"));

    // Empty bytes are an icon too: the link is not handed out again.
    EXPECT_TRUE(db->updateShortcutsIconData(Data{}, other.url()));
    EXPECT_FALSE(db->shortcutURLNeedingIcon()) << "files and links with an icon are no candidates";
}

TEST_F(PresetStorage, OnlyTheLastPresetsObserverHearsChanges) {
    int first = 0;
    int second = 0;
    db->observePresetsChanges([&] { ++first; });
    // Lets the initial report arrive before the first change; otherwise it could not be told from
    // a call for the write.
    RunLoop::drain();
    EXPECT_EQ(first, 0) << "the initial report is not passed on";
    ASSERT_TRUE(db->write(preset("one"), false));
    ASSERT_TRUE(RunLoop::runUntil([&] { return first == 1; }));

    db->observePresetsChanges([&] { ++second; });
    ASSERT_TRUE(db->write(preset("two"), false));
    ASSERT_TRUE(RunLoop::runUntil([&] { return second == 1; }));
    RunLoop::drain();
    EXPECT_EQ(first, 1);
}

// ---------------------------------------------------------------- DatabaseIconManager

/// Records what the icon client asks of the load manager.
class RecordingLoadManager final : public IconLoadManaging {
public:
    // Counts as a check as well, so a client that registers and then asks once leaves checks at 2.
    void addWeakIconDataManager(std::weak_ptr<IconDataManaging> manager) override {
        clients.push_back(std::move(manager));
        ++checks;
    }
    void checkNextLoad() override { ++checks; }

    std::vector<std::weak_ptr<IconDataManaging>> clients;
    int checks = 0;
};

TEST_F(PresetStorage, TheIconClientPausesAMinuteAfterAFailedSave) {
    // In place before the client is made, so that its pause runs on time that moves just when the
    // test advances it.
    platform::ScopedVirtualClock clock;
    const auto page = web("https://icon.example/");
    ASSERT_TRUE(db->write(preset("p", {page, web("https://next.example/")}), false));
    const auto loads = std::make_shared<RecordingLoadManager>();
    const auto client = DatabaseIconManager::make(loads, db);
    ASSERT_EQ(loads->clients.size(), 1u);
    EXPECT_EQ(loads->clients[0].lock(), client);
    EXPECT_EQ(loads->checks, 2);
    EXPECT_EQ(client->getNextIconLoadURL(), page.url());

    client->didLoadIcon(page.url(), Data{1, 2});
    EXPECT_EQ(storedIcon(page), (Data{1, 2}));
    EXPECT_EQ(client->getNextIconLoadURL(), URL::make("https://next.example/"));

    ObjectStoreFaults::failWrite(0);
    client->didLoadIcon(*URL::make("https://next.example/"), Data{3});
    EXPECT_TRUE(client->databaseSaveIsCoolingDown());
    EXPECT_FALSE(client->getNextIconLoadURL());
    EXPECT_EQ(defaultLogger->count("error", "Error saving website icon in Realm: "), 1);

    // A second failure inside the pause does not extend it.
    clock->advance(30s);
    RunLoop::drain();
    ObjectStoreFaults::failWrite(0);
    client->didLoadIcon(*URL::make("https://next.example/"), Data{3});
    EXPECT_EQ(defaultLogger->count("error", "Error saving website icon in Realm: "), 2);
    clock->advance(29s);
    RunLoop::drain();
    EXPECT_FALSE(client->getNextIconLoadURL());
    EXPECT_EQ(loads->checks, 2);

    clock->advance(1s);
    // The end of the pause asks the load manager for a check by itself; without that the waiting
    // link would depend on some other caller.
    ASSERT_TRUE(RunLoop::runUntil([&] { return loads->checks == 3; }));
    EXPECT_FALSE(client->databaseSaveIsCoolingDown());
    EXPECT_EQ(client->getNextIconLoadURL(), URL::make("https://next.example/"));
    // The second failure left no timer of its own behind.
    EXPECT_EQ(clock->pendingCount(), 0u);
}

}  // namespace
}  // namespace zelk::core::testing
