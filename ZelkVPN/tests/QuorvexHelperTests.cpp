// The analytics hit sender against the fake service as the analytics endpoint: hits go
// through the real performer over HTTPS and are read back from the service's log. The
// screen and window sizes come from a private Xvfb of a known size.

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <QApplication>
#include <QWidget>

#include <cctype>
#include <cstdlib>
#include <map>
#include <set>

#include "ZelkAppCore/api/QuorvexURLSessionPerformer.h"
#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/SharedServices.h"
#include "ZelkVPN/base/SystemInformation.h"
#include "ZelkVPN/connection/NetworkMonitorWrapper.h"
#include "platform/bundle/Bundle.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/process/Process.h"
#include "tests/service/FakeService.h"
#include "tests/support/QtTestEnvironment.h"
#include "tests/support/TestSupport.h"

// Qt's X11 plugin looks for a session bus through libdbus, which keeps a buffer for the
// process's life: not the code under test's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

using namespace zelk::app;
using namespace zelk::app::Constants::Analytics;
using zelk::tests::FakeService;
namespace fs = std::filesystem;

namespace {

// The tests spell the expected "sr" value out as 1280x1024 and do not build it from these
// constants, so a new size has to be changed there too.
constexpr int screenWidth = 1280;
constexpr int screenHeight = 1024;

/// A private Xvfb of 1280x1024 (it picks a free display itself), the offscreen-free
/// QApplication on it, and the fake service as the analytics endpoint.
class Environment : public ::testing::Environment {
public:
    // The order matters: the X server must report its display before DISPLAY is set, and the
    // variables must be set before the QApplication is built, because Qt picks its platform plugin
    // and connects to the display in that constructor.
    void SetUp() override {
        zelk::platform::SpawnOptions options;
        options.arguments = {"/usr/bin/Xvfb",
                             "-displayfd",
                             "1",
                             "-noreset",
                             "-screen",
                             "0",
                             std::to_string(screenWidth) + "x" + std::to_string(screenHeight) + "x24",
                             "-nolisten",
                             "tcp"};
        // "-displayfd 1" makes Xvfb write the chosen display number to its standard output, so
        // that stream has to be a pipe firstLine() can read.
        options.output = zelk::platform::Stream::pipe();
        options.error = zelk::platform::Stream::null();
        xServer_ = std::make_unique<zelk::platform::Process>(zelk::platform::Process::spawn(options));
        const auto number = firstLine(xServer_->output());
        // A fatal failure here returns before the QApplication exists, and gtest then skips the
        // tests instead of running them without a display.
        ASSERT_TRUE(number && !number->empty()) << "Xvfb did not start";
        ::setenv("DISPLAY", (":" + *number).c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::setenv("QT_QPA_PLATFORMTHEME", "", 1);
        ::setenv("QT_SCALE_FACTOR", "1", 1);
        // QApplication keeps the reference to argc and the argv pointer for its whole life, which
        // is why both are members and not locals of SetUp.
        app_ = std::make_unique<QApplication>(argc_, argv_);

        auto& service = FakeService::shared();
        service.exportEnvironment();
        ::setenv("ZELK_QUORVEX_ENDPOINT", endpoint().c_str(), 1);
    }
    void TearDown() override {
        // The application goes first: it is a client of the X server, and Qt's xcb plugin ends the
        // process when its connection breaks.
        app_.reset();
        xServer_.reset();
    }
    // The path has to match the route set in the fixture's SetUp and the one hits() reads back
    // from the log.
    static std::string endpoint() { return std::string("https://quorvex.") + FakeService::testDomain + "/appevent"; }

private:
    // Collects output until a newline, for at most 20 seconds. Pieces are joined, so "1" followed
    // by "23\n" gives "123". Time-out, end of output and a read error all give nullopt.
    static std::optional<std::string> firstLine(int fd) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::string text;
        while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
            // Waiting in slices of 100 ms lets the loop look at the deadline again. An interrupted
            // poll also lands here and is simply tried again.
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[64];
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got <= 0) break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
        // Text without its newline is refused, since it may be half a number: "1" out of "12"
        // would name a different display.
        if (text.find('\n') == std::string::npos) return std::nullopt;
        return text.substr(0, text.find('\n'));
    }

