/*
 * Tests the application shell against temporary state: stored defaults, the system report,
 * starting programs, the main window, remote configuration, localized strings, device keys and
 * text helpers. Fixtures derived from ShellFixture install a process-wide bundle and standard
 * defaults before a test and remove them afterwards, so the code under test finds them globally
 * and the test reads results back through `defaults`. SystemInformationTest also swaps the
 * machine's files for ones with known text, and DeviceKeyTest builds on it to work out expected
 * digests. Work queued for the main queue or Qt's event loop needs the test to drain or pump it,
 * so the order of checks around those calls matters.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QScreen>
#include <QThread>
#include <QToolBar>

#include <sys/utsname.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "ZelkAppCore/api/Digest.h"
#include "ZelkAppCore/database/tests/RecordingLogger.h"
#include "ZelkVPN/analytics/DeviceKeyProvider.h"
#include "ZelkVPN/base/AppIdentifiers.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/base/RemoteConfigHelper.h"
#include "ZelkVPN/base/SystemInformation.h"
#include "ZelkVPN/mainwindow/window/AppWindow.h"
#include "ZelkVPN/tests/ShellTestSupport.h"
#include "platform/notifications/NotificationCenter.h"

namespace zelk::app::testing {
namespace {

using platform::DefaultsDictionary;
using platform::DefaultsValue;

// Runs during static initialisation, because GoogleTest must know its environments before
// RUN_ALL_TESTS starts. GoogleTest takes ownership of the object, so nothing here may delete it.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// ---- user-defaults keys

class DefaultsKeysTest : public ShellFixture {};

TEST_F(DefaultsKeysTest, DeclaresThirtyTwoDistinctKeys) {
    const auto keys = DefaultsKeys::allKeyPaths();
    // The list's size catches an added or dropped key; the set, which collapses duplicates,
    // catches two keys sharing one path. A new key means raising both numbers.
    EXPECT_EQ(keys.size(), 32u);
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 32u);
    EXPECT_EQ(DefaultsKeys::lastServerDownloadTimeKey().keyPath, "lastServerDownloadTimeKey");
}

TEST_F(DefaultsKeysTest, RegisterDefaultsOnFreshAndOlderInstallations) {
    struct Case {
        const char* name;
        DefaultsDictionary stored;
        // Optional values compare directly with what object() returns. Keys of a case that are not
        // listed here go unchecked.
        std::map<std::string, std::optional<DefaultsValue>> expected;
    };
    // The second entry makes the carry-over case show that the old dictionary stays whole when
    // customDns is copied out of it.
    const DefaultsDictionary appSettingsOn{{"customDns", true}, {"other", 3}};
    // A missing connectOnDemand becomes 0 in an empty store but 1 when shouldInformAboutKeychain
    // is already stored, which is how the cases tell an earlier installation from a fresh one.
    // Stored values win over defaults, even 0 and false. customDns turns enableCustomDNS on only
    // as a boolean: the text "true" gives 0, and so does an appSettings value that is no
    // dictionary.
    const std::vector<Case> cases{
        {"fresh installation",
         {},
         {{"connectOnDemand", std::int64_t{0}},
          {"appIcon", std::int64_t{2}},
          {"helpUsImprove", std::int64_t{1}},
          {"superKillSwitchEnabled", false},
          {"shouldInformAboutKeychain", std::int64_t{1}},
          {"enableCustomDNS", std::int64_t{0}},
          {"autoConnectOnLaunchConnectionTarget", DefaultsDictionary{}}}},
        {"earlier version without connectOnDemand",
         {{"shouldInformAboutKeychain", false}},
         {{"connectOnDemand", std::int64_t{1}}, {"shouldInformAboutKeychain", false}}},
        {"connectOnDemand stored", {{"connectOnDemand", std::int64_t{5}}}, {{"connectOnDemand", std::int64_t{5}}}},
        {"custom DNS carried over",
         {{"appSettings", appSettingsOn}},
         {{"enableCustomDNS", std::int64_t{1}}, {"appSettings", appSettingsOn}}},
        {"stored custom DNS wins",
         {{"appSettings", appSettingsOn}, {"enableCustomDNS", std::int64_t{0}}},
         {{"enableCustomDNS", std::int64_t{0}}}},
        {"custom DNS of another type",
         {{"appSettings", DefaultsDictionary{{"customDns", "true"}}}},
         {{"enableCustomDNS", std::int64_t{0}}}},
        {"settings that are no dictionary", {{"appSettings", "customDns"}}, {{"enableCustomDNS", std::int64_t{0}}}},
        {"event id kept", {{"eventCID", "kept"}}, {{"eventCID", "kept"}}},
        {"appIcon stored", {{"appIcon", std::int64_t{1}}}, {{"appIcon", std::int64_t{1}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a folder named after it, so nothing stored by one case reaches the next.
        // The object must also become the standard one, because registerDefaults() takes no
        // argument.
        defaults = std::make_shared<platform::UserDefaults>(applicationBundleIdentifier, directory.path() / c.name);
        platform::UserDefaults::setStandard(defaults);
        // Seeding has to come before registerDefaults(), whose choices depend on what is already
        // stored.
        for (const auto& [key, value] : c.stored) defaults->set(value, key);

        DefaultsKeys::registerDefaults();
        for (const auto& [key, value] : c.expected) EXPECT_EQ(defaults->object(key), value) << key;
        const auto eventCID = defaults->string("eventCID");
        // Stops here when no id exists, since the check below dereferences it.
        ASSERT_TRUE(eventCID);
        // A generated id has to be an uppercase UUID, in groups of 8-4-4-4-12 hex digits. The case
        // that stored "kept" is left out, as its value does not have that form.
        if (!c.stored.count("eventCID")) {
            EXPECT_TRUE(std::regex_match(*eventCID, std::regex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}")))
                << *eventCID;
        }

        // A second call (this launch or the next) changes nothing stored.
        const auto file = testsupport::readFile(defaults->fileURL());
        DefaultsKeys::registerDefaults();
        // Flushes before the file is read again, so that a change the second call left pending
        // would show up, for instance a newly generated eventCID.
        defaults->synchronize();
        EXPECT_EQ(testsupport::readFile(defaults->fileURL()), file);
    }
}

// A subscript gives nullopt both for an absent key and for a value of another type: the integer 7
// is not turned into text.
TEST_F(DefaultsKeysTest, TypedReadsAndSubscripts) {
    defaults->set("text", "vpnSnoozedName");
    defaults->set(std::int64_t{7}, "prebundledServersLatestUsedVersion");  // of another type
    EXPECT_EQ(subscript(*defaults, DefaultsKeys::vpnSnoozedName()), "text");
    EXPECT_EQ(subscript(*defaults, DefaultsKeys::prebundledServersLatestUsedVersion()), std::nullopt);
    EXPECT_EQ(subscript(*defaults, DefaultsKeys::eventCID()), std::nullopt);
    EXPECT_EQ(subscript(*defaults, DefaultsKeys::appRated()), std::nullopt);
    EXPECT_EQ(subscript(*defaults, DefaultsKeys::ratingPopupShowed()), std::nullopt);
    // The untyped read behaves differently from a subscript: an absent key reads as 0, so it
    // cannot be told from a stored 0.
    EXPECT_EQ(defaults->integer(DefaultsKeys::startOnBoot().keyPath), 0);
    defaults->set(true, "appRated");
    // readBool hands the stored boolean to the closure and gives back the closure's result.
    EXPECT_EQ(readBool(*defaults, DefaultsKeys::appRated(), [](bool value) { return value ? "yes" : "no"; }),
              std::string("yes"));
}

TEST_F(DefaultsKeysTest, ObservationCallsOnceAtOnceThenOnChangesOfItsKeyOnly) {
    int calls = 0;
    // Held in an optional so that the observation can be ended in the middle of the test by
    // reset().
    std::optional<UserDefaultsObservation> observation;
    observation.emplace("sentrel", defaults, [&](platform::UserDefaults& object) {
        EXPECT_EQ(&object, defaults.get());
        ++calls;
    });
    EXPECT_EQ(calls, 1);
    // The count goes from 1, the call made on construction, to 2 for "sentrel"; the write to
    // "killSwitchEnabled" must not add a third.
    defaults->set(true, "sentrel");
    defaults->set(true, "killSwitchEnabled");
    EXPECT_EQ(calls, 2);
    observation.reset();
    defaults->set(false, "sentrel");
    EXPECT_EQ(calls, 2);
}

TEST(Observable, SettingTheValueTellsTheListener) {
    Observable<std::string> value("a");
    std::vector<std::string> heard;
    // Set before a listener exists, so "b" is neither heard nor replayed when the listener
    // arrives; `heard` ends up with "c" alone.
    value.setWrappedValue("b");
    value.listener = [&](const std::string& v) { heard.push_back(v); };
    value.setWrappedValue("c");
    EXPECT_EQ(value.wrappedValue(), "c");
    EXPECT_EQ(heard, (std::vector<std::string>{"c"}));
}

// ---- system information

class SystemInformationTest : public ShellFixture {
protected:
    void SetUp() override {
        ShellFixture::SetUp();
        // The sources are process-wide, so the present ones are kept for TearDown. The base SetUp
        // runs first because the standard defaults and bundle belong to it.
        previous_ = systemInformationSources();
        // The line feeds and the blank after "Test Box 9" are deliberate: the tests expect trimmed
        // values. NAME stands before PRETTY_NAME so that a reader taking the wrong entry would be
        // noticed.
        setSystemInformationSources(
            {.machineId = testsupport::writeFile(directory / "machine-id", "0123abcd\n"),
             .productName = testsupport::writeFile(directory / "product", "Test Box 9 \n"),
             .osRelease = testsupport::writeFile(directory / "os-release",
                                                 "NAME=\"Debian GNU/Linux\"\n"
                                                 "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n")});
    }
    void TearDown() override {
        // Must happen before the temporary folder goes away with the fixture; otherwise later
        // tests, such as those using the real machine, would read paths that no longer exist.
        setSystemInformationSources(previous_);
        ShellFixture::TearDown();
    }
    // Asks the kernel directly, so the expected architecture is right on whatever machine runs the
    // tests.
    static std::string machine() {
        struct utsname names {};
        uname(&names);
        return names.machine;
    }
    SystemInformationSources previous_;
};

TEST_F(SystemInformationTest, ReportHasNineLinesWithoutTrailingLineFeed) {
    // The nine lines include the empty one made by the leading line feed: empty, hyphens, name,
    // model, architecture, cores, system, screen size, hyphens.
    const std::string hyphens(45, '-');
    const std::string size = std::to_string(mainScreenWidth()) + "x" + std::to_string(mainScreenHeight());
    const std::string expected =
        "\n" + hyphens + "\nZelkVPN Sideload 2.2.2\nModel: Test Box 9\nArchitecture: " + machine() +
        "\nProcessor cores: " + std::to_string(std::thread::hardware_concurrency()) +
        "\nOperating system: Debian GNU/Linux 12 (bookworm)\nScreen size: " + size + "\n" + hyphens;
    EXPECT_EQ(systemReport(), expected);
    // The expected text takes its size from the same functions as the report, so a screen of 0x0
    // would match unnoticed without this check.
    EXPECT_NE(size, "0x0");

    // Without a short version the name line keeps the blank that would precede it and ends there.
    useBundle(ZELK_TEST_APP_RESOURCES, std::nullopt);
    EXPECT_NE(systemReport().find("\nZelkVPN Sideload \nModel: "), std::string::npos);
}

TEST_F(SystemInformationTest, FactsAndFingerprint) {
    EXPECT_EQ(platformUUID(), "0123abcd");
    EXPECT_EQ(sysctlString("hw.model"), "Test Box 9");
    EXPECT_EQ(sysctlString("hw.machine"), machine());
    // An unknown name gives empty text rather than an error.
    EXPECT_EQ(sysctlString("kern.nothing"), "");
    // The fingerprint is machine id, model and architecture joined without separators. Device keys
    // are digests over it, so a change in the order or trimming of these parts changes the keys.
    EXPECT_EQ(hardwareFingerprint(), "0123abcdTest Box 9" + machine());
    EXPECT_EQ(hardwareFingerprint(), hardwareFingerprint());

    // Unreadable files count as empty text, which leaves the architecture as the whole
    // fingerprint.
    setSystemInformationSources(
        {.machineId = directory / "missing", .productName = directory / "missing", .osRelease = directory / "missing"});
    EXPECT_EQ(platformUUID(), "");
    EXPECT_EQ(sysctlString("hw.model"), "");
    EXPECT_EQ(hardwareFingerprint(), machine());
    EXPECT_FALSE(osVersionText().empty());  // the kernel's name and release
}

TEST(RunShellCommand, StartsNoShellAndReportsWhatTheProgramWrote) {
    struct Case {
        const char* name;
        std::string program;
        std::vector<std::string> arguments;
        std::optional<std::string> expected;
    };
    // Empty text and nullopt mean different things: a program that ran but wrote nothing to
    // standard output gives "", even with exit status 3, while one that could not start gives
    // nullopt. The printf program turns the octal escapes \377\376 into the bytes FF FE, which
    // never occur in valid UTF-8, so that output gives nullopt as well.
    const std::vector<Case> cases{
        {"standard output", "printf", {"%s|%s", "héllo", "x"}, "héllo|x"},
        {"standard error only gives the empty text", "sh", {"-c", "echo oops >&2; exit 3"}, ""},
        {"invalid UTF-8 gives none", "printf", {"\\377\\376"}, std::nullopt},
        {"a missing program gives none", "zelk-no-such-program", {}, std::nullopt},
        {"a missing absolute path gives none", "/nonexistent/zelk", {}, std::nullopt},
        {"shell syntax arrives literally",
         "echo",
         {"a;", "touch", "/tmp/zelk-pwned", "$(id)", "`id`"},
         "a; touch /tmp/zelk-pwned $(id) `id`\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runShellCommand(c.program, c.arguments), c.expected);
    }
    // Had a shell split the last case at its semicolon, touch would have created this file. The
    // check relies on nothing else having left it there.
    EXPECT_FALSE(std::filesystem::exists("/tmp/zelk-pwned"));
}

// ---- main window, updater, identifiers

class AppWindowTest : public ShellFixture {};

TEST_F(AppWindowTest, AppIconDecidesWhetherTheWindowShows) {
    struct Case {
        std::optional<std::int64_t> appIcon;
        bool visible;
    };
    // The case without a value has to come first: reopenDefaults() stays on the same file, so a
    // later turn would find the appIcon stored by an earlier one. It then shows the registered
    // default, 2, which is visible; of the stored values, 1 alone hides the window.
    for (const auto& c : std::vector<Case>{{std::nullopt, true}, {0, true}, {1, false}, {2, true}}) {
        SCOPED_TRACE(c.appIcon ? std::to_string(*c.appIcon) : "registered default");
        reopenDefaults();
        DefaultsKeys::registerDefaults();
        if (c.appIcon) defaults->set(*c.appIcon, "appIcon");

        AppWindow window;
        window.configure(new QWidget);
        EXPECT_EQ(window.isVisible(), c.visible);
        // Visibility, activation policy and the updater's permission prompt must agree, since all
        // three follow the same setting.
        EXPECT_EQ(activationPolicy(), c.visible ? ActivationPolicy::regular : ActivationPolicy::accessory);
        EXPECT_EQ(UpdaterDelegate().updaterShouldPromptForPermissionToCheckForUpdates(), c.visible);
        EXPECT_NE(window.findChild<QToolBar*>("mainToolbar"), nullptr);
    }
}

TEST_F(AppWindowTest, RefusesToShrinkBelowItsMinimumAndOpensCentred) {
    AppWindow window;
    window.configure(new QWidget);
    // Both sides lie below the minimum of 870 by 400, so the window has to hold its size against
    // the request.
    window.resize(500, 300);
    EXPECT_GE(window.width(), 870);
    EXPECT_GE(window.height(), 400);
    const QRect area = window.screen()->availableGeometry();
    window.present();
    // The tolerance of 2 pixels absorbs rounding when a width is odd. The vertical position is not
    // checked.
    EXPECT_LE(std::abs(window.frameGeometry().center().x() - area.center().x()), 2);
}

TEST_F(AppWindowTest, WorkAfterTheFirstFrameWaitsForItsDrawingAndGoesWithTheWindow) {
    /// Counts its drawings.
    class Content final : public QWidget {
    public:
        int paints = 0;

    protected:
        void paintEvent(QPaintEvent*) override { ++paints; }
    };
    // Qt's events, until `done` holds or `bound` has passed.
    const auto runLoop = [](const std::function<bool()>& done,
                            std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        QElapsedTimer waited;
        waited.start();
        // The condition is tested before any events run, so one that already holds returns at
        // once.
        while (!done() && waited.elapsed() < bound.count()) {
            // Without a flag to wait for events this returns as soon as none are pending; the
            // short sleep after it keeps the loop from spinning.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(5);
        }
        // Asked again rather than assumed false, because the last round of events may have met the
        // condition just as the time ran out.
        return done();
    };

    // Shown: after the drawing of its first exposure, once.
    {
        AppWindow window;
        auto* content = new Content;
        window.configure(content);
        ASSERT_TRUE(window.isVisible());
        // Records how often the content had been drawn when the work ran; a value above 0 proves
        // that drawing came first.
        int runs = 0, paintsAtRun = -1;
        window.afterFirstFrame([&] {
            ++runs;
            paintsAtRun = content->paints;
        });
        // Nothing has pumped events since the request, so a run by now would mean the work was
        // called directly, ahead of the first frame.
        EXPECT_EQ(runs, 0);
        ASSERT_TRUE(runLoop([&] { return runs > 0; }));
        EXPECT_GT(paintsAtRun, 0);
        // Later exposures run nothing again; work asked for now runs at once.
        window.hide();
        window.present();
        bool later = false;
        window.afterFirstFrame([&] { later = true; });
        ASSERT_TRUE(runLoop([&] { return later; }));
        EXPECT_EQ(runs, 1);
    }
    // Hidden ("appIcon" says menu bar only): on the next turn of the event loop.
    {
        // Written before configure(), which decides from it whether the window is shown.
        defaults->set(std::int64_t{1}, "appIcon");
        AppWindow window;
        window.configure(new QWidget);
        ASSERT_FALSE(window.isVisible());
        bool ran = false;
        window.afterFirstFrame([&] { ran = true; });
        EXPECT_FALSE(ran);
        ASSERT_TRUE(runLoop([&] { return ran; }));
    }
    // Gone before its frame: nothing runs.
    {
        defaults->set(std::int64_t{0}, "appIcon");
        bool ran = false;
        {
            AppWindow window;
            window.configure(new QWidget);
            // The window is destroyed at the end of this block, before any events have run, so the
            // work is still waiting at that moment.
            window.afterFirstFrame([&] { ran = true; }, std::chrono::milliseconds(50));
        }
        // The condition never holds, so this pumps for the full 200 ms. That outlasts the 50 ms
        // passed above, and work left scheduled for then would run here and be caught.
        runLoop([] { return false; }, std::chrono::milliseconds(200));
        EXPECT_FALSE(ran);
    }
}

TEST(ZelkExtensionIDProvider, TesselOnlyForTessel) {
    using CP = xpc::VPNProtocol::CommunicationProtocol;
    ZelkExtensionIDProvider provider;
    EXPECT_EQ(provider.extensionID(xpc::VPNProtocol::wireguard), "com.zelkvpn.osx-apple.Tessel");
    // Covers ike and the four OpenVPN transports, which share one identifier; wireguard alone has
    // its own.
    for (const auto& protocol :
         {xpc::VPNProtocol::ike, xpc::VPNProtocol::ovpn(CP::udp), xpc::VPNProtocol::ovpn(CP::tcp),
          xpc::VPNProtocol::ovpn(CP::xorUDP), xpc::VPNProtocol::ovpn(CP::xorTCP)}) {
        EXPECT_EQ(provider.extensionID(protocol), "com.zelkvpn.osx-apple.tunnelExtension") << protocol.rawValue();
    }
}

// ---- remote configuration without a service

class RemoteConfigHelperTest : public ShellFixture {
protected:
    // Shared with the helper, so that a test can read the lines the helper logged.
    std::shared_ptr<core::testing::RecordingLogger> logger = std::make_shared<core::testing::RecordingLogger>();
    RemoteConfigClient::Ptr client = std::make_shared<RemoteConfigClient>();
};

TEST_F(RemoteConfigHelperTest, DefaultsResourceCoversEveryKey) {
    auto helper = RemoteConfigHelper::make(client, logger);
    using P = RemoteConfigHelper::RemoteParam;
    for (auto param :
         {P::connectionIssues, P::mqttTopics, P::newAccountAppId, P::referralsEnabled, P::mfaFeatureEnabled}) {
        EXPECT_TRUE(helper->stringValue(param)) << RemoteConfigHelper::rawValue(param);
    }
    // The text for this parameter exists, as the loop above showed, so false here is a value read
    // from the resource.
    EXPECT_FALSE(helper->boolValue(P::referralsEnabled));
    const auto issues = helper->get<nlohmann::json>(P::connectionIssues);
    ASSERT_TRUE(issues);
    EXPECT_TRUE(issues->is_array());

    useBundle(directory.path(), "2.2.2");  // no resources
    // Needs a client of its own, because defaults are kept in the client and the first one already
    // has them. With none loaded, text is nullopt but a boolean is false, so boolValue() cannot
    // tell a missing parameter from one that is off.
    auto bare = RemoteConfigHelper::make(std::make_shared<RemoteConfigClient>(), logger);
    EXPECT_EQ(bare->stringValue(P::newAccountAppId), std::nullopt);
    EXPECT_FALSE(bare->boolValue(P::mfaFeatureEnabled));
}

TEST_F(RemoteConfigHelperTest, TextThatIsNoJSONIsLoggedAndGivesNothing) {
    auto helper = RemoteConfigHelper::make(client, logger);
    // Comes after make(), so that this text replaces whatever the resource supplied for the key.
    client->setDefaults({{"mqtt_topics", "not json"}});
    EXPECT_EQ(helper->get<nlohmann::json>(RemoteConfigHelper::RemoteParam::mqttTopics), std::nullopt);
    // Fatal on a mismatch, because the checks below index the first line.
    ASSERT_EQ(logger->lines().size(), 1u);
    EXPECT_EQ(logger->lines()[0].level, "error");
    EXPECT_TRUE(logger->lines()[0].message.starts_with("Remote config error: ")) << logger->lines()[0].message;
    // The log names the parameter as mqttTopics, while the client stores it under mqtt_topics.
    EXPECT_TRUE(logger->lines()[0].message.ends_with(", decoding: mqttTopics")) << logger->lines()[0].message;
}

TEST_F(RemoteConfigHelperTest, CheckStoredProtocolKeepsOnlyOfferedOnes) {
    struct Case {
        std::optional<std::string> stored;
        std::optional<std::string> after;
        bool notified;
    };
    // The two values that stay are those selectableVPNProtocols() offers. ikev2 and wireguard_udp
    // are removed although they are supported, and a store without a protocol still causes a
    // notification.
    const std::vector<Case> cases{
        {"openvpn_tcp", "openvpn_tcp", false}, {"openvpn_udp", "openvpn_udp", false},
        {"ikev2", std::nullopt, true},         {"wireguard_udp", std::nullopt, true},
        {"garbage", std::nullopt, true},       {std::nullopt, std::nullopt, true},
    };
    auto helper = RemoteConfigHelper::make(client, logger);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("none"));
        // Captured by reference in the observer below. Being declared before the observation,
        // these outlive it in each turn of the loop.
        int posts = 0;
        bool onMain = true;
        auto observation = platform::NotificationCenter::defaultCenter()->addObserver(
            "VPNProtocolDidChangeNotification", nullptr, [&](const platform::Notification&) {
                ++posts;
                onMain = onMain && platform::DispatchQueue::isMainThread();
            });
        defaults->set(c.stored ? std::optional<DefaultsValue>(*c.stored) : std::nullopt, "vpnProtocol");
        helper->checkStoredProtocol();
        EXPECT_EQ(defaults->string("vpnProtocol"), c.after);
        EXPECT_EQ(posts, 0);  // only from the main queue
        // Runs the queued post; before this the count had to be 0, which shows that
        // checkStoredProtocol() does not notify its caller directly.
        platform::RunLoop::drain();
        EXPECT_EQ(posts, c.notified ? 1 : 0);
        EXPECT_TRUE(onMain);
    }
}

// Comparing vectors checks order as well as content: the selectable list puts UDP before TCP, the
// reverse of the supported one.
TEST(VPNProtocolLists, InTheirOrder) {
    std::vector<std::string> supported, available;
    for (const auto& p : supportedVPNProtocols()) supported.push_back(p.rawValue());
    for (const auto& p : selectableVPNProtocols()) available.push_back(p.rawValue());
    EXPECT_EQ(supported, (std::vector<std::string>{"wireguard_udp", "ikev2", "openvpn_tcp", "openvpn_udp",
                                                   "openvpn_xor_tcp", "openvpn_xor_udp"}));
    EXPECT_EQ(available, (std::vector<std::string>{"openvpn_udp", "openvpn_tcp"}));
}

// ---- localized strings

TEST(LocalizedStrings, EveryKeyHasAnEnglishText) {
    const auto& keys = localizedStringKeys();
    EXPECT_EQ(keys.size(), 355u);
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 355u);
    // An empty language list leaves English as the sole source, so no other translation can hide a
    // missing text.
    LocalizedStringTable english(std::filesystem::path(ZELK_TEST_APP_RESOURCES) / "strings", {});
    for (const auto& key : keys) {
        const auto text = english.localizedString(key);
        // A failed lookup gives back the key, so equality means the text is missing. An English
        // text spelled exactly like its key would fail here too.
        EXPECT_NE(text, key) << "no English text for " << key;
        EXPECT_FALSE(text.empty()) << key;
    }
    // Expands the list macro with a counter, one increment for each entry. The plain list must
    // hold 348 names, which with 7 keys outside it makes 355; a new key has to change these totals
    // and the list together.
    int plain = 0;
#define ZELK_COUNT(name, key) ++plain;
    ZELK_PLAIN_LOCALIZED_STRINGS(ZELK_COUNT)
#undef ZELK_COUNT
    EXPECT_EQ(plain + 7, 355);
}

TEST(LocalizedStrings, LanguagesFallBackToEnglishThenToTheKey) {
    testsupport::TemporaryDirectory tables("zelkvpn-strings");
    testsupport::writeFile(tables / "en.json", R"({"close": "Close", "quitZelkVPNLocalizedText": "Quit",
        "alertCloseText": "Really quit", "keychainStandardStepText1": "Let", "keychainStandardStepText2": "in"})");
    testsupport::writeFile(tables / "de.json", R"({"close": "Schließen", "broken": 3})");
    testsupport::writeFile(tables / "fr.json", "not json");
    // French is preferred but its file is no JSON, so it is passed over and "close" comes from
    // German. "broken" is a number in German and absent from English, so the key itself comes
    // back.
    LocalizedStringTable table(tables.path(), {"fr", "de"});

    EXPECT_EQ(table.localizedString("close"), "Schließen");
    EXPECT_EQ(table.localizedString("alertCloseText"), "Really quit");
    EXPECT_EQ(table.localizedString("missingKey"), "missingKey");
    EXPECT_EQ(table.localizedString("broken"), "broken");

    EXPECT_EQ(withApplicationName(table.localizedString("quitZelkVPNLocalizedText")), "Quit ZelkVPN");
    EXPECT_EQ(withApplicationNameQuestion(table.localizedString("alertCloseText")), "Really quit ZelkVPN?");
    // The key is missing from these tables, so the application's name is joined to the key itself.
    EXPECT_EQ(withApplicationName(table.localizedString("hideZelkVPNLocalizedText")),
              "hideZelkVPNLocalizedText ZelkVPN");
    EXPECT_EQ(withApplicationNameBetween(table.localizedString("keychainStandardStepText1"),
                                         table.localizedString("keychainStandardStepText2")),
              "Let ZelkVPN in");
    // A translation is never read as a format.
    EXPECT_EQ(withApplicationNameQuestion("%@ %s %d %n"), "%@ %s %d %n ZelkVPN?");
}

TEST(LocalizedStrings, PreferredLanguagesFromTheEnvironment) {
    // Copies the value, since the pointer from getenv may become invalid once setenv changes the
    // variable. An unset variable is kept as nullopt, distinct from one set to empty text.
    const auto keep = [](const char* name) {
        const char* value = std::getenv(name);
        return std::pair<std::string, std::optional<std::string>>(
            name, value ? std::optional<std::string>(value) : std::nullopt);
    };
    const std::vector saved{keep("LANGUAGE"), keep("LC_ALL"), keep("LC_MESSAGES"), keep("LANG")};
    // LANGUAGE comes first, split at its colon, and pt_BR is cut to pt. With LC_ALL unset,
    // LC_MESSAGES adds fr, and LANG is not consulted, so it is missing from the result.
    setenv("LANGUAGE", "pt_BR:de", 1);
    unsetenv("LC_ALL");
    setenv("LC_MESSAGES", "fr_FR.UTF-8", 1);
    setenv("LANG", "it_IT.UTF-8", 1);
    EXPECT_EQ(LocalizedStringTable::preferredLanguages(), (std::vector<std::string>{"pt", "de", "fr"}));
    // The environment belongs to the whole process. The check above is an EXPECT, which lets this
    // restoring run even when it fails.
    for (const auto& [name, value] : saved) {
        if (value) setenv(name.c_str(), value->c_str(), 1);
        else unsetenv(name.c_str());
    }
}

// Has a name of its own because GoogleTest does not allow TEST and TEST_F in the same suite.
class LocalizedConstants : public ShellFixture {};

TEST_F(LocalizedConstants, ConstantsJoinTheApplicationName) {
    EXPECT_EQ(strings::quitZelkVPNLocalizedText(), localizedString("quitZelkVPNLocalizedText") + " ZelkVPN");
    EXPECT_EQ(strings::alertCloseText(), localizedString("alertCloseText") + " ZelkVPN?");
    EXPECT_EQ(strings::keychainAlwaysAllowText(),
              localizedString("keychainAlwaysAllowText1") + " ZelkVPN " + localizedString("keychainAlwaysAllowText2"));
    EXPECT_EQ(strings::continue_(), localizedString("continue"));
    // Comparing addresses shows that repeated calls return a reference to one stored string.
    EXPECT_EQ(&strings::close(), &strings::close());
}

// ---- device key and text helpers

class DeviceKeyTest : public SystemInformationTest {};

TEST_F(DeviceKeyTest, KeysDependOnMachineSaltAndUserOnlyWhereTheyShould) {
    std::optional<std::string> user = "1000\n";
    // The closure reads `user` by reference on each call, so later assignments reach the provider;
    // a provider that cached its first key would fail the checks below.
    DeviceKeyProvider provider("Wk4rZbTq7HvLe2P", "gX9mCyRd3NsAo6J", [&] { return user; });
    const auto key = provider.databaseKey();
    const auto id = provider.analyticsID();
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}"))) << key;
    EXPECT_EQ(provider.databaseKey(), key);
    // The user enters the digest without its line feed, between fingerprint and salt. The
    // analytics id leaves the user out and uses the other salt.
    EXPECT_EQ(key, core::sha256(hardwareFingerprint() + "1000" + "Wk4rZbTq7HvLe2P"));
    EXPECT_EQ(id, core::sha256(hardwareFingerprint() + "gX9mCyRd3NsAo6J"));
    EXPECT_NE(provider.deviceKey("another salt"), key);

    user = " 1000 ";
    EXPECT_EQ(provider.databaseKey(), key);
    user = "1001";
    EXPECT_NE(provider.databaseKey(), key);
    EXPECT_EQ(provider.analyticsID(), id);
    // With no user the middle part simply drops out of the digest input, and a key is still
    // produced.
    user = std::nullopt;
    EXPECT_EQ(provider.databaseKey(), core::sha256(hardwareFingerprint() + "Wk4rZbTq7HvLe2P"));

    // Replaces the whole set of sources, so the two paths not named here take their defaults. The
    // machine id alone already changes the fingerprint, from 0123abcd to ffff.
    setSystemInformationSources({.machineId = testsupport::writeFile(directory / "other-id", "ffff\n")});
    EXPECT_NE(provider.analyticsID(), id);
}

TEST(DeviceKeyProvider, BuildSaltsAndTheRealUser) {
    DeviceKeyProvider provider;
    // Pinned because the salts are part of the digest input: another value would give a different
    // key for the same machine and user.
    EXPECT_EQ(provider.encryptionSalt, "Wk4rZbTq7HvLe2P");
    EXPECT_EQ(provider.analyticsIDSalt, "gX9mCyRd3NsAo6J");
    EXPECT_EQ(provider.databaseKey(),
              core::sha256(hardwareFingerprint() + std::to_string(::getuid()) + "Wk4rZbTq7HvLe2P"));
}

TEST(TextHelpers, RandomTextsAndRemovals) {
    const auto text = randomAlphanumericString(16);
    EXPECT_TRUE(std::regex_match(text, std::regex("[a-zA-Z0-9]{16}"))) << text;
    EXPECT_EQ(randomAlphanumericString(0), "");
    // Two equal draws of 16 characters out of 62 are so unlikely that a match means the text is
    // not random.
    EXPECT_NE(randomAlphanumericString(16), randomAlphanumericString(16));

    // The word goes together with the blank before it, in either case, wherever it stands and
    // however often. "servers" on its own has no such blank and stays.
    const std::vector<std::pair<std::string, std::string>> suffixes{{"P2P Servers", "P2P"},
                                                                    {"Dedicated IP", "Dedicated IP"},
                                                                    {"Double SERVERS VPN", "Double VPN"},
                                                                    {"servers", "servers"},
                                                                    {"Onion servers servers", "Onion"}};
    for (const auto& [input, output] : suffixes) EXPECT_EQ(removingServersSuffix(input), output) << input;

    // The characters to remove are given as UTF-32, so é counts as one character although it takes
    // two bytes in the UTF-8 input.
    EXPECT_EQ(removingCharacters("1.1.1.1 ; rm\u00e9", U" ;\u00e9"), "1.1.1.1rm");
}

}  // namespace
}  // namespace zelk::app::testing
