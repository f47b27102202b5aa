// The Sentrel DNS list from the shipped file and from the download host.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ZelkAppCore/connection/SentrelDNSDownloader.h"
#include "ZelkAppCore/connection/tests/TunnelConfigTestSupport.h"

namespace zelk::core::testing {
namespace {

namespace fs = std::filesystem;
namespace routes = tests::tunnelconfig;
using testsupport::readFile;
using testsupport::runMainQueueUntil;
using List = std::vector<std::string>;

// Both case tables look for this text in the log. A refused list must log it and an accepted one
// must not.
constexpr const char* kErrorLine = "Parsing sentrel servers error: ";
// Has to equal the list that SetUp and the case loops store first. It is not empty, so a list left
// unchanged can be told from one that was emptied.
const List kEarlier = {"192.0.2.200"};

/// A list file and what the list becomes; none: the error line and the list unchanged.
struct Case {
    const char* name;
    std::string file;
    // An empty List and no value mean different things. {"servers": []} is accepted, so the list
    // becomes empty and no error line is logged, while a refused file leaves kEarlier in place
    // through value_or.
    std::optional<List> expected;
};

std::vector<Case> cases() {
    std::string large = R"({"servers": [)";
    while (large.size() < 5 * 1024 * 1024) large += R"("192.0.2.1", )";
    // The last entry has no comma after it, so the text is well-formed JSON and its size is what
    // sets it apart from the accepted cases.
    large += R"("192.0.2.2"]})";
    return {
        {"IPv4, IPv6, leading zero, host name",
         R"({"servers": ["192.0.2.1", "2001:db8::53", "192.0.02.1", "dns.example"], "other": 1})",
         List{"192.0.2.1", "2001:db8::53"}},
        {"part above 255 and blanks", R"({"servers": ["192.0.2.256", " 192.0.2.1", "192.0.2.1 ", "198.51.100.1"]})",
         List{"198.51.100.1"}},
        {"IPv4-mapped IPv6", R"({"servers": ["::ffff:192.0.2.1"]})", List{"::ffff:192.0.2.1"}},
        {"servers empty", R"({"servers": []})", List{}},
        {"servers missing", R"({"dns": ["192.0.2.1"]})", std::nullopt},
        {"servers not an array", R"({"servers": "192.0.2.1"})", std::nullopt},
        {"a number among the texts", R"({"servers": ["192.0.2.1", 53]})", std::nullopt},
        {"top-level array", R"(["192.0.2.1"])", std::nullopt},
        {"top-level text", R"("192.0.2.1")", std::nullopt},
        {"not JSON", "servers: 192.0.2.1", std::nullopt},
        {"invalid UTF-8", "{\"servers\": [\"192.0.2.1\", \"\xff\xfe\"]}", std::nullopt},
        {"5 MB", large, std::nullopt},
    };
}

class SentrelTest : public ::testing::Test {
protected:
    // The resource folder is shared by the whole test process, so the list is written anew for
    // each test. The destructor of scope puts the shipped file back.
    void SetUp() override {
        TunnelConfigScope::put(coreResources() / "sentrel.json", R"({"servers": ["192.0.2.200"]})");
    }
    fs::path downloaded() const { return scope.appFolder() / "sentrel.json"; }

    /// Runs updateDNS and waits for its download to complete.
    void update(SentrelDNSDownloader& downloader) {
        // The counter keeps growing over a test, so the wait compares it with its value before
        // this call. An earlier download therefore cannot end the wait.
        const int before = scope.api->completedDownloads;
        downloader.updateDNS();
        ASSERT_TRUE(runMainQueueUntil([&] { return scope.api->completedDownloads > before; }));
        // CountingAPI raises its counter before it calls the downloader's completion. Draining
        // also runs whatever that completion left on the main queue.
        platform::RunLoop::drain();
    }