    std::unique_ptr<zelk::platform::Process> xServer_;
    std::unique_ptr<QApplication> app_;
    int argc_ = 1;
    // A writable array, because argv holds char* and a string literal can't be passed as one. The
    // list ends in a null pointer, as main's does.
    char name_[24] = "zelkvpn_quorvex_tests";
    char* argv_[2] = {name_, nullptr};
};

// Registration happens while statics are initialised, before the tests run. gtest takes ownership
// of the object and deletes it, so nothing here may.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

/// The fields of a form-encoded body, decoded.
using Fields = std::map<std::string, std::string>;

// Undoes form encoding in a single pass over bytes: "a%26b+c" gives "a&b c", and "%2541" gives
// "%41", not "A". Characters of several UTF-8 bytes come back together because their bytes are
// appended in order.
std::string formDecoded(std::string_view text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text: "%41" passes with 2 < 3, while a cut-off "%4"
        // fails with 2 < 2 and is kept literally. The hex check also keeps stoi from throwing.
        if (text[i] == '%' && i + 2 < text.size() + 0 && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            decoded += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            // Skips the two digits; the loop's own increment passes the percent sign.
            i += 2;
        } else if (text[i] == '+') {
            decoded += ' ';
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

// Splits first and decodes afterwards, so an encoded "&" or "=" inside a value can't be taken for
// a separator. Malformed or repeated fields fail the test but parsing goes on, which shows the
// remaining problems in the same run.
Fields formFields(const std::string& body) {
    Fields fields;
    std::size_t start = 0;
    // With "<=", the empty piece after a trailing "&" is looked at too: "a=1&" reports a failure
    // for it, and so does an empty body. After the last pair, start becomes size + 1 and the loop
    // ends.
    while (start <= body.size()) {
        const auto end = std::min(body.find('&', start), body.size());
        const std::string_view pair(body.data() + start, end - start);
        // The first "=" separates name from value, so a later unencoded one stays in the value:
        // "a=b=c" gives "a" and "b=c".
        const auto equals = pair.find('=');
        EXPECT_NE(equals, std::string_view::npos) << "not a field: " << pair;
        if (equals != std::string_view::npos) {
            // emplace leaves an existing entry alone, so for a repeated name the first value stays
            // in the map and the second is reported.
            const auto [_, inserted] =
                fields.emplace(formDecoded(pair.substr(0, equals)), formDecoded(pair.substr(equals + 1)));
            EXPECT_TRUE(inserted) << "field sent twice: " << pair;
        }
        start = end + 1;
    }
    return fields;
}

class QuorvexHelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        service().setRoutes({{.method = "POST", .path = "/appevent"}});
        // The hit counts in the tests are totals since this point, so requests from an earlier
        // test must not remain in the log.
        service().clearLog();
        zelk::platform::Bundle::setMain(zelk::platform::Bundle::make(
            {.identifier = applicationBundleIdentifier, .shortVersion = std::string("4.5.6")}));
        // Settings live under the temporary directory, so a test can change consent or the client
        // identifier without touching those of the user running it.
        defaults = std::make_shared<zelk::platform::UserDefaults>(applicationBundleIdentifier, home / "config");
        zelk::platform::UserDefaults::setStandard(defaults);
        setConsent(true);
        // These sources are global to the process. They are saved before the change so that
        // TearDown can put them back, and the copy changes just the os-release path.
        previousSources = systemInformationSources();
        auto sources = previousSources;
        // The PRETTY_NAME value, without its quotes, is what the "ua" field is expected to carry.
        sources.osRelease = home.write("os-release", "NAME=Testix\nPRETTY_NAME=\"Testix GNU/Linux 9 (quokka)\"\n");
        setSystemInformationSources(sources);
    }
    // Undoes the process-wide settings, so the next test doesn't start with this one's bundle,
    // defaults or os-release file.
    void TearDown() override {
        setSystemInformationSources(previousSources);
        zelk::platform::UserDefaults::setStandard(nullptr);
        zelk::platform::Bundle::setMain(nullptr);
    }

    static FakeService& service() { return FakeService::shared(); }
    void setConsent(bool on) { defaults->set(on, DefaultsKeys::helpUsImprove().keyPath); }

    /// A sender as the application makes one: the real performer, a notifier of the application's.
    std::shared_ptr<QuorvexHelper> makeHelper(QuorvexHelper::Sources sources = {}, std::string cid = "CID-1") {
        // Each helper gets its own performer and notifier. Without arguments it has no country
        // source and no main window, so the matching fields should be missing from its hits.
        return std::make_shared<QuorvexHelper>(std::move(cid),
                                               zelk::core::QuorvexURLSessionPerformer::make(makeReachabilityNotifier()),
                                               std::move(sources));
    }

    /// The fields of the first `count` hits the endpoint received, in order of arrival.
    std::vector<Fields> hits(std::size_t count) {
        // A time-out is a non-fatal failure, and the list may then be shorter than asked for;
        // callers check its size before indexing. It isn't cut to `count` either, so a surplus hit
        // shows up in the same size check.
        EXPECT_TRUE(service().waitForRequests(count, std::chrono::seconds(20)));
        std::vector<Fields> result;
        for (const auto& request : service().requests("/appevent")) {
            EXPECT_EQ(request.method, "POST");
            EXPECT_EQ(request.header("content-type"), "application/x-www-form-urlencoded");
            result.push_back(formFields(request.body));
        }
        return result;
    }

    // Declared before the defaults, so it is destroyed after them: their directory lies inside
    // this one.
    zelk::testsupport::TemporaryDirectory home{"zelk-quorvex"};
    std::shared_ptr<zelk::platform::UserDefaults> defaults;
    SystemInformationSources previousSources;
};

