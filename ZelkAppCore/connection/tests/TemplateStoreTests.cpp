// The OpenVPN template store against the fake service's download host.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "ZelkAppCore/connection/ConfigTemplateManager.h"
#include "ZelkAppCore/connection/tests/TunnelConfigTestSupport.h"
#include "helper/ZelkOVPNConfigProvider/ConfigFileCreator.h"
#include "helper/ZelkOVPNConfigProvider/OVPNConfigValidator.h"
#include "platform/dispatch/Clock.h"

namespace zelk::core::testing {
namespace {

namespace fs = std::filesystem;
using Transport = xpc::VPNProtocol::CommunicationProtocol;
using testsupport::readFile;
using testsupport::runMainQueueUntil;
namespace routes = tests::tunnelconfig;

class TemplateStoreTest : public ::testing::Test {
protected:
    // Builds the manager directly and not through ConfigTemplateManager::make, which would queue
    // the seeding of the shipped templates. Tests using this start with just the files they put
    // there.
    ConfigTemplateManager::Ptr makeManager() {
        return std::make_shared<ConfigTemplateManager>(ConfigTemplatesDownloader(scope.api));
    }
    fs::path plain(const std::string& version) const {
        return scope.templatesFolder() / version / ConfigTemplateManager::configTemplateName;
    }
    // Shares the version folder with the plain template and differs in the file name alone, so one
    // version can hold either file or both.
    fs::path xor_(const std::string& version) const {
        return scope.templatesFolder() / version / ConfigTemplateManager::configTemplateXorName;
    }
    /// The lookup's answer; fails the test when it does not come.
    std::optional<fs::path> lookup(ConfigTemplateManager& manager, const std::string& version, Transport transport) {
        // The outer optional tells whether the callback has run, the inner one whether it brought
        // a path. An answer of "no template" therefore still ends the wait.
        std::optional<std::optional<fs::path>> answer;
        int calls = 0;
        manager.requestTemplateUrl(version, transport, [&](std::optional<fs::path> url) {
            ++calls;
            answer = std::move(url);
        });
        EXPECT_TRUE(runMainQueueUntil([&] { return answer.has_value(); }));
        // Gives a second callback the chance to arrive, so that the count below proves exactly one
        // answer.
        platform::RunLoop::drain();
        EXPECT_EQ(calls, 1);
        // A missing answer and an empty one both come out as nullopt here. The failed wait above
        // has already been reported in the first case.
        return answer.value_or(std::nullopt);
    }
    std::size_t templateRequests() const {
        std::size_t count = 0;
        for (const auto& request : scope.service().requests()) {
            // rfind with position 0 tests for a prefix, so other requests to the service are not
            // counted.
            if (request.path.rfind("/configs/templates/", 0) == 0) ++count;
        }
        return count;
    }
    std::optional<platform::DefaultsDate> refreshTime() const {
        return platform::UserDefaults::standard()->date(ConfigTemplateManager::lastTemplatesUpdateTimeKey);
    }

