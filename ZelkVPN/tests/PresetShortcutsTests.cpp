/*
 * Checks how preset shortcuts are typed, listed, opened and drawn, from the text of a link to the
 * program or opener that receives it. Every fixture builds on StringsTest, whose SetUp installs
 * the main bundle that localized texts are read from, so a derived SetUp calls it first. The list
 * tests drive the data source directly and watch its owner through a recorder. The opener tests
 * either run small scripts placed first on the PATH or pass in callbacks that record the call. The
 * Exec and icon theme tests need no bundle and work on entries and files they make themselves.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QTest>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ZelkAppCore/connection/ConnectionTarget.h"
#include "ZelkVPN/base/AppIdentifiers.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/presets/PresetShortcuts.h"
#include "ZelkVPN/presets/ShortcutOpener.h"
#include "ZelkVPN/tests/AnalyticsTestSupport.h"
#include "platform/bundle/Bundle.h"
#include "platform/desktop/Autostart.h"
#include "platform/dispatch/DispatchQueue.h"
#include "tests/support/QtTestEnvironment.h"
#include "tests/support/TestSupport.h"

namespace zelk::app::testing {
namespace {

namespace fs = std::filesystem;

// The variable exists so that the registration runs during static initialization, before the tests
// start. GoogleTest takes ownership of the environment, so nothing here may delete it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new testsupport::QtTestEnvironment);

/// The application's strings, for the texts the rows show.
class StringsTest : public ::testing::Test {
protected:
    // Runs before each test and replaces the main bundle as a whole. No TearDown puts an earlier
    // one back, so the bundle stays set after the test ends.
    void SetUp() override {
        platform::Bundle::setMain(platform::Bundle::make({.identifier = std::string("com.zelkvpn.tests.presets"),
                                                          .name = std::string("Tests"),
                                                          .resourceDirectory = ZELK_TEST_APP_RESOURCES}));
    }
};

// ---- links typed by the user

TEST_F(StringsTest, TypedLinksParseAsTheUserMeantOrFailWithTheRowsError) {
    // Like "word", this host has no dot, so its refusal alone does not fix a length limit.
    const std::string longHost(4096, 'a');
    const struct {
        std::string typed;
        std::optional<std::string> link;
    } cases[] = {
        {"zelkvpn.com", "http://zelkvpn.com"},
        {"  news.example.org/today \n", "http://news.example.org/today"},
        {"https://www.example.com/a?b=c", "https://www.example.com/a?b=c"},
        {"HTTP://a.b", "HTTP://a.b"},  // another scheme to the check, dotted host: kept as typed
        {"mailto:someone@example.com", "mailto:someone@example.com"},
        {"MAILTO:someone@example.com", "MAILTO:someone@example.com"},
        // Links that nothing would open when clicked are refused, not kept.
        {"ftp://files", std::nullopt},
        {"ftp://files.example.com/a", std::nullopt},
        {"zelkvpn-sl://generalSettings", std::nullopt},
        {"appstream:org.example.App", std::nullopt},
        {"word", std::nullopt},
        {"http://word", std::nullopt},
        {"https://localhost", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"FILE:///etc/passwd", std::nullopt},
        {"", std::nullopt},
        {" \t\n", std::nullopt},
        {longHost, std::nullopt},
        {"<b>bold</b>.com", std::nullopt},
        {"<script>alert(1)</script>", std::nullopt},
    };
    for (const auto& [typed, link] : cases) {
        // Cut to 40 characters so that the 4096-letter host does not flood a failure message. For
        // the empty text substr(0, 40) is valid and gives an empty trace.
        SCOPED_TRACE(typed.substr(0, 40));
        if (link) {
            EXPECT_EQ(ShortcutInput::parse(typed).absoluteString(), *link);
            continue;
        }
        // ADD_FAILURE is reached only if parse returns. It records the failure and lets the loop
        // go on to the next case. Just URLParsingError is caught, so an exception of another type
        // fails the test as well.
        try {
            ShortcutInput::parse(typed);
            ADD_FAILURE() << "accepted";
        } catch (const ShortcutInput::URLParsingError& error) {
            // The exception's own text is what the row shows, so it has to match the localized
            // string and not merely be of the right type.
            EXPECT_EQ(std::string(error.what()), localizedString("settingsAddShortcutURLError"));
        }
    }
}

// ---- desktop entries' Exec

TEST(DesktopEntryExec, ArgumentsFollowTheQuotingAndFieldCodesAndNeverAShell) {
    // %f, %F, %u and %U vanish, and a word made up of nothing else leaves no argument, while a
    // quoted "" leaves an empty one. %i becomes two arguments, "--icon" and the entry's Icon; %c
    // gives its Name, %k the path passed in, and %% a single percent sign. Semicolons, $( ) and
    // backticks are ordinary characters, so "app; rm" yields "app;" and "rm". An unclosed quote, a
    // blank line or a line with no argument left, such as "%u", gives no result at all.
    const struct {
        const char* exec;
        std::optional<std::vector<std::string>> arguments;
    } cases[] = {
        {"firefox %u", std::vector<std::string>{"firefox"}},
        {"/opt/app/bin/app --new-window %U", std::vector<std::string>{"/opt/app/bin/app", "--new-window"}},
        {"app \"two words\" plain", std::vector<std::string>{"app", "two words", "plain"}},
        {R"(app "a \"quoted\" \$HOME \\ x")", std::vector<std::string>{"app", R"(a "quoted" $HOME \ x)"}},
        {"app 100%% %f%F", std::vector<std::string>{"app", "100%"}},
        {"app %i %c %k", std::vector<std::string>{"app", "--icon", "editor", "Editor", "/apps/editor.desktop"}},
        {"app \"\"", std::vector<std::string>{"app", ""}},
        {"app; rm -rf ~", std::vector<std::string>{"app;", "rm", "-rf", "~"}},
        {"app $(touch /tmp/x) `id`", std::vector<std::string>{"app", "$(touch", "/tmp/x)", "`id`"}},
        {"app \"unclosed", std::nullopt},
        {"   ", std::nullopt},
        {"%u", std::nullopt},
    };
    // Each case gets the same Name and Icon, which is where "Editor" and "editor" in the expected
    // arguments come from. No file is written at the path handed over; it is there to be returned
    // for %k.
    for (const auto& [exec, arguments] : cases) {
        SCOPED_TRACE(exec);
        platform::DesktopEntry entry;
        entry.values = {{"Exec", exec}, {"Name", "Editor"}, {"Icon", "editor"}};
        EXPECT_EQ(entry.execArguments("/apps/editor.desktop"), arguments);
    }
    // A missing Exec key gives the same empty result as an Exec that cannot be split.
    EXPECT_EQ(platform::DesktopEntry{}.execArguments(), std::nullopt) << "no Exec";
}

// ---- the shortcuts list

/// Records what the list tells its owner.
class RecordingOwner final : public ShortcutEditing {
public:
    // The flag is plain storage that the list sets through its responder, so a test reads
    // owner->editing to see whether the list reported an edit as begun or ended.
    bool isShortcutEditing() const override { return editing; }
    void setShortcutEditing(bool value) override { editing = value; }
    void shortcutsDidChange() override { ++changes; }
    bool editing = false;
    // Tests ask only that this is above zero, so how many times one action notifies the owner is
    // left open.
    int changes = 0;
};

core::Shortcut link(const std::string& text, std::optional<core::Data> icon = std::nullopt) {
    // Read as a typed link is (any scheme, with or without a host).
    return *core::Shortcut::init(std::nullopt, *platform::URL::makeAbsolute(text), std::move(icon));
}

/// A list set up in a container, with desktop entries to add as applications.
class ShortcutsListTest : public StringsTest {
protected:
    // The responder is set before any test calls setUp on the list, so the recorder sees
    // everything from the first row on.
    void SetUp() override {
        StringsTest::SetUp();
        container.resize(500, 0);
        list = PreferencesPresetsEditShortcutsDataSource::make(nullptr);
        list->shortcutEditingResponder = owner;
    }
    // The file name comes from the given name, so a second call with "Editor" rewrites the same
    // file and makes a separate Shortcut with the same URL. The duplicate check in the first list
    // test relies on this.
    core::Shortcut application(const std::string& name) {
        const auto file = testsupport::writeFile(folder / (name + ".desktop"),
                                                 "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=true\n");
        return *core::Shortcut::init(std::nullopt, *platform::URL::fileURL(file), std::nullopt);
    }
    // A new link row has no shortcut until a valid link is committed; it appears here as "-"
    // instead of being dereferenced.
    std::vector<std::string> titles() const {
        std::vector<std::string> shown;
        for (const auto& row : list->shortcuts())
            shown.push_back(row->shortcut() ? row->shortcut()->localizedTitle() : "-");
        return shown;
    }
    /// Types into the field of the row under edit and presses Return.
    void type(const std::string& text) {
        // The cell is looked up on each call because a commit can end the edit. ASSERT_NE leaves
        // only this helper: the calling test carries on after the recorded failure.
        auto* cell = list->editingCell();
        ASSERT_NE(cell, nullptr);
        cell->textField->setText(QString::fromStdString(text));
        cell->commitEditing();
    }

    // Members are destroyed in reverse order, so the list goes first, while its owner, the
    // container widget and the folder with the entries still exist.
    testsupport::TemporaryDirectory folder{"zelk-shortcuts"};
    QWidget container;
    std::shared_ptr<RecordingOwner> owner = std::make_shared<RecordingOwner>();
    PreferencesPresetsEditShortcutsDataSource::Ptr list;
};

TEST_F(ShortcutsListTest, AddingEditingAndRemovingKeepOneRowInEditAndCountWhatChanged) {
    list->setUp(&container, nullptr, {link("https://news.example.org/")});
    ASSERT_NE(list->tableView(), nullptr);
    EXPECT_EQ(titles(), (std::vector<std::string>{"news.example.org"}));

    // Applications go on top; the same one twice is one row.
    list->add(application("Editor"));
    // This is another Shortcut object over the same file, so the row count stays at two only if
    // applications are compared by what they point to and not by object.
    list->add(application("Editor"));
    EXPECT_EQ(titles(), (std::vector<std::string>{"Editor", "news.example.org"}));

    // A new link row is edited on top; a second one waits; an application moves it down, still in edit.
    list->add(std::nullopt);
    EXPECT_EQ(list->editingRow(), 0);
    EXPECT_TRUE(owner->editing);
    list->add(std::nullopt);
    // The three rows are the new link, Editor and news.example.org. The second request for a link
    // row added nothing because the first is still in edit.
    EXPECT_EQ(list->shortcuts().size(), 3u);
    list->add(application("Player"));
    EXPECT_EQ(list->editingRow(), 1);
    // The rows are now Player, the new link, Editor and news.example.org. Removing row 0 while row
    // 1 is in edit has no effect, so all four remain.
    list->remove(0);
    EXPECT_EQ(list->shortcuts().size(), 4u) << "another row's remove acts during an edit";

    // An invalid link keeps the row in edit with its error; a valid one ends the edit.
    type("word");
    EXPECT_EQ(list->editingRow(), 1);
    EXPECT_TRUE(list->editingCell()->isError());
    // The container is never shown in this test, so isVisible would be false whatever the label's
    // state. isVisibleTo asks whether the label would show once its cell does.
    EXPECT_TRUE(list->editingCell()->errorLabel->isVisibleTo(list->editingCell()));
    type("shop.example.com");
    EXPECT_FALSE(list->editingRow());
    EXPECT_FALSE(owner->editing);
    EXPECT_EQ(titles(), (std::vector<std::string>{"Player", "shop.example.com", "Editor", "news.example.org"}));

    // Editing a link to the same URL keeps its shortcut; to another gives a new one.
    const auto before = list->shortcuts()[1]->shortcut()->uuid();
    list->beginEditing(1);
    type("http://shop.example.com");
    EXPECT_EQ(list->shortcuts()[1]->shortcut()->uuid(), before);
    list->beginEditing(1);
    type("blog.example.com");
    EXPECT_NE(list->shortcuts()[1]->shortcut()->uuid(), before);

    // An empty new link row ended without a link goes away: one link added, one removed.
    list->add(std::nullopt);
    // Empty text does not parse either, but a new row has no earlier link to fall back on, so it
    // is dropped instead of staying in edit with an error as "word" did.
    type("");
    // The indices follow the list as it shrinks: Player, blog, Editor and news lose row 0, after
    // which news.example.org is at row 2.
    list->remove(0);  // Player
    list->remove(2);  // news.example.org
    EXPECT_EQ(titles(), (std::vector<std::string>{"blog.example.com", "Editor"}));
    const auto& counts = list->editingStats();
    EXPECT_EQ(counts.linksAdded, 2);
    EXPECT_EQ(counts.linksRemoved, 2);
    // Editor and Player make two. The repeated Editor is not counted, nor is the removal of Player
    // that was ignored during the edit, which is why appsRemoved is 1.
    EXPECT_EQ(counts.appsAdded, 2);
    EXPECT_EQ(counts.appsRemoved, 1);
    EXPECT_GT(owner->changes, 0);
}

TEST_F(ShortcutsListTest, RowsAlternateTheirBackgroundAndOnlyLinkRowsStartAnEditOnAClick) {
    list->setUp(&container, nullptr, {link("https://a.example.com"), link("https://b.example.com")});
    // The application goes on top, which leaves it in row 0 and the two links in rows 1 and 2. The
    // checks on row numbers below depend on that order.
    list->add(application("Editor"));
    // Showing the container and processing events lets Qt lay out the rows before their widgets
    // are inspected and clicked.
    container.show();
    QApplication::processEvents();
    auto* table = list->tableView();
    const QColor even(0xF9, 0xFA, 0xF9);
    for (int row = 0; row < 3; ++row) {
        auto* cell = dynamic_cast<PresetShortcutDisplayCell*>(table->viewAtRow(row));
        ASSERT_NE(cell, nullptr) << row;
        // Even rows fill their background and odd ones leave it unpainted, so the colour is
        // checked for even rows alone.
        EXPECT_EQ(cell->autoFillBackground(), row % 2 == 0) << row;
        if (row % 2 == 0) {
            EXPECT_EQ(cell->palette().color(QPalette::Window), even) << row;
        }
        // The callback is what a click uses to ask for an edit. An application row has none set,
        // since its entry is not a link to be typed.
        EXPECT_EQ(static_cast<bool>(cell->beginEditingCallback), row != 0) << row;
    }
    QTest::mouseClick(table->viewAtRow(1), Qt::LeftButton);
    EXPECT_FALSE(list->editingRow()) << "the edit starts after the click";
    // The click only queues the edit. Until the run loop is drained editingRow is still empty;
    // afterwards it is the clicked row, 1.
    platform::RunLoop::drain();
    EXPECT_EQ(list->editingRow(), 1);
}

TEST_F(ShortcutsListTest, ALoadedIconReachesEveryRowOfItsLinkAndOnlyWebLinksAreAskedFor) {
    // With Editor added on top, the rows become Editor 0, a.example.com 1, the ftp link 2 and
    // a.example.com again 3, which gives the indices used below.
    list->setUp(&container, nullptr,
                {link("https://a.example.com"), link("ftp://files.example.com"), link("https://a.example.com")});
    // The same link twice is accepted from the store as it is.
    list->add(application("Editor"));
    ASSERT_EQ(list->getNextIconLoadURL()->absoluteString(), "https://a.example.com");
    // A plain red image is encoded to PNG in memory, so the list gets bytes like those a download
    // delivers. The buffer must be open for writing before save, and it writes straight into the
    // byte array.
    QImage red(8, 8, QImage::Format_ARGB32);
    red.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    red.save(&buffer, "PNG");
    // The loaded data is matched to rows by URL, not by position, so one answer has to serve rows
    // 1 and 3 alike and leave the ftp row as it was.
    list->didLoadIcon(*platform::URL::make("https://a.example.com"), core::Data(png.begin(), png.end()));
    for (const std::size_t row : {1u, 3u}) {
        EXPECT_EQ(list->shortcuts()[row]->iconImage().pixelColor(4, 4), QColor(Qt::red)) << row;
    }
    EXPECT_NE(list->shortcuts()[2]->iconImage().pixelColor(4, 4), QColor(Qt::red));
    // Both web rows have their icon by now, so no request is left, even though the ftp and
    // application rows still have no loaded one.
    EXPECT_EQ(list->getNextIconLoadURL(), std::nullopt) << "ftp and file links are never fetched";
}

// ---- opening shortcuts

/// A private XDG tree with a desktop entry whose program records its arguments, a
/// recording xdg-open first on the PATH, and a tracker over recorded hits.
class ShortcutOpenerTest : public StringsTest {
protected:
    void SetUp() override {
        StringsTest::SetUp();
        // Kept so that TearDown can restore it. getenv returns null for an unset variable, which
        // must not reach a std::string; it is stored as empty text.
        oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
        const fs::path bin = home / "bin";
        fs::create_directories(bin);
        // Makes an executable that writes each of its arguments on a line of its own. It writes to
        // a ".tmp" file and then renames it, so the record appears complete or not at all;
        // otherwise lines() could see the file exist and read it half written.
        const auto script = [&bin](const char* name, const fs::path& record) {
            const auto file = testsupport::writeFile(
                bin / name, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + record.string() +
                                ".tmp\"\nmv \"" + record.string() + ".tmp\" \"" + record.string() + "\"\n");
            ::chmod(file.c_str(), 0755);
        };
        // Both names are found through the PATH set below. Since the test's bin folder comes
        // first, its xdg-open is picked ahead of an installed one and no real browser opens.
        script("record-args", home / "args");
        script("xdg-open", home / "opened");
        ::setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);
        fs::create_directories(home / "applications");
        // The Exec line mixes the cases that matter at launch: %c for the name, a quoted argument
        // with shell characters, %U that must disappear and %k for the entry's own path.
        entry = testsupport::writeFile(home / "applications" / "recorder.desktop",
                                       "[Desktop Entry]\nType=Application\nName=Recorder\nIcon=recorder\n"
                                       "Exec=record-args --name %c \"two words; $(id)\" %U %k\n");
    }
    // The PATH belongs to the whole process, so leaving the test's folder in it would affect the
    // tests that run afterwards.
    void TearDown() override { ::setenv("PATH", oldPath.c_str(), 1); }

    // Only the suggestion differs between presets, and it ends up as the last part of the reported
    // hit, as in "preset_shortcuts/open_saved_app/downloads".
    core::Preset preset(core::Preset::Suggestion suggestion) {
        return core::Preset("Work", suggestion, std::nullopt, core::ConnectionTarget::quick().primaryKey(), false,
                            std::nullopt);
    }
    // The started program runs on its own, so its record is waited for. If it never appears, the
    // failure is recorded and an empty list returned, without trying to read a missing file.
    std::vector<std::string> lines(const fs::path& file) {
        EXPECT_TRUE(testsupport::eventually([&file] { return fs::exists(file); })) << file;
        std::vector<std::string> result;
        std::istringstream text(fs::exists(file) ? testsupport::readFile(file) : "");
        for (std::string line; std::getline(text, line);) result.push_back(line);
        return result;
    }

    testsupport::TemporaryDirectory home{"zelk-opener"};
    std::string oldPath;
    fs::path entry;
    std::shared_ptr<RecordingHits> hits = std::make_shared<RecordingHits>();
    // Declared after hits because its initializer uses that member; members are initialized in the
    // order they are declared.
    PresetEventsTracker::Ptr tracker =
        std::make_shared<PresetEventsTracker>(std::vector<AnalyticsTrackable::Ptr>{hits});
};

TEST_F(ShortcutOpenerTest, AnApplicationStartsFromItsExecAndALinkReachesTheOpenerAsOneArgument) {
    // Given no callbacks, the opener really starts programs, so this test covers the whole way
    // from the shortcut to the arguments a process receives.
    ShortcutOpener opener(tracker);
    const auto app = *core::Shortcut::init(std::nullopt, *platform::URL::fileURL(entry), std::nullopt);
    opener.open(app, preset(core::Preset::Suggestion::downloads));
    // From "--name %c \"two words; $(id)\" %U %k" four arguments arrive: %c turned into Recorder,
    // the quoted part stayed whole and unexpanded, %U left nothing and %k gave the path.
    EXPECT_EQ(lines(home / "args"),
              (std::vector<std::string>{"--name", "Recorder", "two words; $(id)", entry.string()}));

    const auto web = link("https://news.example.org/a?b=c&d=e");
    opener.open(web, preset(core::Preset::Suggestion::browsing));
    // One recorded line means one argument. Had a shell seen the link, the "&" would have cut it
    // short after "b=c".
    EXPECT_EQ(lines(home / "opened"), (std::vector<std::string>{"https://news.example.org/a?b=c&d=e"}));

    // A mail link reaches the opener once the desktop names a mail program.
    const auto mailer = testsupport::writeFile(home / "bin" / "xdg-mime", "#!/bin/sh\necho mail.desktop\n");
    ::chmod(mailer.c_str(), 0755);
    // The record of the web link must go first, or lines() would find it at once and return the
    // old URL.
    fs::remove(home / "opened");
    opener.open(link("mailto:someone@example.com"), preset(core::Preset::Suggestion::speed));
    EXPECT_EQ(lines(home / "opened"), (std::vector<std::string>{"mailto:someone@example.com"}));

    // A mail link is reported as open_saved_link, just like a web link; only applications have a
    // hit of their own.
    EXPECT_EQ(hits->hits, (std::vector<std::string>{"preset_shortcuts/open_saved_app/downloads",
                                                    "preset_shortcuts/open_saved_link/browsing",
                                                    "preset_shortcuts/open_saved_link/speed"}));
}

TEST_F(ShortcutOpenerTest, WebLinksGoToTheBrowserMailLinksToTheMailProgramAndNoOtherLinkAnywhere) {
    std::vector<std::string> opened;
    std::vector<std::string> mailed;
    // The callbacks are, in order, for starting programs, for web links and for mail links. The
    // first stays empty because this test opens no application.
    ShortcutOpener opener(tracker, {{},
                                    [&opened](const std::string& url) {
                                        opened.push_back(url);
                                        return true;
                                    },
                                    [&mailed](const std::string& url) {
                                        mailed.push_back(url);
                                        return true;
                                    }});
    // Stored links of schemes the editor refuses (an earlier version kept them) open nothing.
    const struct {
        const char* url;
        // Points to the list the link has to land in; null means that neither callback may be
        // called.
        std::vector<std::string>* reaches;
    } cases[] = {
        {"https://news.example.org/a", &opened},
        {"HTTP://news.example.org/b", &opened},
        {"mailto:someone@example.com?subject=Hi", &mailed},
        {"MAILTO:someone@example.com", &mailed},
        {"ftp://files.example.org/c", nullptr},
        {"zelkvpn-sl://generalSettings", nullptr},
        {"appstream:org.example.App", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto shortcut = link(c.url);
        // canOpenLink has to agree with what open does, so each case checks both against the same
        // expectation.
        EXPECT_EQ(ShortcutOpener::canOpenLink(shortcut.url()), c.reaches != nullptr);
        const auto before = opened.size() + mailed.size();
        opener.open(shortcut, preset(core::Preset::Suggestion::browsing));
        // Counting both lists together catches a link that goes to both callbacks. The check on
        // back() then tells that it went to the right one.
        EXPECT_EQ(opened.size() + mailed.size(), before + (c.reaches ? 1 : 0));
        if (c.reaches) {
            EXPECT_EQ(c.reaches->back(), shortcut.url().absoluteString());
        }
    }
    EXPECT_EQ(hits->hits.size(), std::size(cases)) << "every open is reported, opened or not";
}

TEST_F(ShortcutOpenerTest, AnEntryGoneOrBrokenStartsNothingButTheOpenIsReported) {
    std::vector<std::string> started;
    // Programs and web links are recorded in the same list, so an application that was wrongly
    // passed on as a link would show up too.
    ShortcutOpener opener(tracker, {[&started](const fs::path& program, const std::vector<std::string>&) {
                                        started.push_back(program.string());
                                        return true;
                                    },
                                    [&started](const std::string& url) {
                                        started.push_back(url);
                                        return true;
                                    }});
    const auto app = *core::Shortcut::init(std::nullopt, *platform::URL::fileURL(entry), std::nullopt);
    // The shortcut was made while the entry existed and is reused for all three opens, so the
    // entry has to be read at the time of opening, not when the shortcut is created.
    fs::remove(entry);
    opener.open(app, preset(core::Preset::Suggestion::speed));
    testsupport::writeFile(entry, "[Desktop Entry]\nName=Broken\nExec=record-args \"unclosed\n");
    opener.open(app, preset(core::Preset::Suggestion::speed));
    // The third entry names its program by a relative path with a slash. Nothing starts for it,
    // whereas the bare name record-args is found on the PATH in the first opener test.
    testsupport::writeFile(entry, "[Desktop Entry]\nName=Relative\nExec=bin/record-args\n");
    opener.open(app, preset(core::Preset::Suggestion::speed));
    EXPECT_TRUE(started.empty());
    EXPECT_EQ(hits->hits.size(), 3u);
    EXPECT_EQ(ShortcutOpener::commandLine(home / "missing.desktop"), std::nullopt);
}

TEST_F(ShortcutOpenerTest, IconsComeFromStoredDataThenTheEntryThenTheLetter) {
    QImage blue(8, 8, QImage::Format_ARGB32);
    blue.fill(Qt::blue);
    // The icon is a real file given by its absolute path in the entry, so the result does not
    // depend on the icon theme of the machine.
    blue.save(QString::fromStdString((home / "icon.png").string()));
    testsupport::writeFile(
        entry, "[Desktop Entry]\nName=Recorder\nExec=record-args\nIcon=" + (home / "icon.png").string() + "\n");
    const auto app = *core::Shortcut::init(std::nullopt, *platform::URL::fileURL(entry), std::nullopt);
    const QImage fromEntry = shortcutIconImage(app, IconTheme::current());
    EXPECT_EQ(fromEntry.pixelColor(fromEntry.width() / 2, fromEntry.height() / 2), QColor(Qt::blue));
    // This link has neither stored icon data nor an entry to read one from, yet the image must not
    // be null: a row always has something to draw.
    const QImage letter = shortcutIconImage(link("https://www.example.com"), IconTheme::current());
    EXPECT_FALSE(letter.isNull());
    EXPECT_NE(letter.pixelColor(letter.width() / 2, 1), QColor(Qt::blue));
}

// ---- icons of the desktop's theme, found without QIcon

TEST(IconThemeFiles, TheNearestSizeInTheThemeThenItsParentsThenHicolorThenTheFallbacks) {
    const testsupport::TemporaryDirectory folder{"zelk-icon-themes"};
    const fs::path first = folder.path() / "first";
    const fs::path second = folder.path() / "second";
    // Writes a square PNG of the given side, creating its folders first, because QImage::save does
    // not create them. The ASSERT leaves only the lambda, not the test.
    const auto icon = [](const fs::path& file, int side) {
        fs::create_directories(file.parent_path());
        QImage image(side, side, QImage::Format_ARGB32);
        image.fill(Qt::blue);
        ASSERT_TRUE(image.save(QString::fromStdString(file.string())));
    };
    const auto write = [](const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        testsupport::writeFile(file, text);
    };
    // The directories cover each kind of match for a request of 32: fixed sizes on either side of
    // it, a scalable range of 8 to 512 that includes it, and a nominal 32 that is meant for scale
    // 2.
    write(first / "Zelkish" / "index.theme",
          "[Icon Theme]\nName=Zelkish\nInherits=Parent\n"
          "Directories=16x16/apps,24x24/apps,48x48/apps,scalable/apps,32x32@2/apps\n\n"
          "[16x16/apps]\nSize=16\nType=Fixed\n[24x24/apps]\nSize=24\nType=Fixed\n"
          "[48x48/apps]\nSize=48\nType=Fixed\n"
          "[scalable/apps]\nSize=64\nType=Scalable\nMinSize=8\nMaxSize=512\n"
          "[32x32@2/apps]\nSize=32\nScale=2\n");
    write(first / "Parent" / "index.theme", "[Icon Theme]\nDirectories=32x32/apps\n[32x32/apps]\nSize=32\n");
    // Neither Zelkish nor Parent names hicolor in an Inherits line, so an icon found here shows
    // that the search adds this theme by itself.
    write(first / "hicolor" / "index.theme", "[Icon Theme]\nDirectories=32x32/apps\n[32x32/apps]\nSize=32\n");
    icon(first / "Zelkish/16x16/apps/near.png", 16);
    icon(first / "Zelkish/24x24/apps/near.png", 24);
    icon(first / "Zelkish/48x48/apps/near.png", 48);
    icon(first / "Zelkish/16x16/apps/vector.png", 16);
    write(first / "Zelkish/scalable/apps/vector.svg",
          R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"></svg>)");
    icon(first / "Zelkish/32x32@2/apps/doubled.png", 64);
    // The second search path has no index.theme for Zelkish, so the directories listed in the
    // first one have to be tried under both paths.
    icon(second / "Zelkish/48x48/apps/elsewhere.png", 48);  // the theme's folder in a second search path
    icon(first / "Parent/32x32/apps/inherited.png", 32);
    icon(first / "hicolor/32x32/apps/doubled.png", 32);
    icon(first / "hicolor/32x32/apps/lastresort.png", 32);
    icon(folder.path() / "pixmaps/loose.png", 32);

    const IconTheme theme{"Zelkish",
                          {QString::fromStdString(first.string()), QString::fromStdString(second.string())},
                          {QString::fromStdString((folder.path() / "pixmaps").string())}};
    // Distance decides among fixed sizes: for 32, size 24 is off by 8 while 16 and 48 are off by
    // 16. For "vector" the scalable file wins over the 16 pixel PNG.
    // "../Parent/32x32/apps/inherited" would lead from the Zelkish folder to an existing file, yet
    // a name that climbs out of a folder finds nothing, and neither does an empty one.
    const struct {
        const char* name;
        std::optional<fs::path> file;
    } cases[] = {
        {"near", first / "Zelkish/24x24/apps/near.png"},         // 24 is nearer 32 than 16 or 48
        {"vector", first / "Zelkish/scalable/apps/vector.svg"},  // scalable to 32: exact
        {"elsewhere", second / "Zelkish/48x48/apps/elsewhere.png"},
        {"inherited", first / "Parent/32x32/apps/inherited.png"},
        {"doubled", first / "hicolor/32x32/apps/doubled.png"},  // the theme has it only at scale 2
        {"lastresort", first / "hicolor/32x32/apps/lastresort.png"},
        {"loose", folder.path() / "pixmaps/loose.png"},
        {"absent", std::nullopt},
        {"../Parent/32x32/apps/inherited", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = theme.find(c.name, 32);
        // An ASSERT, because the lines below dereference c.file whenever something was found.
        ASSERT_EQ(found.has_value(), c.file.has_value());
        if (found) {
            // Both paths are normalized first, so a doubled slash or a "." left over from joining
            // folders does not count as a difference.
            EXPECT_EQ(fs::path(found->toStdString()).lexically_normal(), c.file->lexically_normal());
        }
    }

    // The image is read at most 32 pixels wide, by name or from an absolute file.
    const QImage big = theme.image("near", 32);
    // The nearest file is 24 pixels wide and is returned at that size, not enlarged to 32. The 48
    // pixel file below, given by its absolute path, is reduced to 32.
    EXPECT_EQ(big.size(), QSize(24, 24));
    EXPECT_EQ(theme.image(QString::fromStdString((first / "Zelkish/48x48/apps/near.png").string()), 32).size(),
              QSize(32, 32));
    EXPECT_TRUE(theme.image("absent", 32).isNull());
    // Without a theme name, hicolor alone.
    const IconTheme unnamed{{}, theme.searchPaths, {}};
    // The search paths are the same, but "near" exists only in Zelkish, which is no longer named,
    // while "lastresort" lies in hicolor and is still found.
    EXPECT_EQ(unnamed.find("near", 32), std::nullopt);
    EXPECT_TRUE(unnamed.find("lastresort", 32));
}

}  // namespace
}  // namespace zelk::app::testing