TEST_F(QuorvexHelperTest, AnEventHitCarriesTheClientsFactsAndOnlyTheFieldsItHas) {
    QWidget window;
    window.resize(900, 600);
    window.show();
    ASSERT_TRUE(zelk::testsupport::runQtEventsUntil([&] { return window.isVisible(); }));
    // The lambda holds the window by reference, so the window is declared first and outlives the
    // helper.
    const auto helper = makeHelper({.userCountryCode = [] { return std::optional<std::string>("DE"); },
                                    .mainWindow = [&window]() -> QWidget* { return &window; }});
    // The two hits are opposites: this one has no label, value or dimensions, the next has them
    // all. Together they show that optional fields appear when given and stay away otherwise.
    helper->track(TrackingEvent::user(Event::Action::signOut));
    helper->sendEvent("connecting_success", "specific", "retry", 42,
                      {{EventDimension::uiSource, "toolbar"}, {EventDimension::sentrel, "on"}});

    const auto received = hits(2);
    ASSERT_EQ(received.size(), 2u);
    // The arrival order of two hits is not theirs to keep: find each by its category.
    const auto& plain = received[0].at("ec") == "user" ? received[0] : received[1];
    // The complement of the choice above. If neither hit were "user", both references would still
    // be valid and the comparison below would fail.
    const auto& full = received[0].at("ec") == "user" ? received[1] : received[0];
    const auto windowSize = window.frameGeometry().size();
    // Comparing the whole map also catches fields that should not be there. "z" differs from hit
    // to hit, so its expected value is copied from the hit itself and its form is checked
    // separately below.
    const Fields expected{
        {"t", "event"},
        {"ec", "user"},
        {"ea", "signOut"},
        {"platform", "macos"},
        {"cid", "CID-1"},
        {"ua", "Testix GNU/Linux 9 (quokka)"},
        {"geoid", "DE"},
        {"sr", "1280x1024"},
        {"dh", "com.zelkvpn.osx"},
        {"vp", std::to_string(windowSize.width()) + "x" + std::to_string(windowSize.height())},
        {"z", plain.count("z") ? plain.at("z") : ""},
    };
    EXPECT_EQ(plain, expected);  // neither "el" nor "ev": absent, not empty
    // The frame would include window manager decorations; none runs on the private server, so it
    // equals the size requested above.
    EXPECT_EQ(windowSize, QSize(900, 600));
    for (const auto* hit : {&plain, &full}) {
        const auto& z = hit->at("z");
        EXPECT_EQ(z.size(), 16u);
        EXPECT_TRUE(std::all_of(z.begin(), z.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
            << z;
    }
    // Two hits from the same helper must not share their "z".
    EXPECT_NE(plain.at("z"), full.at("z"));
    EXPECT_EQ(full.at("cid"), "CID-1");
    EXPECT_EQ(full.at("el"), "retry");
    EXPECT_EQ(full.at("ev"), "42");
    // Dimensions travel under numbered names: uiSource as "cd8" and sentrel as "cd12".
    EXPECT_EQ(full.at("cd8"), "toolbar");
    EXPECT_EQ(full.at("cd12"), "on");
}

TEST_F(QuorvexHelperTest, AScreenViewIsAScreenviewAndAPageview) {
    const auto helper = makeHelper();  // no main window: no "vp"
    // One call, two posts: the tests below tell them apart by "t".
    helper->track(TrackingEvent::screenView(Screen::settings));
    const auto received = hits(2);
    ASSERT_EQ(received.size(), 2u);
    // The pair is posted in this order, on two connections: they may arrive either way round.
    const auto& screenView = received[0].at("t") == "screenview" ? received[0] : received[1];
    const auto& pageView = received[0].at("t") == "screenview" ? received[1] : received[0];
    EXPECT_EQ(screenView.at("t"), "screenview");
    EXPECT_EQ(screenView.at("cd"), "settings");
    EXPECT_EQ(screenView.at("dp"), "/");
    EXPECT_EQ(pageView.at("t"), "pageview");
    EXPECT_EQ(pageView.at("dt"), "Settings");
    // "dp" differs within the pair: the screenview has "/", the pageview the bundle's short
    // version from SetUp.
    EXPECT_EQ(pageView.at("dp"), "4.5.6");
    EXPECT_NE(screenView.at("z"), pageView.at("z"));
    for (const auto& hit : received) {
        // count() is used because at() would throw for a missing field, and missing is what is
        // expected here.
        EXPECT_EQ(hit.count("vp"), 0u);
        EXPECT_EQ(hit.at("sr"), "1280x1024");
        EXPECT_EQ(hit.count("ec") + hit.count("ea") + hit.count("geoid"), 0u);
    }
}

TEST_F(QuorvexHelperTest, WithoutConsentOnlyTheConsentSwitchItselfLeaves) {
    const auto helper = makeHelper();
    // Consent is withdrawn after the helper was made, so the helper has to consult the setting
    // when it sends, not when it is built.
    setConsent(false);
    helper->track(TrackingEvent::toggleSidebar(true));
    helper->track(TrackingEvent::screenView(Screen::main));
    // The one hit of these four that may leave: it reports the switch itself being turned off.
    helper->track(TrackingEvent::preferences(Event::Category::settingsAdvanced, Event::Action::collectData, "off"));
    helper->sendEvent("connecting", "fastest", std::nullopt, std::nullopt, {});
    const auto received = hits(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].at("ea"), "collectData");
    EXPECT_EQ(received[0].at("el"), "off");

    // Switched on again, hits flow; nothing held back while it was off follows them.
    setConsent(true);
    // The log was not cleared, so this hit is the second in total, after the consent switch's.
    helper->track(TrackingEvent::toggleSidebar(false));
    ASSERT_EQ(hits(2).size(), 2u);
    // The wait is expected to run out: 1.5 seconds are given for a held-back hit to turn up as a
    // third request.
    EXPECT_FALSE(service().waitForRequests(3, std::chrono::milliseconds(1500)));
    EXPECT_EQ(hits(2).back().at("el"), "0");
}

TEST_F(QuorvexHelperTest, TheCountryIsTheFirstCodeAnySourceHas) {
    using Code = std::optional<std::string>;
    struct Case {
        Code user, isp, wifi;
        Code geoid;
    };
    // Columns are the user's, the provider's and the Wi-Fi code, then the expected "geoid". An
    // empty string counts as no code: {"", "FR", "NL"} gives "FR", and three empty ones give no
    // field at all.
    const std::vector<Case> cases{
        {"DE", "FR", "NL", "DE"},
        {std::nullopt, "FR", "NL", "FR"},
        {"", "FR", "NL", "FR"},
        {std::nullopt, "", "NL", "NL"},
        {std::nullopt, std::nullopt, "NL", "NL"},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"", "", "", std::nullopt},
    };
    // Holds every sender until the end of the test, so none is destroyed while its post may still
    // be under way.
    std::vector<std::shared_ptr<QuorvexHelper>> helpers;
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const auto& each = cases[index];
        helpers.push_back(makeHelper({.userCountryCode = [code = each.user] { return code; },
                                      .ispCountryCode = [code = each.isp] { return code; },
                                      .wifiCountryCode = [code = each.wifi] { return code; }}));
        // The label carries the case number, since hits from different senders can arrive in any
        // order.
        helpers.back()->sendEvent("appUsage", "geoid", std::to_string(index), std::nullopt, {});
    }
    // No source at all is no failure either.
    helpers.push_back(makeHelper());
    helpers.back()->sendEvent("appUsage", "geoid", "unset", std::nullopt, {});

    std::map<std::string, Code> byCase;
    for (const auto& hit : hits(cases.size() + 1)) {
        // A missing field is stored as nullopt, but one sent empty as "", so an empty "geoid"
        // would not pass for an absent one.
        byCase[hit.at("el")] = hit.count("geoid") ? Code(hit.at("geoid")) : std::nullopt;
    }
    // at() throws for a case whose hit didn't arrive, which fails the test instead of passing it
    // over.
    for (std::size_t index = 0; index < cases.size(); ++index) {
        EXPECT_EQ(byCase.at(std::to_string(index)), cases[index].geoid) << "case " << index;
    }
    EXPECT_EQ(byCase.at("unset"), std::nullopt);
}

