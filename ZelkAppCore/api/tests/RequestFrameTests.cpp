/*
 * Tests the path from a domain-library answer to a finished URL request. An answer text is parsed
 * into a suffix, the process-wide DomainSuffix keeps that suffix, currentURL joins it to a role's
 * prefix, and asURLRequest adds path, headers, parameters and time-out. The fixture puts a
 * scripted library behind DomainSuffix and clears the cached suffix before each of its tests,
 * because that state outlives a test. Tests that register a recorder in the shared delegate
 * container take it out again at their end. The last tests check the user agent and the
 * authorization header, which need no domain.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZelkAppCore/api/APIRequestConvertible.h"
#include "ZelkAppCore/api/DomainRotation.h"
#include "ZelkAppCore/api/ISPDetails.h"
#include "ZelkAppCore/api/UserAuthData.h"

using namespace zelk::core;
using zelk::platform::Bundle;
using zelk::platform::CachePolicy;
using zelk::platform::HTTPMethod;
using zelk::platform::Parameters;

namespace {

/// Answers scripted domain-library texts and counts the calls.
class ScriptedDomain final : public DomainProviding {
public:
    // The list must hold at least one answer, because domain() indexes it even on the first call.
    explicit ScriptedDomain(std::vector<std::string> answers) : answers_(std::move(answers)) {}
    std::string domain() override {
        std::lock_guard lock(mutex_);
        // The last answer is repeated once the script runs out, while the count goes on. With
        // three answers, four calls read the indexes 0, 1, 2 and 2, and calls() then gives 4.
        const auto index = std::min(calls_++, answers_.size() - 1);
        return answers_[index];
    }
    std::size_t calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    // Mutable so that the const calls() can lock it. The lock keeps the count exact when several
    // threads ask for the domain.
    mutable std::mutex mutex_;
    std::vector<std::string> answers_;
    std::size_t calls_ = 0;
};

// Keeps the announced suffixes in order and with repeats, so a test can tell one announcement from
// two of the same suffix. It has no lock, and the tests that use it ask for URLs from one thread.
class SuffixRecorder final : public DomainRotationDelegate {
public:
    void domainSuffixDidChange(const std::string& suffix) override { seen.push_back(suffix); }
    std::vector<std::string> seen;
};

/// Resets the process-wide suffix and gives it a scripted library.
class DomainTest : public ::testing::Test {
protected:
    // Starts a script from a clean state and may be called again in the middle of a test. The new
    // ScriptedDomain counts from zero, the empty suffix makes the next currentURL call fetch, and
    // the blocked flag of an earlier step is dropped.
    void script(std::vector<std::string> answers) {
        domain_ = std::make_shared<ScriptedDomain>(std::move(answers));
        DomainSuffix::shared().setDomainProvider(domain_);
        DomainSuffix::shared().setSuffix(std::nullopt);
        DomainSuffix::shared().setIsSuffixBlocked(false);
    }
    void SetUp() override { script({"URL:abc"}); }
    // Takes the scripted library out of the process-wide object, which would otherwise carry it
    // into tests outside this fixture.
    void TearDown() override { DomainSuffix::shared().setDomainProvider(nullptr); }
    std::shared_ptr<ScriptedDomain> domain_;
};

// Returns the case of the error that parse throws. If nothing is thrown, the test is marked as
// failed before unknown is returned, so a row that expects unknown can't pass by accident.
DomainSuffixParser::ErrorCase parseFailure(const std::string& answer) {
    try {
        DomainSuffixParser::parse(answer);
    } catch (const DomainSuffixParser::Error& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "no error for " << answer;
    return DomainSuffixParser::ErrorCase::unknown;
}

/// A request value with every requirement settable.
struct TestRequest final : APIRequestConvertible {
    std::string path_ = "/v1/servers";
    HTTPMethod method_ = HTTPMethod::get;
    std::optional<std::map<std::string, std::string>> headers_;
    std::optional<Parameters> params_;
    // An empty time-out, role or encoding falls back to the base class, so a TestRequest left as
    // it is tests the defaults. Headers and parameters have no such fallback here and are passed
    // on even when empty.
    std::optional<double> timeout_;
    std::optional<DomainRotation> role_;
    zelk::platform::ParameterEncoding::Ptr encoding_;

    std::string path() const override { return path_; }
    HTTPMethod method() const override { return method_; }
    std::optional<std::map<std::string, std::string>> headers() const override { return headers_; }
    std::optional<Parameters> params() const override { return params_; }
    // The base class is named in the call to bypass virtual dispatch. A plain timeoutInterval()
    // would call this override again without end. The next two overrides do the same.
    double timeoutInterval() const override { return timeout_ ? *timeout_ : APIRequestConvertible::timeoutInterval(); }
    DomainRotation baseRotation() const override { return role_ ? *role_ : APIRequestConvertible::baseRotation(); }
    zelk::platform::ParameterEncoding::Ptr parameterEncoding() const override {
        return encoding_ ? encoding_ : APIRequestConvertible::parameterEncoding();
    }
};

// A missing body and an empty one both give an empty string, so a test for a missing body has to
// look at httpBody itself.
std::string body(const zelk::platform::URLRequest& request) {
    return request.httpBody ? std::string(request.httpBody->begin(), request.httpBody->end()) : "";
}

}  // namespace

TEST(DomainSuffixParserTest, AnswersTable) {
    EXPECT_EQ(DomainSuffixParser::parse("URL:abc"), "abc");
    // Only the first colon separates the kind from the value, so later colons stay in the suffix.
    EXPECT_EQ(DomainSuffixParser::parse("URL:a:b"), "a:b");
    using C = DomainSuffixParser::ErrorCase;
    // A text with no colon, or with nothing on one side of it, is a badResult. With both sides
    // present, the kind must match exactly, so "url:abc" and "Error:4" are unknown. After "ERROR:"
    // either a number from 1 to 6 or one of the listed names selects the case, and other values
    // such as 7 or x give unknown.
    const std::pair<const char*, C> failures[] = {
        {"URL:", C::badResult},
        {":abc", C::badResult},
        {"", C::badResult},
        {"abc", C::badResult},
        {"ERROR", C::badResult},
        {"url:abc", C::unknown},
        {"ERROR:1", C::noNetworkInterface},
        {"ERROR:2", C::ntpCheckFailed},
        {"ERROR:3", C::ptrTimerLock},
        {"ERROR:4", C::dnsRequest},
        {"ERROR:5", C::domainDecode},
        {"ERROR:6", C::jni},
        {"ERROR:7", C::unknown},
        {"ERROR:x", C::unknown},
        {"ERROR:cantParseURL", C::cantParseURL},
        {"ERROR:badResult", C::badResult},
        {"ERROR:unknown", C::unknown},
        {"Error:4", C::unknown},
    };
    for (const auto& [answer, expected] : failures) EXPECT_EQ(parseFailure(answer), expected) << answer;
    // The raw value is the same text that the parser reads after "ERROR:", so dnsRequest goes back
    // to "4".
    EXPECT_EQ(DomainSuffixParser::Error(C::dnsRequest).rawValue(), "4");
}

TEST(DomainRotationTest, RawValuesBothWays) {
    EXPECT_EQ(rawValue(DomainRotation::auth), "https://auth.");
    // The api role has no label of its own, so the suffix follows the scheme directly.
    EXPECT_EQ(rawValue(DomainRotation::api), "https://");
    EXPECT_EQ(rawValue(DomainRotation::cdn), "https://downloads.");
    EXPECT_EQ(rawValue(DomainRotation::quorvex), "https://quorvex.");
    EXPECT_EQ(domainRotation("https://auth."), DomainRotation::auth);
    EXPECT_EQ(domainRotation("https://quorvex."), DomainRotation::quorvex);
    // The way back needs the exact text: a capital letter or a missing final dot gives no role.
    EXPECT_FALSE(domainRotation("https://Auth."));
    EXPECT_FALSE(domainRotation("https://auth"));
}

TEST_F(DomainTest, FirstFetchServesEveryRoleAndIsAnnouncedOnce) {
    auto recorder = std::make_shared<SuffixRecorder>();
    // The container doesn't keep its delegates alive, so the test holds the recorder in its own
    // shared pointer until the end.
    rotationDelegates().add(recorder);
    EXPECT_EQ(currentURL(DomainRotation::api).absoluteString(), "https://abc");
    EXPECT_EQ(currentURL(DomainRotation::cdn).absoluteString(), "https://downloads.abc");
    EXPECT_EQ(currentURL(DomainRotation::auth).absoluteString(), "https://auth.abc");
    EXPECT_EQ(currentURL(DomainRotation::quorvex).absoluteString(), "https://quorvex.abc");
    // Four roles were asked for, but the suffix doesn't depend on the role. The first call fetches
    // and announces it, and the other three read the stored one.
    EXPECT_EQ(domain_->calls(), 1u);
    EXPECT_EQ(recorder->seen, std::vector<std::string>({"abc"}));
    rotationDelegates().remove(recorder);
}

TEST_F(DomainTest, BlockedSuffixIsFetchedOnceAndAFailedFetchKeepsTheOldOne) {
    script({"URL:abc", "ERROR:1", "URL:abc"});
    auto recorder = std::make_shared<SuffixRecorder>();
    rotationDelegates().add(recorder);
    EXPECT_EQ(currentURL(DomainRotation::api).absoluteString(), "https://abc");

    // The flag forces a fetch although "abc" is still stored, and this fetch reads the second
    // answer, ERROR:1.
    DomainSuffix::shared().setIsSuffixBlocked(true);
    try {
        currentURL(DomainRotation::api);
        ADD_FAILURE() << "no error";
    } catch (const DomainSuffixParser::Error& error) {
        EXPECT_EQ(error.errorCase(), DomainSuffixParser::ErrorCase::noNetworkInterface);
    }
    // The failed fetch clears the flag as well. The next call therefore returns the old suffix
    // without asking again, which leaves the count at 2 and the third answer unread.
    EXPECT_FALSE(DomainSuffix::shared().isSuffixBlocked());
    EXPECT_EQ(currentURL(DomainRotation::api).absoluteString(), "https://abc");
    EXPECT_EQ(domain_->calls(), 2u);

    // The same suffix fetched again is announced again.
    DomainSuffix::shared().setIsSuffixBlocked(true);
    EXPECT_EQ(currentURL(DomainRotation::cdn).absoluteString(), "https://downloads.abc");
    // Three fetches gave two announcements, since the failed one in the middle announces nothing.
    EXPECT_EQ(recorder->seen, std::vector<std::string>({"abc", "abc"}));
    rotationDelegates().remove(recorder);
}

TEST_F(DomainTest, SuffixThatMakesNoURLIsKeptAnnouncedAndKeepsFailing) {
    // The parser accepts the space, so the answer counts as a good suffix. The failure comes
    // later, when a URL is built from it.
    script({"URL:a b"});
    auto recorder = std::make_shared<SuffixRecorder>();
    auto released = std::make_shared<SuffixRecorder>();
    rotationDelegates().add(released);
    rotationDelegates().add(recorder);
    // Dropping the last strong reference leaves a dead entry ahead of the live one. The count of 1
    // below shows that the dead entry is no longer counted, and that it didn't keep the recorder
    // from being told.
    released.reset();
    // The first round fetches, stores and announces "a b" and then fails. The second round fails
    // on the stored suffix, so there is still one call and one announcement.
    for (int i = 0; i < 2; ++i) {
        try {
            currentURL(DomainRotation::api);
            ADD_FAILURE() << "no error";
        } catch (const DomainSuffixParser::Error& error) {
            EXPECT_EQ(error.errorCase(), DomainSuffixParser::ErrorCase::cantParseURL);
        }
    }
    EXPECT_EQ(DomainSuffix::shared().suffix(), "a b");
    EXPECT_EQ(domain_->calls(), 1u);
    EXPECT_EQ(recorder->seen, std::vector<std::string>({"a b"}));
    EXPECT_EQ(rotationDelegates().count(), 1u);
    rotationDelegates().remove(recorder);
}

TEST_F(DomainTest, ConcurrentCallersShareOneFetch) {
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i) {
        // The references to locals stay valid because the threads are joined below. An exception
        // that left this lambda would end the whole test process, not just this test.
        threads.emplace_back([&] {
            if (currentURL(DomainRotation::api).absoluteString() == "https://abc") ++ok;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(ok, 8);
    // Without a shared fetch, threads that found no suffix at the same time would each call the
    // library, and the count could reach 8.
    EXPECT_EQ(domain_->calls(), 1u);
}

TEST_F(DomainTest, RequestBuilding) {
    TestRequest plain;
    const auto built = plain.asURLRequest();
    EXPECT_EQ(built.url, "https://abc/v1/servers");
    EXPECT_EQ(built.httpMethod, "GET");
    // The user agent is the one header of a request that sets none and has no body.
    ASSERT_EQ(built.headers.size(), 1u);
    EXPECT_EQ(built.headers.value("user-agent"), userAgent());
    EXPECT_EQ(built.timeoutInterval, 20);
    EXPECT_EQ(built.cachePolicy, CachePolicy::reloadIgnoringLocalCacheData);
    EXPECT_FALSE(built.httpBody);

    TestRequest custom;
    custom.path_ = "/v1/users/tokens";
    custom.method_ = HTTPMethod::post;
    // Both spellings name the same header, because names are compared without regard to case. They
    // end up as one field, and the application's own user agent replaces the caller's value.
    custom.headers_ = std::map<std::string, std::string>{
        {"user-agent", "mine"}, {"User-Agent", "also mine"}, {"Idempotency-Key", "k1"}};
    custom.params_ = Parameters{{"renewToken", "r 1"}};
    custom.timeout_ = 5;
    const auto posted = custom.asURLRequest();
    EXPECT_EQ(posted.httpMethod, "POST");
    EXPECT_EQ(posted.headers.value("User-Agent"), userAgent());
    EXPECT_EQ(posted.headers.value("Idempotency-Key"), "k1");
    EXPECT_EQ(posted.headers.size(), 3u);  // user agent, idempotency key, content type
    // A POST puts its parameters into the body as a form by default, with the space written as %20
    // and not as a plus sign.
    EXPECT_EQ(body(posted), "renewToken=r%201");
    EXPECT_EQ(posted.timeoutInterval, 5);

    TestRequest query;
    query.params_ = Parameters{{"filters", {{"type", "x"}}}};
    query.role_ = DomainRotation::cdn;
    query.path_ = "/a?b";
    // A GET puts its parameters into the query. The nested map becomes filters[type]=x with its
    // brackets escaped, and the question mark in the path is escaped too, so it can't start the
    // query early.
    EXPECT_EQ(query.asURLRequest().url, "https://downloads.abc/a%3Fb?filters%5Btype%5D=x");

    TestRequest json;
    json.method_ = HTTPMethod::post;
    json.params_ = Parameters{{"a", 1}};
    json.encoding_ = zelk::platform::JSONEncoding::default_();
    // The encoding set on the request replaces the form default, and the number 1 stays a JSON
    // number without quotes.
    EXPECT_EQ(body(json.asURLRequest()), R"({"a":1})");

    // Every method's text.
    const std::pair<HTTPMethod, const char*> methods[] = {
        {HTTPMethod::options, "OPTIONS"}, {HTTPMethod::get, "GET"},     {HTTPMethod::head, "HEAD"},
        {HTTPMethod::post, "POST"},       {HTTPMethod::put, "PUT"},     {HTTPMethod::patch, "PATCH"},
        {HTTPMethod::delete_, "DELETE"},  {HTTPMethod::trace, "TRACE"}, {HTTPMethod::connect, "CONNECT"},
    };
    for (const auto& [method, text] : methods) {
        TestRequest request;
        request.method_ = method;
        EXPECT_EQ(request.asURLRequest().httpMethod, text);
    }

    const auto renew = TokenRenewRequest("renew-1", "key-1").asURLRequest();
    EXPECT_EQ(renew.url, "https://abc/v1/users/tokens/renew");
    EXPECT_EQ(renew.httpMethod, "POST");
    EXPECT_EQ(renew.headers.value("Idempotency-Key"), "key-1");
    EXPECT_EQ(body(renew), "renewToken=renew-1");

    ISPDetailsRequest isp;
    const auto ispRequest = isp.asURLRequest();
    EXPECT_EQ(ispRequest.url, "https://abc/v1/helpers/ips/insights");
    EXPECT_EQ(ispRequest.httpMethod, "GET");
    EXPECT_EQ(ispRequest.headers.size(), 1u);
}

TEST_F(DomainTest, ConversionPassesOnTheDomainErrorAndBlockedSuffixFetchesFirst) {
    script({"ERROR:4"});
    TestRequest request;
    EXPECT_THROW(request.asURLRequest(), DomainSuffixParser::Error);

    // A new script clears the stored suffix, so the request that has just failed can be converted
    // again.
    script({"URL:abc", "URL:def"});
    EXPECT_EQ(request.asURLRequest().url, "https://abc/v1/servers");
    DomainSuffix::shared().setIsSuffixBlocked(true);
    // The same request value now gives another host: the base URL is looked up at each conversion
    // and isn't kept in the request.
    EXPECT_EQ(request.asURLRequest().url, "https://def/v1/servers");
}

TEST(UserAgentTest, DistributionVersionAndSystem) {
    const auto store = Bundle::make({.identifier = "com.zelkvpn.osx-apple", .shortVersion = "6.1.0"});
    const auto regular = Bundle::make({.identifier = "com.zelkvpn.osx", .shortVersion = "6.1.0"});
    const auto bare = Bundle::make({.identifier = "", .hasInfoDictionary = false});
    EXPECT_EQ(makeUserAgent(*store, "10.15.7"), "ZelkApp macOS (applestore/6.1.0) macOS/10.15.7");
    EXPECT_EQ(makeUserAgent(*regular, "10.15.7"), "ZelkApp macOS (regular/6.1.0) macOS/10.15.7");
    // An empty identifier counts as regular, and a missing version leaves nothing after the slash
    // instead of dropping the slash.
    EXPECT_EQ(makeUserAgent(*bare, "6.1.0"), "ZelkApp macOS (regular/) macOS/6.1.0");
    EXPECT_EQ(userAgent(), makeUserAgent(*Bundle::main(), operatingSystemVersion()));
    const auto version = operatingSystemVersion();
    // Two dots mean three parts, so a system version such as 11.0 has to be written as 11.0.0.
    EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 2) << version;
}

TEST(AuthorizationHeaderTest, BasicWithTokenPrefix) {
    EXPECT_EQ(authorizationHeaderField("abc").key, "Authorization");
    EXPECT_EQ(authorizationHeaderField("abc").value, "Basic dG9rZW46YWJj");
    // An empty token still gives the fixed beginning that the other values share. Three more bytes
    // add four characters, while the two of "ab" need one "=" as padding.
    EXPECT_EQ(authorizationHeaderField("").value, "Basic dG9rZW46");
    EXPECT_EQ(authorizationHeaderField("ab").value, "Basic dG9rZW46YWI=");
    // Long tokens stay on one line.
    const auto longValue = authorizationHeaderField(std::string(200, 'x')).value;
    // Some Base64 encoders break long output into lines, and a line break inside a header value
    // would make the header invalid.
    EXPECT_EQ(longValue.find('\n'), std::string::npos);
}
