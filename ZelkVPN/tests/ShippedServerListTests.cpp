// What the build installs from a service settings folder the test makes
// (`cmake --install` of the ServiceSettings component), and what a first start
// of that installation seeds.
#include <cstdlib>

#include "ZelkVPN/tests/PrebundledServersFixture.h"
#include "platform/process/Process.h"

namespace zelk::app::testing {
namespace {

namespace fs = std::filesystem;

class ShippedServerList : public PrebundledServers {
protected:
    /// An operator's settings: the API domain, the account site's and the help desk's hosts and, when
    /// given, the server list.
    fs::path settings(const std::optional<std::string>& serverList) const {
        // With no list given, the file is left out rather than written empty. The build treats the
        // two apart: an absent list is reported and the installation goes on, while a list that is
        // present but unusable stops it.
        const fs::path folder = directory / "settings";
        fs::create_directories(folder);
        testsupport::writeFile(folder / "apiDomain.txt", "URL:example.invalid\n");
        testsupport::writeFile(folder / "accountWebsiteHost.txt", "account.example.invalid\n");
        testsupport::writeFile(folder / "helpDeskHost.txt", "help.example.invalid\n");
        if (serverList) testsupport::writeFile(folder / "preBundleServers.json", *serverList);
        return folder;
    }
    /// The build's installation of the service settings in `folder` into the test's prefix.
    platform::RunResult install(const fs::path& folder) const {
        // A sanitizer variable is handed on only when it is set, because getenv returns null
        // otherwise and a std::string can't be built from null.
        std::vector<std::string> environment{"ZELK_SERVICE_SETTINGS_DIR=" + folder.string()};
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
        }
        // Standard error goes into the same pipe as the output, so the tests can look for CMake's
        // messages in `result.output`.
        return platform::run({.arguments = {ZELK_TEST_CMAKE, "--install", ZELK_TEST_BUILD_DIR, "--component",
                                            "ServiceSettings", "--prefix", prefix.string()},
                              .environment = environment,
                              .output = platform::Stream::pipe(),
                              .error = platform::Stream::sameAsOutput()},
                             std::chrono::seconds(120));
    }
    /// The installation's output with CMake's line wrapping undone: whitespace runs become one blank.
    static std::string unwrapped(const std::string& output) {
        std::string text;
        for (const char c : output) {
            const bool blank = c == ' ' || c == '\n';
            // A blank is kept only after a character that isn't one, so "a\n  b" becomes "a b" and
            // leading blanks vanish. Without this, a message that CMake broke over two lines would
            // not be found by a plain search.
            if (!blank || (!text.empty() && text.back() != ' ')) text.push_back(blank ? ' ' : c);
        }
        return text;
    }
    fs::path installedList() const { return appResources() / "preBundleServers.json"; }
    fs::path appResources() const { return prefix / "share" / "zelkvpn" / "com.zelkvpn.osx"; }
    fs::path coreResources() const { return prefix / "share" / "zelkvpn" / "com.zelkvpn.ZelkAppCore"; }

    // Nothing here creates this folder; it comes from the installation, so a check that a file is
    // absent also holds when nothing was installed.
    const fs::path prefix = directory / "prefix";
};

TEST_F(ShippedServerList, TheOperatorsListIsInstalledAndSeeded) {
    const std::string list = zelk::testing::serverListJSON(serverCount);
    const auto result = install(settings(list));
    ASSERT_EQ(result.exitCode(), 0) << result.output;
    EXPECT_EQ(testsupport::readFile(installedList()), list);
    EXPECT_EQ(testsupport::readFile(coreResources() / "apiDomain.txt"), "URL:example.invalid\n");
    EXPECT_EQ(testsupport::readFile(coreResources() / "accountWebsiteHost.txt"), "account.example.invalid\n");
    EXPECT_EQ(testsupport::readFile(coreResources() / "helpDeskHost.txt"), "help.example.invalid\n");

    // The start reads its resources from the installed folder, not from the settings, so the
    // seeding below also proves that the list landed where the application looks for it.
    useBundle(appResources(), "2.2.2");
    EXPECT_FALSE(launch());
    EXPECT_GT(storedServers(), serverCount / 2);
    EXPECT_EQ(manager->replacements, 1);
}

TEST_F(ShippedServerList, WithoutAListNoneIsInstalledAndAFirstStartShowsNoServers) {
    // The build's own staged resources (what the package installs) hold none either.
    EXPECT_FALSE(fs::exists(fs::path(ZELK_TEST_APP_RESOURCES) / "preBundleServers.json"));

    const fs::path folder = settings(std::nullopt);
    const auto result = install(folder);
    ASSERT_EQ(result.exitCode(), 0) << result.output;
    // The operator is told the full path of the absent file, although the exit code is 0.
    EXPECT_NE(unwrapped(result.output).find((folder / "preBundleServers.json").string() + " is missing"),
              std::string::npos)
        << result.output;
    EXPECT_FALSE(fs::exists(installedList()));
    // Shows that the component did install its other files; without it, the absent list could just
    // mean an installation that did nothing.
    EXPECT_TRUE(fs::exists(coreResources() / "accountWebsiteHost.txt"));

    useBundle(appResources(), "2.2.2");
    EXPECT_FALSE(launch());
    EXPECT_EQ(storedServers(), 0u);
    EXPECT_EQ(manager->replacements, 0);
    EXPECT_EQ(logger->count("info", "No shipped server list"), 1);
}

TEST_F(ShippedServerList, AListThatDoesNotServeFailsTheInstallationAndSaysWhy) {
    // The three lists fail in different ways: JSON that is cut off, an object where an array is
    // expected, and a valid array with nothing in it. The first two share one reason, the third
    // has its own.
    const std::pair<std::string, std::string> cases[] = {
        {"[{\"id\": 1,", "does not decode"},
        {"{\"servers\": []}", "does not decode"},
        {"[]", "holds no servers"},
    };
    for (const auto& [content, why] : cases) {
        SCOPED_TRACE(content);
        // Each round writes to the same settings folder and installs into the same prefix, so a
        // file that one refused installation left behind would also fail the rounds after it.
        const fs::path folder = settings(content);
        const auto result = install(folder);
        EXPECT_NE(result.exitCode(), 0) << result.output;
        EXPECT_NE(unwrapped(result.output).find((folder / "preBundleServers.json").string() + " " + why),
                  std::string::npos)
            << result.output;
        EXPECT_FALSE(fs::exists(installedList()));
        // The other settings are valid in each case, so their folder would exist if they had been
        // copied before the list was checked.
        EXPECT_FALSE(fs::exists(coreResources())) << "settings installed beside a refused list";
    }
}

}  // namespace
}  // namespace zelk::app::testing
