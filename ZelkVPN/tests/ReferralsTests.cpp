/*
 * Tests the refer-a-friend code at three levels: the view model, the e-mail hand-over through the
 * desktop's own tools, and the pane with its widgets. A typical test sets a route on the fake
 * service, starts a load, waits until the state leaves loading, and then compares the state, the
 * reported hits, the clipboard, the mails and the opened links. Holding an answer back on the
 * service keeps the loading state in view for as long as a test needs it. Expected texts are taken
 * from the application's localized strings, so the tests check which text is chosen and not how it
 * is worded.
 */
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/preferences/PreferencesReferralsController.h"
#include "ZelkVPN/tests/ReferralsTestSupport.h"
#include "platform/opener/OpenURL.h"

namespace zelk::app::testing {
namespace {

// Registered while statics are initialised, so GoogleTest sets it up before the first test and
// deletes it at the end. Environments are set up in the order they are registered, Qt before the
// service.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);
const auto* const serviceEnvironment = ::testing::AddGlobalTestEnvironment(new core::testing::PinnedServiceEnvironment);

using Service = PreferencesReferralsViewModel::ShareService;
using Case = PreferencesReferralsViewModel::State::Case;
using zelk::tests::Route;
namespace fs = std::filesystem;

// The space, "&", "=", "?" and "#" all mean something in an address. Put unencoded into a share
// address, this link would be split at "&" and cut off at "#".
const std::string sampleLink = "https://zelk.test/r/ann?ref=a b&c=d#top";

/// The shipped settings with a Facebook application identifier of the maker's.
ReferralsSettings withAppID() {
    // `auto` takes a copy, so the shared settings keep their own identifier. The identifier has to
    // hold a non-zero digit, or the two Facebook shares would be missing from every model made
    // with these settings.
    auto settings = ReferralsSettings::shared();
    settings.facebookAppID = "1234567890";
    return settings;
}

/// The referrals request with a one-second time-out: the real request waits 20 s.
class QuickReferralsRequest final : public core::HeaderedRequest {
public:
    // The same path as the fixture's `referralsPath`, so the routes set by the tests answer this
    // request too.
    std::string path() const override { return "/v1/users/referrals"; }
    platform::HTTPMethod method() const override { return platform::HTTPMethod::get; }
    // Must stay below the five-second delay of the "time-out" row, or the answer would arrive
    // first and the row would end with a link.
    double timeoutInterval() const override { return 1; }
};

// Stands in for the real service where a test needs the time-out to strike soon.
class QuickReferralsService final : public core::ReferralsServicing {
public:
    explicit QuickReferralsService(core::API::Ptr api) : api_(std::move(api)) {}
    void requestReferrals(std::function<void(core::APIResult<core::ReferralsModel>)> completion) override {
        // Goes through the fixture's own API client, so only the request differs from the real
        // service's path through the code.
        api_->request<core::ReferralsModel>(std::make_shared<QuickReferralsRequest>(), nullptr, std::move(completion));
    }

private:
    core::API::Ptr api_;
};

/// The query items of an address, decoded, in order.
std::vector<std::pair<std::string, std::string>> queryItems(const std::string& address) {
    std::vector<std::pair<std::string, std::string>> items;
    // QUrlQuery splits at "&" and "=" first and decodes afterwards, so an encoded "&" stays inside
    // its value: "text=a%26b" gives one item, "text" with "a&b". An unencoded one would show up as
    // an extra item.
    for (const auto& [key, value] : QUrlQuery(QUrl(QString::fromStdString(address))).queryItems(QUrl::FullyDecoded)) {
        items.emplace_back(key.toStdString(), value.toStdString());
    }
    return items;
}

class ReferralsModelTest : public ReferralsFixture {
protected:
    // Without an argument the model uses the fixture's real service. The tracker and the mail
    // recorder are the fixture's in both cases, so the tests can read what the model reported.
    PreferencesReferralsViewModel::Ptr makeModel(core::ReferralsServicing::Ptr service = nullptr) {
        return PreferencesReferralsViewModel::make(service ? service : referrals, tracker, mail, withAppID());
    }
    /// Asks for the link and waits for the answer.
    PreferencesReferralsViewModel::Ptr loadedModel(const Route& answer) {
        // The route has to be in place before the load sends its request.
        service().setRoutes({answer});
        auto model = makeModel();
        model->loadReferralLink();
        // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and so
        // do not compile in a function that returns one.
        EXPECT_TRUE(settled(*model));
        return model;
    }
};

// ---- the link and the banners

TEST_F(ReferralsModelTest, EachAnswerBecomesItsStateAndHitAndNothingActsWhileLoading) {
    // `quick` selects the service with the short time-out and leaves the answer unheld. `url` is
    // compared only where it is set, and an empty `hits` means that the outcome reports nothing.
    struct Expected {
        const char* name;
        Route answer;
        bool quick;
        Case state;
        std::optional<std::string> url;
        /// The banner's title and whether it has a button.
        std::string warningTitle;
        bool button;
        std::vector<std::string> hits;
    };
    const std::string longLink(10000, 'x');
    // The rows show where the model draws its lines. Any string in the `url` field counts as a
    // link, even an empty one or markup. A 400 gives the unavailable banner, without a button and
    // with a hit of its own. A 500, a missing field, a body that is not JSON and a time-out all
    // give the generic banner, with a button and without a hit.
    const std::vector<Expected> cases{
        {"link", linkAnswer(sampleLink), false, Case::ok, sampleLink, "", false, {"refer_friend/open"}},
        {"10,000 characters", linkAnswer(longLink), false, Case::ok, longLink, "", false, {"refer_friend/open"}},
        {"empty", linkAnswer(""), false, Case::ok, "", "", false, {"refer_friend/open"}},
        {"no address",
         linkAnswer("<b>not & a link</b>"),
         false,
         Case::ok,
         "<b>not & a link</b>",
         "",
         false,
         {"refer_friend/open"}},
        {"400",
         {.method = "GET", .path = referralsPath, .status = 400, .json = nlohmann::json::object()},
         false,
         Case::error,
         std::nullopt,
         strings::settingsReferralsUnavailableTitle(),
         false,
         {"refer_friend_na/open/na"}},
        {"500",
         {.method = "GET", .path = referralsPath, .status = 500, .json = nlohmann::json::object()},
         false,
         Case::error,
         std::nullopt,
         strings::settingsGenericErrorTitle(),
         true,
         {}},
        {"no url field",
         {.method = "GET", .path = referralsPath, .json = nlohmann::json{{"link", 5}}},
         false,
         Case::error,
         std::nullopt,
         strings::settingsGenericErrorTitle(),
         true,
         {}},
        {"not JSON",
         {.method = "GET", .path = referralsPath, .body = "<html>"},
         false,
         Case::error,
         std::nullopt,
         strings::settingsGenericErrorTitle(),
         true,
         {}},
        {"time-out",
         {.method = "GET", .path = referralsPath, .delay = 5, .json = nlohmann::json{{"url", sampleLink}}},
         true,
         Case::error,
         std::nullopt,
         strings::settingsGenericErrorTitle(),
         true,
         {}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        // A released answer stays released: each case holds its own.
        const std::string hold = "answer-" + std::to_string(i);
        // SetUp runs once for the whole loop, so the recorders and the request log still hold the
        // previous case. With an old request in the log, waitForRequests(1) below could return
        // before this case has sent its own.
        hits->hits.clear();
        mail->mails.clear();
        service().clearLog();
        // A copy, since the rows are const and the hold name differs by case.
        auto held = c.answer;
        // The hold makes the loading state last until release() is called. The quick case needs
        // none: its answer is late by itself and the time-out ends the loading.
        if (!c.quick) held.hold = hold;
        service().setRoutes({held});
        auto model = makeModel(c.quick ? std::make_shared<QuickReferralsService>(api) : nullptr);
        model->loadReferralLink();
        // Once the service has seen the request, the checks below run while an answer is truly
        // outstanding.
        ASSERT_TRUE(service().waitForRequests(1));
        EXPECT_EQ(model->state.wrappedValue().stateCase, Case::loading);
        // Nothing is copied, opened, mailed or reported while the link is not there.
        for (const auto each : PreferencesReferralsViewModel::allShareServices) model->share(each);
        model->copyReferralLink();
        EXPECT_TRUE(hits->hits.empty());
        EXPECT_TRUE(mail->mails.empty());
        // Still the text from SetUp, since no case in this loop copies successfully.
        EXPECT_EQ(clipboard(), "before");
        // The title must not change to "copied" when there was nothing to copy.
        EXPECT_EQ(model->dto.wrappedValue()->copyButton, strings::settingsReferralsCopy());
        if (!c.quick) service().release(hold);

        ASSERT_TRUE(settled(*model));
        const auto& state = model->state.wrappedValue();
        EXPECT_EQ(state.stateCase, c.state);
        if (c.url) {
            EXPECT_EQ(state.url, *c.url);
        }
        if (c.state == Case::error) {
            // Stops the case here if there is no banner, because the next line dereferences it.
            ASSERT_NE(state.viewModel, nullptr);
            const auto& banner = state.viewModel->dto.wrappedValue();
            EXPECT_EQ(banner.title, c.warningTitle);
            EXPECT_EQ(banner.button.has_value(), c.button);
            EXPECT_FALSE(banner.showIcon);
        }
        EXPECT_EQ(hits->hits, c.hits);
        const auto requests = service().requests(referralsPath);
        // Asks for at least one request and not exactly one, because the client repeats a failed
        // request by itself.
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.front().method, "GET");
        EXPECT_TRUE(opened().empty());
    }
}

// One model goes through three loads. The 500 gives the generic banner, whose button asks again
// and meets a 400. That gives the unavailable banner, whose click is ignored, and a generic banner
// passed in by hand then fetches the link. The 500 reports nothing, so only two hits are expected
// at the end.
TEST_F(ReferralsModelTest, OnlyTheGenericBannerRetries) {
    // The client retries a 500 itself: each answer holds until the next one is set.
    service().setRoutes({{.method = "GET", .path = referralsPath, .status = 500}});
    auto model = makeModel();
    model->loadReferralLink();
    ASSERT_TRUE(settled(*model));
    ASSERT_EQ(model->state.wrappedValue().stateCase, Case::error);

    service().setRoutes({{.method = "GET", .path = referralsPath, .status = 400}});
    // The banner's button: loading again at once, then the next answer.
    model->warningButtonClicked(model->state.wrappedValue().viewModel);
    // Read before the main queue runs again, which shows that the click itself enters the loading
    // state.
    EXPECT_EQ(model->state.wrappedValue().stateCase, Case::loading);
    ASSERT_TRUE(settled(*model));
    ASSERT_EQ(model->state.wrappedValue().stateCase, Case::error);
    EXPECT_EQ(model->state.wrappedValue().viewModel->dto.wrappedValue().title,
              strings::settingsReferralsUnavailableTitle());

    // The unavailable banner has no button: a click that reaches the model anyway asks nothing.
    model->warningButtonClicked(model->state.wrappedValue().viewModel);
    EXPECT_EQ(model->state.wrappedValue().stateCase, Case::error);
    // The count is compared with itself after a drain and not with a fixed number, since the
    // retries of the 500 make the total vary. A request queued by the ignored click would raise
    // it.
    const auto asked = service().requests(referralsPath).size();
    platform::RunLoop::drain();
    EXPECT_EQ(service().requests(referralsPath).size(), asked);
    // A banner equal to the generic one retries whichever object carries it.
    service().setRoutes({linkAnswer(sampleLink)});
    // The model still shows the unavailable banner here, so the banner passed in decides about the
    // retry and not the one in the state.
    model->warningButtonClicked(PreferencesReferralsViewModel::genericWarning());
    ASSERT_TRUE(settled(*model));
    EXPECT_EQ(model->state.wrappedValue().url, sampleLink);
    EXPECT_EQ(hits->hits, (std::vector<std::string>{"refer_friend_na/open/na", "refer_friend/open"}));
}

// ---- copying and sharing

TEST_F(ReferralsModelTest, CopyingPutsTheLinkAsItIsOnTheClipboard) {
    // The links cover reserved characters, no text at all, a long text and a script address.
    // Copying neither checks nor changes any of them.
    for (const std::string& link :
         {sampleLink, std::string(), std::string(10000, 'q'), std::string("javascript:x()")}) {
        SCOPED_TRACE(link.substr(0, 40));
        hits->hits.clear();
        // Needed above all for the empty link: the clipboard must go from "before" to empty, which
        // proves that a copy took place.
        QApplication::clipboard()->setText(QStringLiteral("before"));
        // A new model for each link, because the copy button's title stays "copied" once it has
        // changed.
        auto model = loadedModel(linkAnswer(link));
        model->copyReferralLink();
        EXPECT_EQ(clipboard(), link);
        EXPECT_EQ(model->dto.wrappedValue()->copyButton, strings::settingsReferralsCopied());
        // Changing the button's title must leave the other texts of the value alone.
        EXPECT_EQ(model->dto.wrappedValue()->howHeadline, strings::settingsReferralsHowHeader());
        // A second copy keeps the title but reports again, hence the two link hits below.
        model->copyReferralLink();
        EXPECT_EQ(model->dto.wrappedValue()->copyButton, strings::settingsReferralsCopied());
        EXPECT_EQ(hits->hits, (std::vector<std::string>{"refer_friend/open", "refer_friend/clicked/link",
                                                        "refer_friend/clicked/link"}));
    }
    EXPECT_TRUE(opened().empty());
}

TEST_F(ReferralsModelTest, EachServiceHasItsSecureAddressWithTheLinkOnlyEncoded) {
    const auto settings = withAppID();
    // Facebook's two dialogs carry this as the address to return to, so it is built from the
    // website host in the settings and ends in a slash.
    const std::string redirect = "https://" + settings.applicationWebsiteHost + "/";
    const std::string message = strings::settingsReferralsMessageText();
    // `items` lists the complete query in order. It is empty for a service whose address carries
    // no link.
    struct Expected {
        Service service;
        std::string host;
        std::string path;
        std::vector<std::pair<std::string, std::string>> items;
    };
    // The second link ends in "&x=1", which would appear as a separate item "x" if the link were
    // not encoded. The third shows that an empty link still gives a full address.
    for (const std::string& link : {sampleLink, std::string(10000, 'z') + "&x=1", std::string()}) {
        SCOPED_TRACE(link.substr(0, 40));
        // Twitter and WhatsApp take one text, so the link follows the message after a space.
        // WeChat and Instagram get only their start page; for them the link travels by the
        // clipboard, as the sharing test below checks.
        const std::vector<Expected> cases{
            {Service::facebook,
             settings.facebookHost,
             "/dialog/share",
             {{"app_id", settings.facebookAppID}, {"href", link}, {"redirect_uri", redirect}}},
            {Service::twitter, settings.twitterHost, "/intent/tweet", {{"text", message + " " + link}}},
            {Service::messenger,
             settings.facebookHost,
             "/dialog/send",
             {{"app_id", settings.facebookAppID}, {"link", link}, {"redirect_uri", redirect}}},
            {Service::whatsapp, settings.whatsappHost, "/send", {{"text", message + " " + link}}},
            {Service::wechat, settings.wechatHost, "/", {}},
            {Service::instagram, settings.instagramHost, "/", {}},
            {Service::linkedin, settings.linkedinHost, "/sharing/share-offsite", {{"url", link}}},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(PreferencesReferralsViewModel::rawValue(c.service));
            const auto address = PreferencesReferralsViewModel::url(c.service, link, settings);
            ASSERT_TRUE(address.has_value());
            // Strict parsing refuses characters that must be encoded, such as a raw space. Qt's
            // tolerant mode would quietly repair them and hide the mistake.
            const QUrl parsed(QString::fromStdString(*address), QUrl::StrictMode);
            ASSERT_TRUE(parsed.isValid());
            EXPECT_EQ(parsed.scheme().toStdString(), "https");
            EXPECT_EQ(parsed.host().toStdString(), c.host);
            EXPECT_EQ(parsed.path().toStdString(), c.path);
            // The sample link ends in "#top". Left unencoded, that "#" would start a fragment of
            // the share address, and everything after it would be lost to the query.
            EXPECT_FALSE(parsed.hasFragment()) << "the link's own fragment stays inside its value";
            // Compares the whole list, so a surplus item or a changed order fails as well as a
            // wrong value.
            EXPECT_EQ(queryItems(*address), c.items);
        }
        // E-mail has no web address; it goes through the coordinator instead.
        EXPECT_EQ(PreferencesReferralsViewModel::url(Service::email, link, settings), std::nullopt);
    }
    // A host setting that is no plain host name gives no address.
    ReferralsSettings broken = settings;
    // Pasted in unchecked, this value would bring its own path and query, and the share text would
    // end up behind them.
    broken.twitterHost = "evil.example/steal?x=";
    EXPECT_EQ(PreferencesReferralsViewModel::url(Service::twitter, sampleLink, broken), std::nullopt);
    EXPECT_EQ(PreferencesReferralsViewModel::url(Service::linkedin, sampleLink, ReferralsSettings{}), std::nullopt);
}

TEST_F(ReferralsModelTest, WithoutAFacebookApplicationIDItsTwoSharesAreLeftOut) {
    using All = std::vector<Service>;
    // The full list without Facebook and Messenger, with the others in their usual order. The
    // vectors are compared as they stand, so the order counts.
    const All withoutFacebook{Service::twitter, Service::whatsapp,  Service::wechat,
                              Service::email,   Service::instagram, Service::linkedin};
    const All all(std::begin(PreferencesReferralsViewModel::allShareServices),
                  std::end(PreferencesReferralsViewModel::allShareServices));
    // The shipped settings hold the placeholder of zeros.
    EXPECT_EQ(ReferralsSettings::shared().facebookAppID.find_first_not_of('0'), std::string::npos);
    // An identifier is refused when it is empty or holds only zeros, whatever its length. "0" is
    // therefore refused, while "100000000000000" is accepted because of its single non-zero digit.
    const struct {
        std::string appID;
        All offered;
    } cases[] = {{"000000000000000", withoutFacebook},
                 {"0", withoutFacebook},
                 {"", withoutFacebook},
                 {"1234567890", all},
                 {"100000000000000", all}};
    for (const auto& c : cases) {
        SCOPED_TRACE("app ID \"" + c.appID + "\"");
        auto settings = ReferralsSettings::shared();
        settings.facebookAppID = c.appID;
        const auto model = PreferencesReferralsViewModel::make(referrals, tracker, mail, settings);
        EXPECT_EQ(model->shareServices.wrappedValue(), c.offered);
        // The list of offered services and `url` have to agree, otherwise the pane would show a
        // button for a share that has no address.
        const bool dialogs = c.offered == all;
        EXPECT_EQ(PreferencesReferralsViewModel::url(Service::facebook, sampleLink, settings).has_value(), dialogs);
        EXPECT_EQ(PreferencesReferralsViewModel::url(Service::messenger, sampleLink, settings).has_value(), dialogs);
    }
    // A host that is missing leaves its service out too.
    auto noTwitter = withAppID();
    noTwitter.twitterHost.clear();
    // The list is worked out from the settings alone, so no model is needed here.
    const auto offered = PreferencesReferralsViewModel::offeredShareServices(noTwitter);
    EXPECT_EQ(std::count(offered.begin(), offered.end(), Service::twitter), 0);
    // Together with the count above this shows that Twitter is the one service left out.
    EXPECT_EQ(offered.size(), all.size() - 1);
}

TEST_F(ReferralsModelTest, SharingReportsThenCopiesOpensOrMailsByService) {
    // The three flags are the visible effects of one share: the link on the clipboard, an address
    // handed to xdg-open, a call to the mail recorder.
    struct Expected {
        Service service;
        bool copies;
        bool opens;
        bool mails;
    };
    // Messenger, WeChat and Instagram copy the link and open a page as well. E-mail is the only
    // one that opens nothing.
    const std::vector<Expected> cases{
        {Service::facebook, false, true, false}, {Service::twitter, false, true, false},
        {Service::messenger, true, true, false}, {Service::whatsapp, false, true, false},
        {Service::wechat, true, true, false},    {Service::email, false, false, true},
        {Service::instagram, true, true, false}, {Service::linkedin, false, true, false},
    };
    // One model serves all rows, so the hits build up in the order of the shares and are compared
    // as one list.
    auto model = loadedModel(linkAnswer(sampleLink));
    std::vector<std::string> expectedOpened;
    std::vector<std::string> expectedHits{"refer_friend/open"};
    for (const auto& c : cases) {
        const auto name = PreferencesReferralsViewModel::rawValue(c.service);
        SCOPED_TRACE(name);
        // Without this, a link copied for the row before would look like a copy made by this one.
        QApplication::clipboard()->setText(QStringLiteral("before"));
        const auto mailsBefore = mail->mails.size();
        model->share(c.service);
        expectedHits.push_back("refer_friend/clicked/" + name);
        EXPECT_EQ(clipboard(), c.copies ? sampleLink : "before");
        EXPECT_EQ(mail->mails.size(), mailsBefore + (c.mails ? 1 : 0));
        // The expected address comes from `url` itself. What the addresses contain is covered by
        // the test of the addresses above; here only the choice of what is opened matters.
        if (c.opens) expectedOpened.push_back(*PreferencesReferralsViewModel::url(c.service, sampleLink, withAppID()));
    }
    EXPECT_EQ(hits->hits, expectedHits);
    // Comparing the full list also shows that exactly one of the eight shares sent a mail.
    EXPECT_EQ(mail->mails, (std::vector<std::string>{strings::settingsReferralsEmailSubject() + "|" +
                                                     strings::settingsReferralsEmailText() + "|" + sampleLink}));
    EXPECT_EQ(model->dto.wrappedValue()->copyButton, strings::settingsReferralsCopy()) << "sharing keeps the title";
    // xdg-open runs apart from the application: the links arrive in any order.
    ASSERT_TRUE(platform::RunLoop::runUntil([&] { return opened().size() >= expectedOpened.size(); },
                                            std::chrono::seconds(30)));
    // Seven of the eight services open an address. The wait ends at seven or more lines, so a
    // surplus link is still caught when the sorted lists are compared.
    auto got = opened();
    std::sort(got.begin(), got.end());
    std::sort(expectedOpened.begin(), expectedOpened.end());
    EXPECT_EQ(got, expectedOpened);
}

// ---- e-mail through the desktop

class MailHandlerTest : public ReferralsFixture {
protected:
    void SetUp() override {
        // The base has to run first: it puts its recording xdg-open at the front of PATH, and that
        // PATH is saved and then replaced here so that the system's tools are found.
        ReferralsFixture::SetUp();
        // The real xdg-open and xdg-mime over a private XDG tree.
        if (const char* path = std::getenv("PATH")) ownPath_ = path;
        ::setenv("PATH", "/usr/bin:/bin", 1);
        // Each variable is saved before it is changed. One that was not set is stored with no
        // value, so that TearDown can remove it again and not leave it empty.
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS", "DISPLAY",
                                 "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                                 "GNOME_DESKTOP_SESSION_ID", "BROWSER", "DBUS_SESSION_BUS_ADDRESS"}) {
            if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
            else saved_.emplace_back(name, std::nullopt);
        }
        // The desktop files and defaults found through these directories are then the test's own,
        // not those of the user's session.
        const auto tree = root.path() / "xdg";
        fs::create_directories(tree / "config");
        fs::create_directories(tree / "dirs" / "applications");
        // XDG_DATA_HOME is only read here and must already be set, since a path cannot be built
        // from a null pointer.
        fs::create_directories(fs::path(std::getenv("XDG_DATA_HOME")) / "applications");
        ::setenv("XDG_CONFIG_HOME", (tree / "config").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (tree / "dirs").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (tree / "config-dirs").c_str(), 1);
        // xdg-open hands scheme links to their handler only on a display; none is drawn on.
        ::setenv("DISPLAY", ":99", 1);
        // The desktop's generic way, whatever desktop the tests run in.
        for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                                 "GNOME_DESKTOP_SESSION_ID", "BROWSER", "DBUS_SESSION_BUS_ADDRESS"}) {
            ::unsetenv(name);
        }
    }
    void TearDown() override {
        // Undone in the reverse order of SetUp: first these variables, then the PATH the base had
        // made, and last the base's own TearDown, which puts back the PATH from before the test.
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        if (ownPath_) ::setenv("PATH", ownPath_->c_str(), 1);
        ReferralsFixture::TearDown();
    }
    /// Registers a mail program that writes the link it gets to `mailed.txt`.
    void registerMailHandler() {
        // A handler takes three parts: the program, a desktop entry that claims the mailto scheme,
        // and a defaults file that names this entry. All have to be written before a mail is
        // opened.
        const auto program = root.path() / "record-mail";
        // Written without a line end, so the file holds exactly the address that was received.
        testsupport::writeFile(program, "#!/bin/sh\nprintf '%s' \"$1\" >'" + mailedFile().string() + "'\n");
        fs::permissions(program, fs::perms::owner_all);
        // The desktop entry's "%u" is replaced by the one address to open, which the script sees
        // as its first argument.
        testsupport::writeFile(fs::path(std::getenv("XDG_DATA_HOME")) / "applications" / "record-mail.desktop",
                               "[Desktop Entry]\nType=Application\nName=Record mail\nExec=" + program.string() +
                                   " %u\nMimeType=x-scheme-handler/mailto;\n");
        // The defaults file names the entry by its file name, so the two must stay the same.
        testsupport::writeFile(fs::path(std::getenv("XDG_CONFIG_HOME")) / "mimeapps.list",
                               "[Default Applications]\nx-scheme-handler/mailto=record-mail.desktop\n");
    }
    fs::path mailedFile() const { return root.path() / "mailed.txt"; }