    // GoogleTest makes a fixture for each test, so each has its own folder, defaults and counters.
    // The destructor waits for running downloads before it removes them.
    TunnelConfigScope scope;
};

TEST_F(TemplateStoreTest, RequestValues) {
    const ConfigTemplateDownloadRequest plainRequest("2.1.0", false), xorRequest("2.1.0", true);
    // The version is one path segment and the flag selects ovpn or ovpn_xor. The remote file has
    // the same name for both kinds, unlike the stored ones.
    EXPECT_EQ(plainRequest.path(), "/configs/templates/ovpn/2.1.0/template.xslt");
    EXPECT_EQ(xorRequest.path(), "/configs/templates/ovpn_xor/2.1.0/template.xslt");
    EXPECT_EQ(xorRequest.method(), platform::HTTPMethod::get);
    EXPECT_EQ(xorRequest.baseRotation(), DomainRotation::cdn);
    EXPECT_FALSE(xorRequest.params());
    EXPECT_FALSE(xorRequest.headers());
}

TEST_F(TemplateStoreTest, PresentFileIsAnsweredAtOnceWithoutARequest) {
    TunnelConfigScope::put(plain("2.0.0"), "plain 2");
    const auto manager = makeManager();
    bool called = false;
    manager->requestTemplateUrl("2.0.0", Transport::udp, [&](std::optional<fs::path> url) {
        called = true;
        EXPECT_EQ(url, plain("2.0.0"));
    });
    // The main queue has not run since the request, so the callback must have been called from
    // inside requestTemplateUrl.
    EXPECT_TRUE(called);
    EXPECT_EQ(templateRequests(), 0u);
}

TEST_F(TemplateStoreTest, MissingObfuscatedTemplateIsDownloaded) {
    // The plain file of the same version is present, so a lookup that mixed up the two kinds would
    // answer with it and send no request.
    TunnelConfigScope::put(plain("2.0.0"), "plain 2");
    scope.service().setRoutes({routes::template_("2.0.0", true, "xor 2")});
    const auto manager = makeManager();
    EXPECT_EQ(lookup(*manager, "2.0.0", Transport::xorTCP), xor_("2.0.0"));
    EXPECT_EQ(readFile(xor_("2.0.0")), "xor 2");
    const auto requests = scope.service().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/configs/templates/ovpn_xor/2.0.0/template.xslt");
    EXPECT_EQ(requests[0].host, routes::downloadHost());
}

TEST_F(TemplateStoreTest, FailedDownloadFallsBackToTheDefaultVersionWithoutASecondRequest) {
    struct Case {
        const char* name;
        tests::Route route;
    };
    const Case cases[] = {
        {"404", routes::template_("3.0.0", true, "not here", 404)},
        {"500", routes::template_("3.0.0", true, "broken", 500)},
        {"dropped", routes::template_("3.0.0", true, "", 200, true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool defaultPresent : {true, false}) {
            SCOPED_TRACE(defaultPresent ? "default present" : "default missing");
            // Removes the default template of the round before, which would otherwise answer in
            // the "default missing" round.
            fs::remove_all(scope.templatesFolder());
            if (defaultPresent) TunnelConfigScope::put(xor_("1.0.0"), "xor default");
            scope.service().setRoutes({c.route});
            scope.service().clearLog();
            const auto manager = makeManager();
            const auto answer = lookup(*manager, "3.0.0", Transport::xorUDP);
            EXPECT_EQ(answer, defaultPresent ? std::optional<fs::path>(xor_("1.0.0")) : std::nullopt);
            // A stored file is answered without a request, so an error body left here would be
            // handed out as a template by later lookups.
            EXPECT_FALSE(fs::exists(xor_("3.0.0")));
            // The client repeats the failed request; the default version is never asked for.
            const auto requests = scope.service().requests();
            EXPECT_FALSE(requests.empty());
            for (const auto& request : requests) EXPECT_EQ(request.path, routes::templatePath("3.0.0", true));
        }
    }
}

TEST_F(TemplateStoreTest, MissingDefaultVersionAnswersNothingWithoutARequest) {
    const auto manager = makeManager();
    bool called = false;
    // 1.0.0 is the default version itself, so there is nothing further to fall back to. The empty
    // answer comes within the call.
    manager->requestTemplateUrl("1.0.0", Transport::tcp, [&](std::optional<fs::path> url) {
        called = true;
        EXPECT_FALSE(url);
    });
    EXPECT_TRUE(called);
    EXPECT_EQ(templateRequests(), 0u);
}

TEST_F(TemplateStoreTest, HostileVersionsNeitherLeaveTheFolderNorReachTheService) {
    // Covers parent folders, separators, percent signs, an empty name, a leading dot, excess
    // length and a zero byte. The explicit length 12 keeps the text after that zero byte, as a
    // plain C string would end at "2.0".
    const std::string versions[] = {"..",
                                    "../x",
                                    "a/b",
                                    "%2e%2e",
                                    "",
                                    ".x",
                                    std::string(65, 'a'),
                                    std::string("2.0\0/../../x", 12),
                                    "x?y",
                                    "../../.config/autostart"};
    TunnelConfigScope::put(plain("1.0.0"), "plain default");
    // Files a lookup of ".." or "../x" would find if the version were taken as a folder.
    TunnelConfigScope::put(scope.appFolder() / ConfigTemplateManager::configTemplateName, "outside");
    TunnelConfigScope::put(scope.appFolder() / "x" / ConfigTemplateManager::configTemplateName, "outside");
    const auto filesBefore = scope.dataFiles();
    // Answers whatever path is asked for. A version that slipped through would get a body and
    // could leave a file, which the two comparisons after the loop would show.
    scope.service().setRoutes({{.pathPrefix = "/", .body = "served"}});
    const auto manager = makeManager();
    for (const auto& version : versions) {
        SCOPED_TRACE("version '" + version + "'");
        EXPECT_EQ(lookup(*manager, version, Transport::udp), plain("1.0.0"));
        EXPECT_EQ(lookup(*manager, version, Transport::xorTCP), std::nullopt);
    }
    EXPECT_EQ(scope.service().requests().size(), 0u);
    EXPECT_EQ(scope.dataFiles(), filesBefore);
    // The longest accepted version has 64 characters; the table above holds one of 65.
    EXPECT_TRUE(ConfigTemplateManager::isPlainVersion(std::string(64, 'a')));
    EXPECT_TRUE(ConfigTemplateManager::isPlainVersion("v2_1-0.x"));
}

TEST_F(TemplateStoreTest, RefreshDownloadsEveryStoredTemplateAndRecordsTheTimeAtOnce) {
    TunnelConfigScope::put(plain("2.0.0"), "old plain 2");
    TunnelConfigScope::put(xor_("2.0.0"), "old xor 2");
    TunnelConfigScope::put(plain("2.5.0"), "old plain 2.5");
    // A folder name that is not plain is no version.
    TunnelConfigScope::put(plain(".hidden"), "old hidden");
    // 2.5.0 has no route of its own and gets the 404 of the general prefix, which makes it the
    // failing download of this refresh.
    scope.service().setRoutes({
        routes::template_("2.0.0", false, "new plain 2"),
        routes::template_("2.0.0", true, "new xor 2"),
        {.pathPrefix = "/configs/templates/", .status = 404, .body = "not here"},
    });
    const auto manager = makeManager();
    ASSERT_FALSE(refreshTime());
    const auto before = platform::DispatchClock::current()->date();
    manager->updateTemplates();
    ASSERT_TRUE(refreshTime());
    EXPECT_GE(*refreshTime(), before);
    // The main queue has not run yet, so the time above was recorded before any download ended and
    // does not depend on their success.
    EXPECT_EQ(scope.api->completedDownloads, 0);

    // Two files of 2.0.0 and one of 2.5.0; the folder ".hidden" is skipped.
    EXPECT_EQ(scope.api->startedDownloads, 3);
    ASSERT_TRUE(runMainQueueUntil([&] { return scope.api->completedDownloads == 3; }));
    // A set, because the client repeats the failed request for 2.5.0 and its path is logged more
    // than once.
    std::set<std::string> paths;
    for (const auto& request : scope.service().requests()) paths.insert(request.path);
    EXPECT_EQ(paths, (std::set<std::string>{routes::templatePath("2.0.0", false), routes::templatePath("2.0.0", true),
                                            routes::templatePath("2.5.0", false)}));
    EXPECT_EQ(readFile(plain("2.0.0")), "new plain 2");
    EXPECT_EQ(readFile(xor_("2.0.0")), "new xor 2");
    // The failed download leaves the older template usable instead of removing or overwriting it.
    EXPECT_EQ(readFile(plain("2.5.0")), "old plain 2.5");
    EXPECT_FALSE(fs::exists(xor_("2.5.0")));
}

TEST_F(TemplateStoreTest, RefreshWithoutAFolderLogsAndStillRecordsTheTime) {
    TunnelConfigScope::LogWatch log;
    // Nothing has created the templates folder in this test, so listing it fails. The time is
    // recorded all the same.
    makeManager()->updateTemplates();
    EXPECT_TRUE(refreshTime());
    EXPECT_NE(log.added().find("Error parsing templates folder  contents: "), std::string::npos);
}

TEST_F(TemplateStoreTest, HourlyCheckRefreshesOnlyAfterMoreThanSevenDays) {
    // Installed before the manager starts its timer, so timer and recorded dates both follow the
    // clock that the test advances.
    platform::ScopedVirtualClock clock;
    // An empty folder gives the refresh nothing to download, so the recorded time is the one thing
    // to watch.
    fs::create_directories(scope.templatesFolder());
    const auto manager = makeManager();
    manager->startPeriodicTemplateUpdateObserving();
    const auto start = clock->date();
    // Starting checks at once, and with no time recorded yet that check already refreshes.
    ASSERT_EQ(refreshTime(), start);
    // A second start replaces the timer and, the refresh being fresh, changes nothing.
    manager->startPeriodicTemplateUpdateObserving();
    EXPECT_EQ(refreshTime(), start);

    // Goes through 168 hourly checks, draining after each so the timer's work runs. At the last
    // one the refresh is exactly seven days old, and the comparison is strict.
    for (int hour = 1; hour <= 7 * 24; ++hour) {
        clock->advance(std::chrono::hours(1));
        platform::RunLoop::drain();
    }
    EXPECT_EQ(refreshTime(), start) << "exactly seven days is not older than seven days";
    clock->advance(std::chrono::seconds(1));
    // Called directly, since the next hourly check is still 59 minutes and 59 seconds away.
    manager->checkForTemplateUpdates();
    EXPECT_EQ(refreshTime(), start + std::chrono::hours(7 * 24) + std::chrono::seconds(1));

    const auto refreshed = *refreshTime();
    // Brings the clock to 336 hours after the start, when an hourly check is due. The last refresh
    // was at 168 hours and one second, so it is one second short of seven days old.
    clock->advance(std::chrono::hours(7 * 24) - std::chrono::seconds(1));
    platform::RunLoop::drain();
    EXPECT_EQ(refreshTime(), refreshed) << "the hourly check at exactly seven days";
    clock->advance(std::chrono::hours(1));
    platform::RunLoop::drain();
    // The check at 337 hours finds the refresh 59 minutes and 59 seconds past seven days, and
    // records the time of that check.
    EXPECT_EQ(refreshTime(), start + std::chrono::hours(2 * 7 * 24 + 1));
}

TEST_F(TemplateStoreTest, StoredRefreshTimeThatIsNoDateCountsAsNone) {
    // Stores text under the key where a date is expected. It must count as no refresh at all, or
    // the templates would stay as they are.
    platform::UserDefaults::standard()->set(platform::DefaultsValue(std::string("yesterday")),
                                            ConfigTemplateManager::lastTemplatesUpdateTimeKey);
    makeManager()->checkForTemplateUpdates();
    EXPECT_TRUE(refreshTime());
}

TEST_F(TemplateStoreTest, SeedingCopiesTheShippedTemplatesOnce) {
    const auto first = ConfigTemplateManager::make(ConfigTemplatesDownloader(scope.api));
    EXPECT_FALSE(fs::exists(scope.templatesFolder())) << "seeding waits for the main queue";
    platform::RunLoop::drain();
    const std::string shipped = readFile(coreResources() / "Templates" / "1.0.0" / "config_template.xslt");
    // Keeps the comparison below from passing on two empty texts.
    ASSERT_FALSE(shipped.empty());
    EXPECT_EQ(readFile(plain("1.0.0")), shipped);

    TunnelConfigScope::put(plain("1.0.0"), "changed by a refresh");
    // Stands for a later start of the program. Seeding must leave an existing template alone, or
    // it would undo what a refresh had downloaded.
    const auto second = ConfigTemplateManager::make(ConfigTemplatesDownloader(scope.api));
    platform::RunLoop::drain();
    EXPECT_EQ(readFile(plain("1.0.0")), "changed by a refresh");
    // Lists the whole data folder, so this also shows that seeding wrote no other file.
    EXPECT_EQ(scope.dataFiles(),
              std::vector<std::string>{std::string(kMainBundleIdentifier) + "/Templates/1.0.0/config_template.xslt"});
}

TEST_F(TemplateStoreTest, ShippedTemplateGeneratesAnAcceptedConfiguration) {
    const auto data = testsupport::readBytes(coreResources() / "Templates" / "1.0.0" / "config_template.xslt");
    for (const char* protocol : {"openvpn_tcp", "openvpn_udp"}) {
        SCOPED_TRACE(protocol);
        const helper::ConfigFileCreator creator;
        // Lives until the end of the round, because the validator and the readFile calls need the
        // generated file inside it.
        testsupport::TemporaryDirectory output("zelk-template-output");
        const auto file = creator.createConfigFile({"192.0.2.7", protocol, data}, output.path());
        helper::OVPNConfigValidator validator(file.string());
        ASSERT_TRUE(validator.validate()) << readFile(file);
        const bool tcp = std::string(protocol) == "openvpn_tcp";
        const std::string generated = readFile(file);
        EXPECT_NE(
            generated.find(tcp ? "\nproto tcp-client\nremote 192.0.2.7 443\n" : "\nproto udp\nremote 192.0.2.7 1194\n"),
            std::string::npos)
            << generated;
    }
}

}  // namespace
}  // namespace zelk::core::testing
