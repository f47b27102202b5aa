/*
 * Checks how troubleshooting topics travel from remote configuration to the help menu. The
 * provider tests write a JSON list into a temporary main bundle, ask for one group type, and
 * compare both the decoded titles and the error lines found in the log files. The menu tests build
 * a menu from ready-made groups, call populate, and inspect or trigger the resulting actions by
 * position. Analytics hits and opened addresses go to in-memory recorders, so no browser is
 * needed. The main bundle and XDG_CACHE_HOME are process-wide state, so tests that replace them
 * save the old values first.
 */
#include <gtest/gtest.h>

#include <QAction>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ZelkLogger/ZelkLogFileManager.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/support/HelpMenu.h"
#include "ZelkVPN/support/TroubleshootTopics.h"
#include "ZelkVPN/tests/AnalyticsTestSupport.h"
#include "ZelkVPN/uikit/ViewHelpers.h"
#include "platform/bundle/Bundle.h"
#include "tests/support/TestSupport.h"

// The binary's Qt application and bundle are set up in ToolbarStatusViewTests.cpp.

namespace zelk::app {
namespace {

namespace fs = std::filesystem;
using Type = TroubleshootGroup::GroupType;

/// A main bundle whose only resource is a remote-configuration defaults file,
/// with the log files in a private cache folder; both put back afterwards.
class RemoteConfigFixture {
public:
    RemoteConfigFixture() : savedBundle_(platform::Bundle::main()) {
        // The value is copied into a string before setenv runs, because the pointer from getenv
        // may not survive a change to the variable.
        if (const char* cache = std::getenv("XDG_CACHE_HOME")) savedCache_ = cache;
        ::setenv("XDG_CACHE_HOME", (directory_.path() / "cache").c_str(), 1);
    }
    // This body runs before directory_ is destroyed, so the main bundle has stopped pointing into
    // the temporary folder by the time that member goes away.
    ~RemoteConfigFixture() {
        platform::Bundle::setMain(savedBundle_);
        if (savedCache_) {
            ::setenv("XDG_CACHE_HOME", savedCache_->c_str(), 1);
        } else {
            ::unsetenv("XDG_CACHE_HOME");
        }
    }

    /// "connection_issues" holding `value`, or no such key.
    void useValue(const std::optional<std::string>& value) {
        // The counter rises before use, so the first call makes "resources1" and a second would
        // make "resources2". The bundle identifier gets the same number, so no two calls on one
        // fixture share a folder or an identifier.
        const fs::path resources = directory_.path() / ("resources" + std::to_string(++generation_));
        // The value is stored as a JSON string, not as nested JSON. Broken text such as an
        // unfinished list is escaped by dump, so the defaults file stays valid and only the inner
        // decoding can fail. The other key keeps the file a non-empty object when there is no
        // value.
        nlohmann::json defaults = {{"mqtt_topics", R"({"categories": []})"}};
        if (value) defaults["connection_issues"] = *value;
        fs::create_directories(resources);
        testsupport::writeFile(resources / "RemoteConfigDefaults.json", defaults.dump());
        platform::Bundle::setMain(
            platform::Bundle::make({.identifier = "com.zelkvpn.tests.troubleshoot" + std::to_string(generation_),
                                    .resourceDirectory = resources}));
    }