TEST_F(QuorvexHelperTest, LabelsArriveWholeInTheirOneField) {
    std::string longLabel;
    while (longLabel.size() < 10'000) longLabel += "a&b=c%d+e ";
    // The piece is 10 characters long, so 1000 of them give exactly 10,000; the resize keeps that
    // length if the piece is changed.
    longLabel.resize(10'000);
    // Each label would be damaged by missing or doubled encoding: sent raw, "a=b" would blur the
    // field boundary and "%41" would decode to "A".
    const std::vector<std::string> labels{"fish & chips", "a=b", "100%", "%41", "Zürich – 東京 🚀", longLabel};
    const auto helper = makeHelper();
    for (std::size_t index = 0; index < labels.size(); ++index) {
        helper->sendEvent("appUsage", "label" + std::to_string(index), labels[index], std::nullopt, {});
    }
    // With six hits, one arriving twice could hide another's absence; the set of distinct actions
    // exposes that.
    std::set<std::string> seen;
    for (const auto& hit : hits(labels.size())) {
        // Drops the five letters of "label": "label3" gives 3, the index of the text that was
        // sent. The check after it guards the lookup.
        const auto index = std::stoul(hit.at("ea").substr(5));
        ASSERT_LT(index, labels.size());
        EXPECT_EQ(hit.at("el"), labels[index]) << "label " << index;
        EXPECT_EQ(hit.count("ev"), 0u);
        seen.insert(hit.at("ea"));
    }
    EXPECT_EQ(seen.size(), labels.size());
}

TEST_F(QuorvexHelperTest, AStoredClientIdentifierIsKeptAsItIs) {
    // Deliberately not in the form of a generated identifier, and with characters that need
    // encoding on the way.
    const std::string stored = "not a UUID: 42 & more";
    defaults->set(stored, DefaultsKeys::eventCID().keyPath);
    std::shared_ptr<QuorvexHelper> helper;
    {
        // Given an empty handler list, so that the single hit counted below is the one from the
        // helper made here.
        SharedServices services(
            SharedServices::Options{.analyticsHandlers = [] { return std::vector<AnalyticsTrackable::Ptr>{}; }});
        EXPECT_EQ(services.eventCID(), stored);
        // The identifier is passed by value and the helper outlives this block, so the hit is sent
        // after the services are gone.
        helper = makeHelper({}, services.eventCID());
    }
    helper->track(TrackingEvent::appDataCollection());
    EXPECT_EQ(defaults->string(DefaultsKeys::eventCID().keyPath), stored);
    const auto received = hits(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].at("cid"), stored);
}

}  // namespace