private:
    std::optional<std::string> ownPath_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(MailHandlerTest, TheEmailShareReachesTheMailProgramWithSubjectAndBody) {
    registerMailHandler();
    // "&" and "?" would end the subject early if they reached the mail address unencoded.
    const std::string subject = "Try it & see?";
    const std::string text = "Sign up with my link:";
    // The real coordinator and not the recorder, so the link passes through the system's opener to
    // the registered program.
    PreferencesReferralsCoordinator().shareViaEmail(subject, text, sampleLink);
    // The shell creates the file before printf fills it, so the wait asks for content and not only
    // for the file.
    ASSERT_TRUE(platform::RunLoop::runUntil([&] { return fs::exists(mailedFile()) && fs::file_size(mailedFile()) > 0; },
                                            std::chrono::seconds(30)));
    const QUrl received(QString::fromStdString(testsupport::readFile(mailedFile())));
    EXPECT_EQ(received.scheme(), QStringLiteral("mailto"));
    EXPECT_TRUE(received.path().isEmpty()) << "no recipient";
    // Two line ends, each a carriage return and a line feed, leave one blank line between the text
    // and the link in the body.
    EXPECT_EQ(queryItems(received.toString().toStdString()),
              (std::vector<std::pair<std::string, std::string>>{{"subject", subject},
                                                                {"body", text + "\r\n\r\n" + sampleLink}}));
}