    /// The lines of the current main bundle's log files that report a remote-configuration error.
    std::vector<std::string> configErrorLines() const {
        std::vector<std::string> lines;
        std::error_code ec;
        // The error_code overloads do not throw. If the log folder cannot be opened, for instance
        // because nothing was logged, the loop is skipped and the result is empty.
        for (fs::directory_iterator it(logger::ZelkLogFileManager::appLogsDirectory(), ec), end; !ec && it != end;
             it.increment(ec)) {
            std::istringstream text(testsupport::readFile(it->path()));
            for (std::string line; std::getline(text, line);) {
                if (line.find("Remote config error: ") != std::string::npos) lines.push_back(line);
            }
        }
        return lines;
    }

private:
    // Declared first, so the folder exists before the constructor body uses its path and outlives
    // the other members.
    testsupport::TemporaryDirectory directory_;
    platform::Bundle::Ptr savedBundle_;
    // Empty means the variable was not set at all, which the destructor must tell apart from a
    // variable set to an empty text.
    std::optional<std::string> savedCache_;
    int generation_ = 0;
};

nlohmann::json topic(const std::string& title, const std::string& url = "https://support.zelkvpn.com/a") {
    return {{"iconName", "troubleshootWebsite"}, {"title", title}, {"url", url}};
}

// The type is plain text rather than the enum, so a test can write a type that the enum does not
// have, such as "slowness".
nlohmann::json group(const std::string& type, std::vector<nlohmann::json> topics) {
    return {{"type", type}, {"topics", topics}};
}

// Each row gives a stored value, the type asked for, the expected titles and whether an error is
// logged. Finding no group is not an error in itself: an empty list, a missing key or a list
// without the type gives no group and no log line, while a value that fails to decode gives no
// group and one line.
TEST(TroubleshootTopicsProvider, PicksTheFirstGroupOfTheTypeOrNoneAndLogsOnlyDecodingFailures) {
    struct Case {
        const char* name;
        std::optional<std::string> value;
        Type requested;
        std::optional<std::vector<std::string>> titles;  // none: no group
        bool logged;
    };
    // A valid group that also leads some of the failing lists. Asking for timeout there still
    // yields nothing, which shows that one bad topic or unknown type elsewhere rejects the whole
    // list, not just its own group.
    const auto timeoutGroup = group("timeout", {topic("Times out")});
    auto noIcon = topic("No icon");
    noIcon.erase("iconName");
    // Unknown keys are added at both levels, on the group and on its first topic, since each level
    // is decoded from its own object.
    auto extraKeys = group("connectivity", {topic("Extra")});
    extraKeys["priority"] = 3;
    extraKeys["topics"][0]["colour"] = "red";
    const std::vector<Case> cases{
        {"two groups of one type",
         nlohmann::json{timeoutGroup, group("connectivity", {topic("First"), topic("Second")}),
                        group("connectivity", {topic("Third")})}
             .dump(),
         Type::connectivity, std::vector<std::string>{"First", "Second"}, false},
        {"the other type", nlohmann::json{group("connectivity", {topic("C")}), timeoutGroup}.dump(), Type::timeout,
         std::vector<std::string>{"Times out"}, false},
        {"other keys are ignored", nlohmann::json{extraKeys}.dump(), Type::connectivity,
         std::vector<std::string>{"Extra"}, false},
        {"no group of the type", nlohmann::json{timeoutGroup}.dump(), Type::connectivity, std::nullopt, false},
        {"a topic lacks iconName", nlohmann::json{timeoutGroup, group("connectivity", {topic("A"), noIcon})}.dump(),
         Type::timeout, std::nullopt, true},
        {"unknown type", nlohmann::json{timeoutGroup, group("slowness", {topic("S")})}.dump(), Type::timeout,
         std::nullopt, true},
        {"malformed URL", nlohmann::json{group("timeout", {topic("Bad", "https://exa mple.com/x")})}.dump(),
         Type::timeout, std::nullopt, true},
        {"relative URL", nlohmann::json{group("timeout", {topic("Bad", "/articles/1")})}.dump(), Type::timeout,
         std::nullopt, true},
        {"a title that is no text",
         nlohmann::json{group("timeout", {{{"iconName", "i"}, {"title", 4}, {"url", "https://a.b"}}})}.dump(),
         Type::timeout, std::nullopt, true},
        {"no JSON", std::string("[{\"type\": "), Type::timeout, std::nullopt, true},
        {"empty list", std::string("[]"), Type::timeout, std::nullopt, false},
        {"missing value", std::nullopt, Type::connectivity, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each row gives it its own cache folder, so error lines from earlier
        // rows are not counted.
        RemoteConfigFixture config;
        config.useValue(c.value);
        const auto found = TroubleshootTopicsProvider::group(c.requested);
        // An assertion rather than an expectation, because the titles are dereferenced below. On
        // failure the logged errors are printed, which usually tell why decoding stopped.
        ASSERT_EQ(found.has_value(), c.titles.has_value()) << ::testing::PrintToString(config.configErrorLines());
        if (found) {
            EXPECT_EQ(found->type, c.requested);
            std::vector<std::string> titles;
            for (const auto& t : found->topics) titles.push_back(t.title);
            // The order counts too. For the row with two connectivity groups the result must be
            // First, Second; Third would appear here if the groups were merged.
            EXPECT_EQ(titles, *c.titles);
        }
        const auto lines = config.configErrorLines();
        // Must stop the test on a mismatch, because lines[0] is read next. The exact count also
        // catches an error that is reported twice.
        ASSERT_EQ(lines.size(), c.logged ? 1u : 0u);
        if (c.logged) {
            // The log names the setting connectionIssues, although the key in the defaults file is
            // connection_issues.
            EXPECT_NE(lines[0].find(", decoding: connectionIssues"), std::string::npos) << lines[0];
        }
    }
}

// Uses no RemoteConfigFixture, so the groups come from the main bundle of the test binary. It
// guards the real content: an icon name without an image or an article outside the knowledge base
// fails here.
TEST(TroubleshootTopicsProvider, TheShippedDefaultsOfferBothKindsWithImagesAndSupportArticles) {
    for (auto type : {Type::connectivity, Type::timeout}) {
        SCOPED_TRACE(TroubleshootGroup::rawValue(type));
        const auto found = TroubleshootTopicsProvider::group(type);
        ASSERT_TRUE(found);
        EXPECT_FALSE(found->topics.empty());
        for (const auto& t : found->topics) {
            EXPECT_FALSE(imageNamed(t.iconName).isNull()) << t.iconName;
            EXPECT_TRUE(t.url.starts_with(HelpMenu::knowledgeBaseAddress)) << t.url;
            EXPECT_FALSE(t.title.empty());
        }
    }
}

// ---- the menu

struct MenuFixture {
    MenuFixture() {
        dependencies.eventHandlers = [this] { return std::vector<AnalyticsTrackable::Ptr>{hits}; };
        dependencies.openURL = [this](const std::string& url) {
            // The number of hits so far is stored with the address, which turns the order of
            // reporting and opening into something a test can compare.
            opened.push_back(url + " after " + std::to_string(hits->hits.size()) + " hits");
            return true;
        };
    }
    std::shared_ptr<testing::RecordingHits> hits = std::make_shared<testing::RecordingHits>();
    std::vector<std::string> opened;
    TroubleshootTopicsMenu::Dependencies dependencies;
};

// Populating a menu with these gives seven actions: header 0, topics 1 and 2, separator 3, header
// 4, topic 5, separator 6. The tests below rely on those positions. The second topic names a
// missing image on purpose.
const std::vector<TroubleshootGroup> twoGroups{
    {Type::connectivity,
     {{"troubleshootWebsite", "Websites", "https://support.zelkvpn.com/w"},
      {"noSuchImage", "Speed", "https://support.zelkvpn.com/s"}}},
    {Type::timeout, {{"troubleshootTimeout", "Times out", "https://support.zelkvpn.com/t"}}},
};

TEST(TroubleshootTopicsMenu, ListsEachGroupUnderAGreyHeaderWithIndentedTopicsAndASeparator) {
    MenuFixture fixture;
    TroubleshootTopicsMenu menu(twoGroups, fixture.dependencies);
    // Construction only stores the groups; the actions appear once populate is called.
    EXPECT_TRUE(menu.actions().isEmpty());
    EXPECT_TRUE(menu.title().isEmpty());
    menu.populate(menu.groups);

    const auto actions = menu.actions();
    std::vector<std::string> layout;
    for (const auto* action : actions) {
        layout.push_back(action->isSeparator() ? "---" : action->text().toStdString());
    }
    const std::string header = strings::whatsYourProblem();
    EXPECT_EQ(layout, (std::vector<std::string>{header, " Websites", " Speed", "---", header, " Times out", "---"}));

    for (int index : {0, 4}) {
        const QAction* headerItem = actions[index];
        EXPECT_FALSE(headerItem->isEnabled());
        EXPECT_EQ(headerItem->font().pixelSize(), 11);
        // A header carries no topic, and that is what makes the selection handler ignore it.
        EXPECT_FALSE(headerItem->data().isValid());
    }
    // The grey comes from the palette's disabled colour, so it reaches the headers only because
    // they are disabled. One third is 85 of 255 per channel.
    EXPECT_EQ(menu.palette().color(QPalette::Disabled, QPalette::Text), QColor::fromRgbF(1.0 / 3, 1.0 / 3, 1.0 / 3));
    EXPECT_NE(menu.palette().color(QPalette::Disabled, QPalette::Text),
              menu.palette().color(QPalette::Active, QPalette::Text));

    for (int index : {1, 2, 5}) {
        EXPECT_TRUE(actions[index]->isEnabled());
        // The type is checked first because value() returns a default-constructed topic when the
        // data holds something else.
        EXPECT_EQ(actions[index]->data().metaType(), QMetaType::fromType<TroubleshootGroup::Topic>());
    }
    EXPECT_EQ(actions[5]->data().value<TroubleshootGroup::Topic>().url, "https://support.zelkvpn.com/t");
    EXPECT_FALSE(actions[1]->icon().isNull());
    EXPECT_TRUE(actions[2]->icon().isNull());  // the application has no such image
}

TEST(TroubleshootTopicsMenu, AnIconNameFromTheConfigurationIsOnlyEverANameInTheImagesFolder) {
    // Every name below reaches an SVG file when joined to the images folder as a path: only
    // the plain name may show one.
    testsupport::TemporaryDirectory folder;
    const fs::path resources = folder.path() / "resources";
    const std::string svg =
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"><rect width="16" height="16"/></svg>)";
    fs::create_directories(resources / "images" / "a");
    for (const auto& file :
         {resources / "images" / "plain.svg", resources / "outside.svg", resources / "images" / "a" / "b.svg",
          resources / "images" / "a\\b.svg", folder.path() / "abs.svg"}) {
        testsupport::writeFile(file, svg);
    }
    const auto saved = platform::Bundle::main();
    platform::Bundle::setMain(
        platform::Bundle::make({.identifier = "com.zelkvpn.tests.troubleshoot.icons", .resourceDirectory = resources}));
    // Joined to resources/images, "../outside" leads to outside.svg one level up and "../../abs"
    // to abs.svg two levels up. An absolute path replaces the folder altogether when joined, and
    // the backslash name is an ordinary file name on Linux.
    const std::vector<std::pair<std::string, bool>> cases{
        {"plain", true},      {"../outside", false}, {(folder.path() / "abs").string(), false},
        {"../../abs", false}, {"a/b", false},        {"a\\b", false},
        {"", false},
    };
    MenuFixture fixture;
    std::vector<TroubleshootGroup> groups{{Type::timeout, {}}};
    for (const auto& [name, _] : cases) groups[0].topics.push_back({name, "Topic", "https://support.zelkvpn.com/t"});
    TroubleshootTopicsMenu menu(groups, fixture.dependencies);
    menu.populate(menu.groups);
    const auto actions = menu.actions();
    // One group adds a header and a separator around its topics, so seven names give nine actions,
    // and the topic for case i sits at i + 1.
    ASSERT_EQ(actions.size(), static_cast<qsizetype>(cases.size() + 2));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(!actions[static_cast<int>(i + 1)]->icon().isNull(), cases[i].second) << cases[i].first;
    }
    platform::Bundle::setMain(saved);
}

TEST(TroubleshootTopicsMenu, ChoosingATopicReportsItsTitleThenOpensTheArticle) {
    MenuFixture fixture;
    TroubleshootTopicsMenu menu(twoGroups, fixture.dependencies);
    menu.populate(menu.groups);
    menu.actions()[2]->trigger();
    menu.actions()[5]->trigger();

    EXPECT_EQ(fixture.hits->hits, (std::vector<std::string>{"appUsage/connectionTroubleshoot/Speed",
                                                            "appUsage/connectionTroubleshoot/Times out"}));
    // The first address must read "after 1 hits". If the article were opened before the report, it
    // would read "after 0 hits".
    EXPECT_EQ(fixture.opened, (std::vector<std::string>{"https://support.zelkvpn.com/s after 1 hits",
                                                        "https://support.zelkvpn.com/t after 2 hits"}));
}

TEST(TroubleshootTopicsMenu, AnItemThatCarriesNoTopicDoesNothing) {
    MenuFixture fixture;
    TroubleshootTopicsMenu menu(twoGroups, fixture.dependencies);
    menu.populate(menu.groups);
    // The data is a string that looks like an address, so the handler must go by the stored type
    // and not by whether the content could be opened.
    QAction text(QStringLiteral("https://support.zelkvpn.com/x"));
    text.setData(QStringLiteral("https://support.zelkvpn.com/x"));
    QAction number(QStringLiteral("n"));
    number.setData(7);
    // The handler is called directly because two of these items are not in the menu and a null
    // item cannot be triggered. The cast gives all four entries one type, which the braced list
    // needs.
    for (QAction* item : {menu.actions()[0], &text, &number, static_cast<QAction*>(nullptr)}) {
        menu.menuItemSelectedWithItem(item);
    }
    EXPECT_TRUE(fixture.hits->hits.empty());
    EXPECT_TRUE(fixture.opened.empty());
}

}  // namespace
}  // namespace zelk::app
