/*
 * Runs the lower layers of the API against the fake service: a JSON request through a session,
 * file downloads sorted by status, and the resource downloader with its cache. The API domain is
 * taken from an environment variable set once for the suite, so requests find the service through
 * the normal domain lookup, and each test starts with the service and domain state reset. Tests
 * script the routes first, wait on the main queue or in the download helper, and then check both
 * the result and what the service logged.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ZelkAppCore/api/APIRequestConvertible.h"
#include "ZelkAppCore/api/DomainRotation.h"
#include "ZelkAppCore/api/ISPDetails.h"
#include "ZelkAppCore/api/JSONCodable.h"
#include "ZelkAppCore/api/PembleApple.h"
#include "ZelkAppCore/api/ResourceDownloader.h"
#include "ZelkAppCore/api/tests/PinnedServiceEnvironment.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/http/tests/DownloadsByStatus.h"
#include "tests/service/FakeService.h"
#include "tests/support/MainQueue.h"
#include "tests/support/TestSupport.h"

using namespace zelk::core;
using namespace zelk::platform;
using zelk::tests::FakeService;
using zelk::tests::Route;
namespace fs = std::filesystem;

namespace {

using zelk::testsupport::readFile;
using zelk::testsupport::runMainQueueUntil;

/// A download of the cdn role.
struct TemplateRequest final : APIRequestConvertible {
    explicit TemplateRequest(std::string path) : path_(std::move(path)) {}
    std::string path() const override { return path_; }
    HTTPMethod method() const override { return HTTPMethod::get; }
    std::optional<std::map<std::string, std::string>> headers() const override { return std::nullopt; }
    std::optional<Parameters> params() const override { return std::nullopt; }
    DomainRotation baseRotation() const override { return DomainRotation::cdn; }
    std::string path_;
};

/// The API domain comes from the domain library's setting and points at the fake service.
class APIIntegrationTest : public ::testing::Test {
protected:
    // Runs once before the suite's first test. The variable has to be in place before a lookup
    // asks for the domain, and the "URL:" prefix marks the value as a domain rather than an error.
    static void SetUpTestSuite() {
        FakeService::shared().exportEnvironment();
        ::setenv(PembleApple::environmentVariable, (std::string("URL:") + FakeService::testDomain).c_str(), 1);
    }
    void SetUp() override { zelk::core::testing::resetServiceAndDomains(); }
    static FakeService& service() { return FakeService::shared(); }
    zelk::testsupport::TemporaryDirectory scratch_{"zelk-api-test"};
};

TEST_F(APIIntegrationTest, JSONRequestThroughTheRequestFrame) {
    // The route is tied to the host, so a request sent to another domain would not get this
    // answer.
    service().setRoutes({{.method = "GET",
                          .path = "/v1/helpers/ips/insights",
                          .host = "zelk.test",
                          .json = nlohmann::json{{"ip", "203.0.113.5"},
                                                 {"isp", "Provider"},
                                                 {"isp_asn", 3215},
                                                 {"protected", false},
                                                 {"country", "Germany"},
                                                 {"country_code", "de"},
                                                 {"city", "Berlin"},
                                                 {"latitude", 52.5},
                                                 {"longitude", 13.4}}}});
    auto session = Session::make(SessionConfiguration::ephemeral());
    std::optional<DataResponse<nlohmann::json>> answer;
    // The request passes through validate before its body is parsed, so a refused status would
    // arrive as a failure and not as JSON.
    session->request(std::make_shared<ISPDetailsRequest>())
        ->validate()
        .responseJSON([&](const DataResponse<nlohmann::json>& response) { answer = response; });
    ASSERT_TRUE(runMainQueueUntil([&] { return answer.has_value(); }));
    ASSERT_TRUE(answer->result.isSuccess()) << answer->result.error().what();

    const auto details = JSONCodable::decodeObject<ISPDetails>(answer->result.value(), false);
    EXPECT_EQ(details.ipAddress, "203.0.113.5");
    // The service sends the number 3215, and the model holds it as text.
    EXPECT_EQ(details.serviceProviderASN, "3215");
    EXPECT_EQ(details.location, (Location{52.5, 13.4}));

    const auto logged = service().requests("/v1/helpers/ips/insights");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].method, "GET");
    EXPECT_EQ(logged[0].host, "zelk.test");
    EXPECT_EQ(logged[0].query, "");
    EXPECT_EQ(logged[0].header("user-agent"), userAgent());
    // The suffix is the configured value without its "URL:" prefix.
    EXPECT_EQ(DomainSuffix::shared().suffix(), "zelk.test");
}

TEST_F(APIIntegrationTest, DownloadOnTheCdnRoleAndAFailedOneLeavesTheDestinationUntouched) {
    service().setRoutes({
        {.path = "/templates/udp.xslt", .host = "downloads.zelk.test", .body = "<xsl/>"},
        {.path = "/templates/missing.xslt", .status = 404, .body = "not here"},
    });
    const auto destination = scratch_.path() / "templates" / "udp.xslt";
    // Gets separate places for unfinished, accepted and rejected files, so an error body need not
    // pass through the destination.
    zelk::platform::testing::DownloadsByStatus downloads(scratch_.path() / "tmp", destination,
                                                         scratch_.path() / "rejected");
    auto download = [&](const std::string& path) { return downloads(std::make_shared<TemplateRequest>(path)); };

    const auto good = download("/templates/udp.xslt");
    ASSERT_FALSE(good.error) << good.error->what();
    EXPECT_EQ(readFile(destination), "<xsl/>");
    EXPECT_EQ(service().requests("/templates/udp.xslt").at(0).host, "downloads.zelk.test");

    fs::path missingDestination = destination;
    { std::ofstream(scratch_.path() / "templates" / "kept") << "old"; }
    const auto bad = download("/templates/missing.xslt");
    ASSERT_TRUE(bad.error);
    EXPECT_EQ(bad.error->code(), 404);
    // The second download shares the destination of the first, so the unchanged text proves that
    // the 404 body did not replace it.
    EXPECT_EQ(readFile(destination), "<xsl/>");
    EXPECT_EQ(readFile(scratch_.path() / "templates" / "kept"), "old");
    // Neither the good nor the failed download may leave an unfinished file behind.
    EXPECT_TRUE(fs::is_empty(downloads.configuration().temporaryDirectory));
}

TEST_F(APIIntegrationTest, ResourceDownloaderCacheAndBodies) {
    // The process id keeps these addresses apart from those of other runs, whose cached answers
    // could otherwise satisfy the first fetch and spoil the count of requests.
    const std::string unique = "/resources/" + std::to_string(::getpid());
    service().setRoutes({
        {.path = unique + "/dns.json", .headers = {{"Cache-Control", "max-age=3600"}}, .body = "[\"1.1.1.1\"]"},
        {.path = unique + "/missing", .status = 404, .body = "no such file"},
        {.path = unique + "/dropped", .drop = true},
    });
    ResourceDownloader downloader(CachePolicy::returnCacheDataElseLoad);
    // Waits for the callback before it returns, since the callback writes to locals by reference.
    // It also checks that the callback came on the main thread.
    auto fetch = [&](const std::string& path) {
        bool done = false;
        std::optional<Data> body;
        bool onMain = false;
        downloader.downloadResource(*URL::make(service().url(path)), [&](std::optional<Data> data) {
            onMain = DispatchQueue::isMainThread();
            body = std::move(data);
            done = true;
        });
        EXPECT_TRUE(runMainQueueUntil([&] { return done; }));
        EXPECT_TRUE(onMain);
        return body;
    };

    const auto first = fetch(unique + "/dns.json");
    const auto second = fetch(unique + "/dns.json");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(std::string(first->begin(), first->end()), "[\"1.1.1.1\"]");
    EXPECT_EQ(*first, *second);
    // Two fetches but one logged request: the second was answered from the cache, which the
    // max-age header allows.
    EXPECT_EQ(service().requests(unique + "/dns.json").size(), 1u);

    const auto missing = fetch(unique + "/missing");
    // The downloader passes on the body of a 404 like any other, so a caller cannot take a body as
    // a sign of success. A dropped connection is what gives no data.
    ASSERT_TRUE(missing);
    EXPECT_EQ(std::string(missing->begin(), missing->end()), "no such file");
    EXPECT_FALSE(fetch(unique + "/dropped"));
}

}  // namespace