TEST_F(MailHandlerTest, WithoutAMailProgramNothingOpens) {
    // A recording xdg-open would see the link if the opener went on without a handler.
    ::setenv("PATH", ((root.path() / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    // Empty until the callback has run, which tells "no answer yet" apart from an answer of false.
    std::optional<bool> handedOn;
    // A true return only means that the address was accepted. Whether a program took it is told
    // later through the callback, here with false.
    ASSERT_TRUE(platform::OpenURL::openMailto(PreferencesReferralsCoordinator::mailtoURL("s", "t", sampleLink),
                                              [&](bool opened) { handedOn = opened; }));
    ASSERT_TRUE(platform::RunLoop::runUntil([&] { return handedOn.has_value(); }, std::chrono::seconds(30)));
    EXPECT_FALSE(*handedOn);
    EXPECT_TRUE(opened().empty());
    // An address of another scheme is refused by the return value at once, so no callback is
    // needed.
    EXPECT_FALSE(platform::OpenURL::openMailto("https://zelk.test/", {})) << "only mailto: links";
    // The length is passed because a plain literal would end at the zero byte. The ten characters
    // are "mailto:" with seven, "a", the zero byte and "b"; without the length the test would try
    // "mailto:a".
    EXPECT_FALSE(platform::OpenURL::openMailto(std::string("mailto:a\0b", 10), {}));
}

// ---- the pane

class ReferralsPaneTest : public ReferralsFixture {
protected:
    // The caller owns the pane and puts it in a unique_ptr. The pane starts its own load, so a
    // test sets its route before calling this. The fixed size gives the width and height checks
    // something definite to compare with.
    PreferencesReferralsController* makePane() {
        auto* pane = PreferencesReferralsController::make(referrals, tracker, mail, withAppID());
        pane->resize(640, 600);
        pane->show();
        return pane;
    }
    /// Waits for the answer, then lets Qt lay the pane out.
    static bool settledAndLaidOut(PreferencesReferralsController& pane) {
        // The result is kept while the events are handled, so the caller can still assert on it
        // afterwards.
        const bool done = settled(*pane.viewModel);
        // Layout changes are posted as events, so geometry read before they are delivered would be
        // out of date.
        QApplication::sendPostedEvents();
        QApplication::processEvents();
        return done;
    }
    static std::vector<QPushButton*> shareButtons(PreferencesReferralsController& pane) {
        // Only direct children, so that buttons nested deeper are not counted. The tag checks
        // below rely on the order in which they come back.
        const auto found = pane.shareIconsContainer->findChildren<QPushButton*>(QString(), Qt::FindDirectChildrenOnly);
        return std::vector<QPushButton*>(found.begin(), found.end());
    }
};

TEST_F(ReferralsPaneTest, TheAreasFollowTheState) {
    service().setRoutes({{.method = "GET", .path = referralsPath, .status = 500}});
    std::unique_ptr<PreferencesReferralsController> pane(makePane());
    auto& model = *pane->viewModel;
    ASSERT_TRUE(settledAndLaidOut(*pane));

    // An error: the content stays, covered by the overlay and the banner; no link.
    EXPECT_TRUE(pane->loadingContainer->isHidden());
    // isHidden() tells whether this widget itself was hidden. isVisible() would depend on all its
    // parents too.
    EXPECT_FALSE(pane->mainContentContainer->isHidden());
    EXPECT_FALSE(pane->contentErrorOverlay->isHidden());
    EXPECT_FALSE(pane->warningViewContainer->isHidden());
    EXPECT_TRUE(pane->linkLabelButton->text().isEmpty());
    ASSERT_NE(pane->warningView, nullptr);
    EXPECT_EQ(pane->warningView->titleLabel->text().toStdString(), strings::settingsGenericErrorTitle());
    // The overlay has to reach over the whole content, not only the part behind the banner.
    EXPECT_GE(pane->contentErrorOverlay->geometry().height(), pane->mainContentContainer->height());

    // Its button retries: only the loading area, its spinner turning.
    auto held = linkAnswer(sampleLink);
    // Held back so that the loading area can be examined after the click.
    held.hold = "link";
    service().setRoutes({held});
    ASSERT_FALSE(pane->warningView->button->isHidden());
    // A real click on the banner's button, so the path from the widget through the pane to the
    // model is covered too.
    QTest::mouseClick(pane->warningView->button, Qt::LeftButton);
    // No events are run between the click and this line, so the model must have changed its state
    // within the click.
    EXPECT_EQ(model.state.wrappedValue().stateCase, Case::loading);
    EXPECT_FALSE(pane->loadingContainer->isHidden());
    EXPECT_TRUE(pane->mainContentContainer->isHidden());
    ASSERT_NE(pane->loadingView, nullptr);
    EXPECT_TRUE(pane->loadingView->spinner->isAnimating());
    EXPECT_EQ(pane->loadingView->loadingLabel->text().toStdString(), strings::preferencesTabLoading());

    // The same name as in `hold` above; the answer now goes out and the wait below can end.
    service().release("link");
    ASSERT_TRUE(settledAndLaidOut(*pane));
    EXPECT_TRUE(pane->loadingContainer->isHidden());
    EXPECT_FALSE(pane->mainContentContainer->isHidden());
    EXPECT_TRUE(pane->contentErrorOverlay->isHidden());
    EXPECT_TRUE(pane->warningViewContainer->isHidden());
    // Hiding the loading area is not enough; the spinner has to be stopped as well.
    EXPECT_FALSE(pane->loadingView->spinner->isAnimating());
    EXPECT_EQ(pane->linkLabelButton->text().toStdString(), sampleLink);
    EXPECT_EQ(pane->howHeadlineLabel->text().toStdString(), strings::settingsReferralsHowHeader());
    EXPECT_EQ(pane->shareHeadlineLabel->text().toStdString(), strings::settingsReferralsShareHeader());
    ASSERT_NE(pane->cardView, nullptr);
    EXPECT_EQ(pane->cardView->titleLabel->text().toStdString(), strings::settingsReferralsCardTitle());
}

TEST_F(ReferralsPaneTest, EightSquareShareButtonsTaggedInServiceOrderAndAMissingImageKeepsTheOtherTags) {
    service().setRoutes({linkAnswer(sampleLink)});
    // A button's place in this list is its expected tag: "facebook" is 0, "email" is 5 and
    // "linkedin" is 7.
    const std::vector<std::string> order{"facebook", "twitter", "messenger", "whatsapp",
                                         "wechat",   "email",   "instagram", "linkedin"};
    {
        // The inner block destroys this pane before the main bundle is replaced further down.
        std::unique_ptr<PreferencesReferralsController> pane(makePane());
        ASSERT_TRUE(settledAndLaidOut(*pane));
        const auto buttons = shareButtons(*pane);
        // Stops the test if a button is missing, since the loop below indexes eight of them.
        ASSERT_EQ(buttons.size(), 8u);
        for (int i = 0; i < 8; ++i) {
            auto* button = buttons[static_cast<std::size_t>(i)];
            EXPECT_EQ(PreferencesReferralsController::tagOf(button), i);
            EXPECT_EQ(button->objectName().toStdString(), "share_" + order[static_cast<std::size_t>(i)]);
            EXPECT_EQ(button->width(), button->height());
            EXPECT_FALSE(button->icon().isNull());
        }
        QTest::mouseClick(buttons[1], Qt::LeftButton);
        EXPECT_EQ(hits->hits.back(), "refer_friend/clicked/twitter");
    }

    // The same pane over images without the WeChat icon.
    const fs::path resources = root.path() / "resources";
    // The images directory is a real one, so that single files can be linked into it. The strings
    // are linked as a whole because nothing is left out of them.
    fs::create_directories(resources / "images");
    const fs::path staged = ZELK_TEST_APP_RESOURCES;
    fs::create_directory_symlink(staged / "strings", resources / "strings");
    for (const auto& image : fs::directory_iterator(staged / "images")) {
        if (image.path().filename() == "referrals_wechat_icon.svg") continue;
        fs::create_symlink(image.path(), resources / "images" / image.path().filename());
    }
    // Has to come before makePane(), because the next pane takes its images from the main bundle.
    platform::Bundle::setMain(platform::Bundle::make({.identifier = applicationBundleIdentifier,
                                                      .name = std::string(applicationName),
                                                      .resourceDirectory = resources}));
    hits->hits.clear();
    std::unique_ptr<PreferencesReferralsController> pane(makePane());
    ASSERT_TRUE(settledAndLaidOut(*pane));
    const auto buttons = shareButtons(*pane);
    std::vector<int> tags;
    for (auto* button : buttons) tags.push_back(PreferencesReferralsController::tagOf(button));
    // WeChat's tag 4 is gone and the later buttons keep theirs, so position and tag no longer
    // match: buttons[4] carries tag 5, which is e-mail. Tags counted from the position would make
    // that click share to the wrong service.
    EXPECT_EQ(tags, (std::vector<int>{0, 1, 2, 3, 5, 6, 7}));
    // The button tagged 5 still shares by e-mail.
    QTest::mouseClick(buttons[4], Qt::LeftButton);
    EXPECT_EQ(hits->hits.back(), "refer_friend/clicked/email");
    EXPECT_EQ(mail->mails.size(), 1u);
    // A sender whose tag is out of range, or that has none, shares nothing.
    const auto before = hits->hits.size();
    QPushButton stray;
    // Tags run from 0 to 7 for the eight services, so 8 and -1 are the nearest values outside on
    // either side.
    stray.setProperty("tag", 8);
    pane->shareServiceClicked(&stray);
    stray.setProperty("tag", -1);
    pane->shareServiceClicked(&stray);
    pane->shareServiceClicked(nullptr);
    EXPECT_EQ(hits->hits.size(), before);
}

TEST_F(ReferralsPaneTest, TheLinkTextCopiesLikeTheCopyButton) {
    const std::string longLink = "https://zelk.test/r/" + std::string(10000, 'k');
    service().setRoutes({linkAnswer(longLink)});
    std::unique_ptr<PreferencesReferralsController> pane(makePane());
    ASSERT_TRUE(settledAndLaidOut(*pane));
    // The button keeps the full text; only what is shown is shortened.
    EXPECT_EQ(pane->linkLabelButton->text().toStdString(), longLink);
    EXPECT_LE(pane->linkLabelButton->width(), pane->width()) << "a long link is cut, not widening the pane";

    QTest::mouseClick(pane->linkLabelButton, Qt::LeftButton);
    EXPECT_EQ(clipboard(), longLink);
    EXPECT_EQ(pane->copyButton->text().toStdString(), strings::settingsReferralsCopied());
    // Reset so that the second click has to make a copy of its own to pass.
    QApplication::clipboard()->setText(QStringLiteral("before"));
    QTest::mouseClick(pane->copyButton, Qt::LeftButton);
    EXPECT_EQ(clipboard(), longLink);
    // Both buttons report the same hit, so the two clicks cannot be told apart in the analytics.
    EXPECT_EQ(hits->hits, (std::vector<std::string>{"refer_friend/open", "refer_friend/clicked/link",
                                                    "refer_friend/clicked/link"}));
}

TEST_F(ReferralsPaneTest, NewStepsReplaceTheOldOnes) {
    using How = PreferencesReferralsHowViewModel::DTO;
    service().setRoutes({linkAnswer(sampleLink)});
    std::unique_ptr<PreferencesReferralsController> pane(makePane());
    // Views that were replaced are deleted later and remain children until then, so the pending
    // deletions run first or old steps would be counted. The cast skips children that are not
    // steps.
    const auto steps = [&] {
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        std::vector<PreferencesReferralsHowView*> views;
        for (auto* child : pane->howStackView->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (auto* view = dynamic_cast<PreferencesReferralsHowView*>(child)) views.push_back(view);
        }
        return views;
    };
    ASSERT_EQ(steps().size(), 3u);
    EXPECT_EQ(steps()[2]->titleLabel->text().toStdString(), localizedString("settingsReferralsHow3Title"));

    // The new value is set directly on the model; the pane has to rebuild its steps from that
    // change alone. The second step is chosen because its title differs from that of the step that
    // stood first before.
    pane->viewModel->howViewModels.setWrappedValue({std::make_shared<PreferencesReferralsHowViewModel>(How::second)});
    ASSERT_EQ(steps().size(), 1u);
    EXPECT_EQ(steps()[0]->titleLabel->text().toStdString(), localizedString("settingsReferralsHow2Title"));
    EXPECT_EQ(steps()[0]->subtitleLabel->text().toStdString(), localizedString("settingsReferralsHow2Subtitle"));
    pane->viewModel->howViewModels.setWrappedValue({});
    EXPECT_TRUE(steps().empty());
    // The load that began with the pane is allowed to finish before the pane is destroyed.
    ASSERT_TRUE(settledAndLaidOut(*pane));
}

}  // namespace
}  // namespace zelk::app::testing
