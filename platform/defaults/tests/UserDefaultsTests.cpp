/*
 * Exercises the settings store against real files in a temporary directory. Several tests write
 * through one store and then open another on the same suite and root, so the values they compare
 * have passed through the disk; others parse the JSON directly, or put a damaged or unreadable
 * file in place before opening. The rest cover conversions in the typed getters, the fallback to
 * registered defaults, observer calls and use from several threads. The last test changes state of
 * the whole process (environment variables, main bundle, standard store), so it saves the
 * environment and the bundle first and puts them back at its end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/bundle/Bundle.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/support/TestSupport.h"

using namespace zelk::platform;
namespace fs = std::filesystem;
using testing::HasSubstr;

namespace {

constexpr const char* kSuite = "com.zelkvpn.tests";

// Gives each test its own temporary root, because the test framework builds a new fixture object
// per test. The path helpers rebuild the store's layout, root, then suite, then file name, so
// tests can reach the file without asking a store.
class UserDefaultsTest : public testing::Test {
protected:
    // Runs before the members are destroyed, so the scratch directory still exists. It gives the
    // owner access again after a test that took all permissions from the file; the error code
    // absorbs the case where no file was made.
    void TearDown() override {
        std::error_code ec;
        fs::permissions(file(), fs::perms::owner_all, ec);
    }

    // Each call builds a separate store that loads the file again, so a second call shows what
    // reached the disk, not what the first store holds in memory.
    std::unique_ptr<UserDefaults> open() { return std::make_unique<UserDefaults>(kSuite, root_); }
    fs::path directory() const { return root_ / kSuite; }
    fs::path file() const { return directory() / UserDefaults::fileName; }

    static std::string read(const fs::path& path) { return zelk::testsupport::readFile(path); }
    // The directory is created here because tests call this before any store has been opened.
    void writeFile(const std::string& text) {
        fs::create_directories(directory());
        zelk::testsupport::writeFile(file(), text);
    }
    // Needs the suite directory to exist, since the iterator throws otherwise. The order of the
    // result is unspecified, so callers search it by content or count it.
    std::vector<fs::path> corruptCopies() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(directory())) {
            if (entry.path().filename().string().starts_with("defaults.json.corrupt-")) found.push_back(entry.path());
        }
        return found;
    }

    // Must stay declared before `root_`, which is initialised from it; members are initialised in
    // order of declaration.
    zelk::testsupport::TemporaryDirectory scratch_{"zelk-defaults"};
    const fs::path root_ = scratch_.path();
};

// Casts to the tick of `DefaultsDate` before a value is stored, so the expected date already has
// the precision the type can hold. With microsecond ticks, for example, 1700000000123456789 ns
// would lose its last three digits here and not in the comparison.
DefaultsDate dateFromNanoseconds(std::int64_t ns) {
    return DefaultsDate(std::chrono::duration_cast<DefaultsDate::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace

// Stores one value of each kind plus the awkward ones, closes the store and compares after
// reopening.
TEST_F(UserDefaultsTest, EveryTypeRoundTripsThroughTheFile) {
    DefaultsData allBytes;
    // The counter is an int because an 8-bit one would wrap from 255 to 0 and the loop would not
    // end.
    for (int i = 0; i < 256; ++i) allBytes.push_back(static_cast<std::uint8_t>(i));
    // The values aim at places where JSON loses information: it has no infinity, no dates and no
    // bytes, and 2.0 could come back as an integer. Keys such as `$date` and `$double` look like
    // the tags the file uses for special values, so a user's dictionary holding them must return
    // as a dictionary and not be taken for a date or a number. 5e-324 is the smallest positive
    // double.
    const DefaultsDictionary values = {
        {"text", "grüße ✓ \"quoted\"\n"},
        {"emptyText", ""},
        {"int", std::int64_t{42}},
        {"intMin", std::numeric_limits<std::int64_t>::min()},
        {"intMax", std::numeric_limits<std::int64_t>::max()},
        {"double", 0.1},
        {"wholeDouble", 2.0},
        {"tinyDouble", 5e-324},
        {"infinity", -std::numeric_limits<double>::infinity()},
        {"true", true},
        {"false", false},
        {"date", dateFromNanoseconds(1700000000123456789)},
        {"dateBefore1970", dateFromNanoseconds(-86400123456789)},
        {"data", allBytes},
        {"data0", DefaultsData{}},
        {"data1", DefaultsData{0xff}},
        {"data2", DefaultsData{0x00, 0xfe}},
        {"data3", DefaultsData{1, 2, 3}},
        {"list", DefaultsList{1, "a", DefaultsList{true}, DefaultsDictionary{{"when", dateFromNanoseconds(7)}}}},
        {"emptyList", DefaultsList{}},
        {"dictionary", DefaultsDictionary{{"$date", "not a date"},
                                          {"$$x", 1},
                                          {"$", 2.5},
                                          {"", DefaultsData{9}},
                                          {"nested", DefaultsDictionary{{"$data", DefaultsList{}}}}}},
        {"tagLike", DefaultsDictionary{{"$double", "nan"}}},
        {"emptyDictionary", DefaultsDictionary{}},
        {"$topLevelDollar", "kept"},
    };
    {
        // The block ends the first store's life before the file is opened again.
        auto defaults = open();
        for (const auto& [key, value] : values) defaults->set(value, key);
        // Kept out of the table because NaN is unequal to itself; it is checked with `isnan` below
        // instead.
        defaults->set(std::numeric_limits<double>::quiet_NaN(), "nan");
    }

    auto reopened = open();
    for (const auto& [key, value] : values) {
        EXPECT_EQ(reopened->object(key), std::optional<DefaultsValue>(value)) << key;
    }
    ASSERT_TRUE(reopened->value<double>("nan"));
    EXPECT_TRUE(std::isnan(*reopened->value<double>("nan")));
    // Checks the kind as well as the value: 2.0 must not turn into the integer 2, nor 42 into a
    // double.
    EXPECT_TRUE(reopened->object("wholeDouble")->is<double>());
    EXPECT_TRUE(reopened->object("int")->is<std::int64_t>());

    struct stat info {};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    // The mask drops the file type bits from the mode. Only the owner may read or write the file,
    // and only the owner may enter its directory.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(directory().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Only the file itself remains: no temporary files.
    EXPECT_EQ(std::distance(fs::directory_iterator(directory()), fs::directory_iterator()), 1);
}

// Reads each stored value through four getters, so one row shows how the same value looks as
// integer, double, Boolean and text.
TEST_F(UserDefaultsTest, TypedGettersConvertLikeThePlatform) {
    struct Case {
        // None makes `set` remove the key, so that row tests an absent key.
        std::optional<DefaultsValue> stored;
        std::int64_t integer;
        double dbl;
        bool boolean;
        std::optional<std::string> text;
    };
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    // Conversions differ by getter: "true" is true as a Boolean but 0 as a number, and " 007"
    // parses to 7 while its text keeps the blank. Doubles are cut towards zero, so -2.5 gives -2.
    // Values beyond the 64-bit range, 1e300 or the text of twenty nines, stop at the largest
    // integer, and NaN gives 0 as an integer yet true as a Boolean.
    const std::vector<Case> cases = {
        {std::nullopt, 0, 0, false, std::nullopt},
        {42, 42, 42, true, "42"},
        {0, 0, 0, false, "0"},
        {3.9, 3, 3.9, true, "3.9"},
        {-2.5, -2, -2.5, true, "-2.5"},
        {1e300, max, 1e300, true, "1e+300"},
        {std::numeric_limits<double>::quiet_NaN(), 0, std::nan(""), true, "nan"},
        {true, 1, 1, true, "1"},
        {false, 0, 0, false, "0"},
        {"12", 12, 12, true, "12"},
        {" 007", 7, 7, true, " 007"},
        {"-3", -3, -3, true, "-3"},
        {"1.5", 1, 1.5, true, "1.5"},
        {"true", 0, 0, true, "true"},
        {"YES", 0, 0, true, "YES"},
        {"no", 0, 0, false, "no"},
        {"0", 0, 0, false, "0"},
        {"99999999999999999999", max, 1e20, true, "99999999999999999999"},
        {"abc", 0, 0, false, "abc"},
        {dateFromNanoseconds(5), 0, 0, false, std::nullopt},
        {DefaultsData{1}, 0, 0, false, std::nullopt},
        {DefaultsList{1}, 0, 0, false, std::nullopt},
    };
    auto defaults = open();
    // All rows reuse one key, so each also replaces a value left by the row before, often of
    // another kind.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        defaults->set(c.stored, "key");
        EXPECT_EQ(defaults->integer("key"), c.integer) << "case " << i;
        // NaN equals nothing, so the ordinary comparison would fail even on the right answer.
        if (std::isnan(c.dbl)) {
            EXPECT_TRUE(std::isnan(defaults->double_("key"))) << "case " << i;
        } else {
            EXPECT_DOUBLE_EQ(defaults->double_("key"), c.dbl) << "case " << i;
        }
        EXPECT_EQ(defaults->bool_("key"), c.boolean) << "case " << i;
        EXPECT_EQ(defaults->string("key"), c.text) << "case " << i;
    }
}

// Contrasts `value<T>` with the lenient getters of the test above: a number passes between kinds
// only when the target can hold it exactly.
TEST_F(UserDefaultsTest, ExactReadsBridgeNumbersOnlyWithoutLoss) {
    auto defaults = open();
    defaults->set(1, "one");
    defaults->set(2, "two");
    defaults->set(true, "yes");
    defaults->set(2.0, "wholeDouble");
    defaults->set(2.5, "halfDouble");
    defaults->set("1", "text");
    defaults->set(DefaultsList{"a", "b"}, "texts");
    defaults->set(DefaultsList{"a", 1}, "mixed");

    EXPECT_EQ(defaults->value<bool>("one"), true);
    // 2 has no Boolean equivalent here, although `bool_` would call it true.
    EXPECT_EQ(defaults->value<bool>("two"), std::nullopt);
    EXPECT_EQ(defaults->value<std::int64_t>("yes"), 1);
    EXPECT_EQ(defaults->value<std::int64_t>("wholeDouble"), 2);
    EXPECT_EQ(defaults->value<std::int64_t>("halfDouble"), std::nullopt);
    EXPECT_EQ(defaults->value<double>("two"), 2.0);
    // Text is not parsed by this reader, whereas `integer` would turn the same "1" into 1.
    EXPECT_EQ(defaults->value<bool>("text"), std::nullopt);
    EXPECT_EQ(defaults->value<std::string>("one"), std::nullopt);
    EXPECT_EQ(defaults->date("text"), std::nullopt);
    EXPECT_EQ(defaults->data("texts"), std::nullopt);
    EXPECT_EQ(defaults->dictionary("texts"), std::nullopt);
    EXPECT_EQ(defaults->stringArray("texts"), (std::vector<std::string>{"a", "b"}));
    // One entry that is not text rejects the whole list instead of being skipped or converted;
    // `array` still returns it below.
    EXPECT_EQ(defaults->stringArray("mixed"), std::nullopt);
    EXPECT_EQ(defaults->array("mixed"), (DefaultsList{"a", 1}));
}

TEST_F(UserDefaultsTest, RegisteredDefaultsAnswerUntilAValueIsStoredAndAreNeverWritten) {
    {
        auto defaults = open();
        defaults->registerDefaults({{"appIcon", 2}, {"helpUsImprove", 1}, {"target", DefaultsDictionary{}}});
        EXPECT_EQ(defaults->integer("appIcon"), 2);
        EXPECT_TRUE(defaults->bool_("helpUsImprove"));
        EXPECT_EQ(defaults->dictionary("target"), DefaultsDictionary{});

        // Zero is a stored value like any other and must hide the registered 2; only a missing
        // entry falls back.
        defaults->set(0, "appIcon");
        EXPECT_EQ(defaults->integer("appIcon"), 0);
        defaults->registerDefaults({{"appIcon", 1}});  // a stored value still wins
        EXPECT_EQ(defaults->integer("appIcon"), 0);
        // Removal uncovers the latest registration, so the answer is 1 and not the 2 registered
        // first.
        defaults->removeObject("appIcon");
        EXPECT_EQ(defaults->integer("appIcon"), 1);

        defaults->set(false, "helpUsImprove");
        defaults->set(std::nullopt, "neverStored");  // removing an absent key is harmless
        EXPECT_TRUE(defaults->synchronize());
    }
    // Compares the whole document, which proves that neither the registered keys nor the removed
    // `appIcon` left an entry behind.
    const auto json = nlohmann::json::parse(read(file()));
    EXPECT_EQ(json, nlohmann::json::parse(R"({"helpUsImprove": false})"));

    // Nothing is registered on this store, so `appIcon` has no value at all, while the stored
    // false survives.
    auto reopened = open();
    EXPECT_EQ(reopened->object("appIcon"), std::nullopt);
    EXPECT_EQ(reopened->object("helpUsImprove"), DefaultsValue(false));
}

// Follows one key through stored and registered changes; what counts is the value a reader would
// get, not which layer was written.
TEST_F(UserDefaultsTest, ObserversSeeInitialValueAndEveryChangeOfTheEffectiveValue) {
    auto defaults = open();
    defaults->registerDefaults({{"sentrel", false}});
    // Declared before the observation so that it outlives it; the observer holds a reference to
    // this vector.
    std::vector<DefaultsChange> calls;
    auto observation = defaults->addObserver("sentrel", {.initial = true, .new_ = true, .old = true},
                                             [&](const DefaultsChange& change) { calls.push_back(change); });
    // Already one call, before any write. This and the later size checks are ASSERTs because the
    // lines after them index into the vector.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].isInitial);
    EXPECT_EQ(calls[0].key, "sentrel");
    EXPECT_EQ(calls[0].newValue, DefaultsValue(false));
    EXPECT_EQ(calls[0].oldValue, std::nullopt);

    defaults->set(true, "sentrel");
    defaults->set(true, "sentrel");                // unchanged: no call
    defaults->set(1, "other");                     // other key: no call
    defaults->registerDefaults({{"sentrel", 5}});  // hidden by the stored value: no call
    defaults->removeObject("sentrel");             // falls back to the registered 5
    defaults->registerDefaults({{"sentrel", 6}});
    defaults->registerDefaults({{"sentrel", 6}});  // unchanged: no call

    // The four calls are the initial one, false to true, true to 5 on removal, and 5 to 6 on the
    // second effective registration.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_FALSE(calls[1].isInitial);
    EXPECT_EQ(calls[1].oldValue, DefaultsValue(false));
    EXPECT_EQ(calls[1].newValue, DefaultsValue(true));
    EXPECT_EQ(calls[2].oldValue, DefaultsValue(true));
    EXPECT_EQ(calls[2].newValue, DefaultsValue(5));
    EXPECT_EQ(calls[3].newValue, DefaultsValue(6));

    // Without new/old the observer is only told that the key changed.
    std::vector<DefaultsChange> bare;
    auto second = defaults->addObserver("sentrel", {}, [&](const DefaultsChange& c) { bare.push_back(c); });
    EXPECT_TRUE(bare.empty());
    defaults->set("x", "sentrel");
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_EQ(bare[0].newValue, std::nullopt);
    EXPECT_EQ(bare[0].oldValue, std::nullopt);

    observation.invalidate();
    EXPECT_FALSE(observation.isValid());
    defaults->set("y", "sentrel");
    // Four calls were there before, "x" made the fifth, and "y" came after the observer was
    // removed. The second observer got both, hence 2.
    EXPECT_EQ(calls.size(), 5u);  // the change to "x" only
    EXPECT_EQ(bare.size(), 2u);
}

TEST_F(UserDefaultsTest, ObserversCanBeRemovedAndCanWriteDuringDelivery) {
    auto defaults = std::shared_ptr<UserDefaults>(open());
    int destroyedCalls = 0;
    {
        // The token dies at the end of this block, which removes the observer before "k" is ever
        // written.
        auto scoped = defaults->addObserver("k", {}, [&](const DefaultsChange&) { ++destroyedCalls; });
    }

    // Declared ahead of the observers because the first one captures both tokens by reference, and
    // the second token is filled in only later.
    DefaultsObservation first, second;
    int firstCalls = 0, secondCalls = 0;
    // The first observer removes itself and the second one, and writes another key.
    first = defaults->addObserver("k", {}, [&](const DefaultsChange&) {
        ++firstCalls;
        // The observer removes itself while it is running, and its remaining statements still use
        // the captured references afterwards.
        first.invalidate();
        second.invalidate();
        // Calls back into the store from within a delivery. This would deadlock if the store still
        // held its non-recursive mutex while calling observers.
        defaults->set(defaults->integer("k") * 10, "derived");
    });
    second = defaults->addObserver("k", {}, [&](const DefaultsChange&) { ++secondCalls; });
    std::optional<DefaultsValue> derivedSeen;
    auto derived = defaults->addObserver("derived", {.new_ = true},
                                         [&](const DefaultsChange& change) { derivedSeen = change.newValue; });

    // Writing 4 calls the first observer, which removes both tokens, so the second gets no call
    // although it was registered when the change was made. It then writes 4 * 10 = 40 to
    // "derived". Writing 5 finds neither observer, so "derived" stays at 40 and does not become
    // 50.
    defaults->set(4, "k");
    defaults->set(5, "k");
    EXPECT_EQ(destroyedCalls, 0);
    EXPECT_EQ(firstCalls, 1);
    EXPECT_EQ(secondCalls, 0);
    EXPECT_EQ(derivedSeen, DefaultsValue(40));

    // A token may outlive its store, and a moved-from token removes nothing.
    DefaultsObservation survivor = defaults->addObserver("k", {}, [](const DefaultsChange&) {});
    DefaultsObservation moved = std::move(survivor);
    // Reading the moved-from token is intended: its move constructor leaves the source with an
    // empty function, which counts as not valid.
    EXPECT_FALSE(survivor.isValid());
    // Destroys the store while `moved` and `derived` still hold tokens; the first is invalidated
    // next, the other when the test returns.
    defaults.reset();
    moved.invalidate();
}

TEST_F(UserDefaultsTest, CorruptFileIsMovedAsideReportedAndNeverOverwritten) {
    // Covers more than broken syntax: a top level that is not an object, tags with bad content or
    // an unknown name, null, and 18446744073709551615, which is 2^64 - 1 and too large for a
    // signed 64-bit integer.
    const std::vector<std::string> corrupt = {
        "{not json",
        "[1, 2, 3]",
        "\"text\"",
        "",
        R"({"a": {"$date": "yesterday"}})",
        R"({"a": {"$data": "@@@@"}})",
        R"({"a": {"$unknown": 1}})",
        R"({"a": null})",
        R"({"a": 18446744073709551615})",
        // Nested beyond what any store holds: refused before a tree is built.
        R"({"a": )" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}",
    };
    for (std::size_t i = 0; i < corrupt.size(); ++i) {
        // Shortened because the last text is two million characters long.
        SCOPED_TRACE(corrupt[i].substr(0, 40));
        writeFile(corrupt[i]);
        // Capture has to start before the store is opened, since the report is made while the
        // constructor loads the file.
        testing::internal::CaptureStderr();
        auto defaults = open();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_THAT(err, HasSubstr("corrupt"));
        EXPECT_EQ(defaults->object("a"), std::nullopt);

        // Each damaged file is kept under its own name, with its content.
        const auto copies = corruptCopies();
        // The rounds share one directory, so copies add up: after round i there must be i + 1. A
        // reused name would replace an older copy and show up as a lower count.
        ASSERT_EQ(copies.size(), i + 1);
        // Looks the copy up by content, as directory order is unspecified, and requires the
        // message to name that same path so a user can find it.
        EXPECT_TRUE(std::any_of(copies.begin(), copies.end(), [&](const fs::path& p) {
            return read(p) == corrupt[i] && err.find(p.string()) != std::string::npos;
        }));

        defaults->set("fresh", "a");
        EXPECT_TRUE(defaults->synchronize());
        // A second store reads the file while the first is still open, which shows that the store
        // recovered and writes normally again.
        EXPECT_EQ(open()->string("a"), "fresh");
    }
}

// Unlike a corrupt file, one that cannot be read may hold good settings, so it must be neither
// moved nor replaced.
TEST_F(UserDefaultsTest, UnreadableFileIsKeptAndTheStoreWorksInMemory) {
    struct Case {
        const char* name;
        std::function<bool()> prepare;  // false: not possible here
    };
    const std::vector<Case> cases = {
        {"directory in the file's place",
         [&] {
             fs::create_directories(file());
             return true;
         }},
        {"file without read permission",
         [&] {
             if (::geteuid() == 0) return false;  // root reads it anyway
             writeFile(R"({"a": 1})");
             fs::permissions(file(), fs::perms::none);
             return true;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Undoes the previous round, which may have left a directory in the file's place. In the
        // first round there is nothing to change, hence the ignored error code.
        fs::permissions(file(), fs::perms::owner_all, ec);
        fs::remove_all(directory());
        if (!c.prepare()) continue;
        // Reading the type needs access to the directory but not to the file, so this works even
        // with all permissions removed.
        const auto before = fs::status(file()).type();

        testing::internal::CaptureStderr();
        {
            // The block makes the destructor run before the checks, so its last attempt to write
            // is covered too.
            auto defaults = open();
            defaults->set("memory", "a");
            EXPECT_EQ(defaults->string("a"), "memory");
            EXPECT_FALSE(defaults->synchronize());
        }
        EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("cannot read"));
        EXPECT_EQ(fs::status(file()).type(), before);
        EXPECT_TRUE(corruptCopies().empty());
        if (before == fs::file_type::regular) {
            // Read permission returns only now, after the store is gone, to show that the content
            // is unchanged.
            fs::permissions(file(), fs::perms::owner_read);
            EXPECT_EQ(read(file()), R"({"a": 1})");
        }
    }
}

// Eight threads write keys of their own and one shared key, and the test then checks what must
// hold whatever the interleaving.
TEST_F(UserDefaultsTest, ConcurrentWritersAndReadersLeaveAConsistentFile) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 100;
    auto defaults = open();
    // Atomic because observers run on whichever thread made the change, so several may count at
    // once.
    std::atomic<int> sharedChanges{0};
    auto observation = defaults->addObserver("shared", {.new_ = true}, [&](const DefaultsChange& change) {
        EXPECT_TRUE(change.newValue && change.newValue->is<std::int64_t>());
        ++sharedChanges;
    });

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string own = "own." + std::to_string(t);
            for (int r = 0; r < kRounds; ++r) {
                defaults->set(std::int64_t{r}, own);
                // The number tells thread and round apart: thread 3 in round 42 writes 3042, so no
                // two writes carry the same value.
                defaults->set(std::int64_t{t * 1000 + r}, "shared");
                if (r % 10 == 0)
                    defaults->set(DefaultsDictionary{{"round", r}, {"list", DefaultsList{t, r}}}, own + ".nested");
                // These keys stay out of the file, which the entry count below relies on.
                if (r % 25 == 0) defaults->registerDefaults({{"registered." + std::to_string(t), r}});
                // Only this thread writes the key, so it must read back its own last value. The
                // shared key may hold another thread's number, so just its presence is checked.
                EXPECT_EQ(defaults->integer(own), r);
                EXPECT_TRUE(defaults->object("shared").has_value());
            }
        });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(defaults->synchronize());
    EXPECT_GE(sharedChanges.load(), 1);

    const auto finalShared = defaults->integer("shared");
    // The last write overall is also some thread's last write, made in round 99, so the value ends
    // in 099 whichever thread it was, for example 5099.
    EXPECT_EQ(finalShared % 1000, kRounds - 1);

    const auto json = nlohmann::json::parse(read(file()));
    // Eight own keys, eight nested dictionaries and the shared key make 17.
    EXPECT_EQ(json.size(), static_cast<std::size_t>(2 * kThreads + 1));
    auto reopened = open();
    EXPECT_EQ(reopened->integer("shared"), finalShared);
    for (int t = 0; t < kThreads; ++t) {
        const std::string own = "own." + std::to_string(t);
        EXPECT_EQ(reopened->integer(own), kRounds - 1);
        // The nested value was last written in round 90, the highest multiple of ten below 100.
        EXPECT_EQ(reopened->dictionary(own + ".nested"),
                  (DefaultsDictionary{{"round", 90}, {"list", DefaultsList{t, 90}}}));
    }
}

TEST_F(UserDefaultsTest, StandardStoreLivesUnderTheConfigDirectoryOfTheMainBundle) {
    const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
    const char* oldHome = std::getenv("HOME");
    // Copied into strings because the pointers from `getenv` may stop being valid once `setenv`
    // changes the variable. None records that a variable was not set, which differs from being set
    // to nothing.
    const std::optional<std::string> savedXdg = oldXdg ? std::optional<std::string>(oldXdg) : std::nullopt;
    const std::optional<std::string> savedHome = oldHome ? std::optional<std::string>(oldHome) : std::nullopt;

    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    EXPECT_EQ(UserDefaults::defaultRootDirectory(), root_);
    ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);  // not absolute: ignored
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(UserDefaults::defaultRootDirectory(), fs::path("/home/someone/.config"));
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(UserDefaults::defaultRootDirectory(), fs::path("/home/someone/.config"));

    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    const auto oldMain = Bundle::main();
    Bundle::setMain(Bundle::make({.identifier = "com.zelkvpn.standard-test"}));
    // Drops a standard store that may have been made earlier for another bundle, so the next use
    // builds one from the bundle just set.
    UserDefaults::setStandard(nullptr);
    UserDefaults::standard()->set("v", "k");
    EXPECT_EQ(UserDefaults::standard().get(), UserDefaults::standard().get());
    EXPECT_EQ(UserDefaults::standard()->fileURL(), root_ / "com.zelkvpn.standard-test" / "defaults.json");
    // Releases the store while the test's bundle and directory are still in place, so later users
    // do not get one tied to this temporary root.
    UserDefaults::setStandard(nullptr);
    EXPECT_TRUE(fs::exists(root_ / "com.zelkvpn.standard-test" / "defaults.json"));
    Bundle::setMain(oldMain);

    // Failed EXPECT checks do not end a test, so the environment is restored after them too.
    for (const auto& [name, value] : {std::pair{"XDG_CONFIG_HOME", savedXdg}, std::pair{"HOME", savedHome}}) {
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }

    // As path components, "." would mean the root itself and ".." its parent, while a slash would
    // lead into another directory, as "../escape" does beside the root.
    for (const char* bad : {"", ".", "..", "a/b", "../escape"}) {
        EXPECT_THROW(std::make_unique<UserDefaults>(bad, root_), std::invalid_argument) << bad;
    }
}