    TunnelConfigScope scope;
};

TEST_F(SentrelTest, RequestValue) {
    const SentrelDnsAPIRequest request;
    EXPECT_EQ(request.path(), "/configs/dns/sentrel.json");
    EXPECT_EQ(request.method(), platform::HTTPMethod::get);
    EXPECT_EQ(request.baseRotation(), DomainRotation::cdn);
    EXPECT_FALSE(request.params());
    EXPECT_FALSE(request.headers());
}

TEST_F(SentrelTest, ShippedFileCases) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        // The round before left its own case file here. The constructor reads the bundled file, so
        // the known list must be in place before the downloader is made.
        TunnelConfigScope::put(coreResources() / "sentrel.json", R"({"servers": ["192.0.2.200"]})");
        SentrelDNSDownloader downloader(scope.api);
        ASSERT_EQ(downloader.sentrelDns(), kEarlier);
        TunnelConfigScope::put(coreResources() / "sentrel.json", c.file);
        // Started after construction, so the log text checked below comes from setDNSFromBundle
        // alone.
        TunnelConfigScope::LogWatch log;
        downloader.setDNSFromBundle();
        EXPECT_EQ(downloader.sentrelDns(), c.expected.value_or(kEarlier));
        EXPECT_EQ(log.added().find(kErrorLine) != std::string::npos, !c.expected.has_value());
    }
}

TEST_F(SentrelTest, MissingShippedFileLeavesTheListEmpty) {
    // Undoes what SetUp wrote, and must come before the constructor, which does the reading under
    // test.
    fs::remove(coreResources() / "sentrel.json");
    TunnelConfigScope::LogWatch log;
    SentrelDNSDownloader downloader(scope.api);
    EXPECT_TRUE(downloader.sentrelDns().empty());
    EXPECT_NE(log.added().find("Failed to get bundled sentrel file."), std::string::npos);
}

TEST_F(SentrelTest, DownloadedFileCases) {
    const auto downloader = std::make_shared<SentrelDNSDownloader>(scope.api);
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        // One downloader serves all the cases, so each round first downloads the known list to
        // clear the result of the round before.
        scope.service().setRoutes({routes::sentrel(R"({"servers": ["192.0.2.200"]})")});
        update(*downloader);
        ASSERT_EQ(downloader->sentrelDns(), kEarlier);
        scope.service().setRoutes({routes::sentrel(c.file)});
        TunnelConfigScope::LogWatch log;
        update(*downloader);
        EXPECT_EQ(downloader->sentrelDns(), c.expected.value_or(kEarlier));
        EXPECT_EQ(log.added().find(kErrorLine) != std::string::npos, !c.expected.has_value());
        // The body is stored as received even when its list is refused, so the file on disk and
        // the list in memory may differ.
        EXPECT_EQ(readFile(downloaded()), c.file);
    }
    const auto requests = scope.service().requests(routes::sentrelPath);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().host, routes::downloadHost());
}

TEST_F(SentrelTest, FailedDownloadKeepsTheListAndTheEarlierFile) {
    const auto downloader = std::make_shared<SentrelDNSDownloader>(scope.api);
    const std::string earlier = R"({"servers": ["192.0.2.9", "192.0.2.10"]})";
    scope.service().setRoutes({routes::sentrel(earlier)});
    update(*downloader);
    ASSERT_EQ(downloader->sentrelDns(), (List{"192.0.2.9", "192.0.2.10"}));

    for (const int status : {404, 500}) {
        SCOPED_TRACE(status);
        scope.service().setRoutes({routes::sentrel(R"({"servers": ["192.0.2.66"]})", status)});
        TunnelConfigScope::LogWatch log;
        update(*downloader);
        EXPECT_EQ(downloader->sentrelDns(), (List{"192.0.2.9", "192.0.2.10"}));
        EXPECT_EQ(readFile(downloaded()), earlier);
        // A failed download must not get as far as parsing, which would log this line.
        EXPECT_EQ(log.added().find(kErrorLine), std::string::npos);
    }
}

TEST_F(SentrelTest, DownloaderGoneBeforeTheAnswerChangesNothing) {
    scope.service().setRoutes({routes::sentrel(R"({"servers": ["192.0.2.9"]})")});
    auto downloader = std::make_shared<SentrelDNSDownloader>(scope.api);
    downloader->updateDNS();
    // The main queue has not run since updateDNS, so the completion arrives after the downloader
    // is destroyed. The file is still written, because the client held by scope carries the
    // download on.
    downloader.reset();
    ASSERT_TRUE(runMainQueueUntil([&] { return scope.api->completedDownloads == 1; }));
    EXPECT_EQ(readFile(downloaded()), R"({"servers": ["192.0.2.9"]})");
}

}  // namespace
}  // namespace zelk::core::testing
