/*
 * Builds a working chain for each test from stored tokens down to HTTP: the provider, the request
 * handler, the API client and the referrals service are made in that order, each from the one
 * before. What would leave the application is recorded instead: analytics in `hits`, e-mail shares
 * in `mail`, opened links in a text file under the fixture's root. SetUp also changes state that
 * the whole process shares, namely the main bundle, the standard defaults, PATH and the clipboard.
 * A test sets a route on the service, starts a load and then waits with `settled`.
 */
#pragma once

// The refer-a-friend pane and the preferences window against the shared fake service:
// a real store with a signed-in user's tokens, the real referrals service over the real
// API client, the application's resources, a recording xdg-open first on the PATH and a
// recording e-mail share.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ZelkAppCore/account/AccountRequests.h"
#include "ZelkAppCore/account/UserSession.h"
#include "ZelkAppCore/api/URLRequestHandler.h"
#include "ZelkAppCore/api/UserAuthDataProvider.h"
#include "ZelkAppCore/api/ZelkAPI.h"
#include "ZelkAppCore/api/tests/PinnedServiceEnvironment.h"
#include "ZelkAppCore/database/tests/StoreFixture.h"
#include "ZelkVPN/analytics/ReferralsEventsTracker.h"
#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/preferences/PreferencesReferralsViewModel.h"
#include "ZelkVPN/tests/AnalyticsTestSupport.h"
#include "ZelkVPN/tests/ShellTestSupport.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/service/FakeService.h"
#include "tests/support/TestSupport.h"

namespace zelk::app::testing {

/// Every e-mail share asked for, as "subject|text|link".
class RecordingMail final : public PreferencesReferralsCoordinating {
public:
    void shareViaEmail(const std::string& subject, const std::string& text, const std::string& link) override {
        mails.push_back(subject + "|" + text + "|" + link);
    }
    std::vector<std::string> mails;
};

class ReferralsFixture : public core::testing::StoreFixture {
protected:
    static constexpr const char* referralsPath = "/v1/users/referrals";

    void SetUp() override {
        // The base goes first because the database and the root directory used below come from it.
        StoreFixture::SetUp();
        core::testing::resetServiceAndDomains();
        // The store stays where the fixture opened it; texts and images are the application's.
        platform::Bundle::setMain(platform::Bundle::make({.identifier = applicationBundleIdentifier,
                                                          .name = std::string(applicationName),
                                                          .shortVersion = std::string("2.2.2"),
                                                          .resourceDirectory = ZELK_TEST_APP_RESOURCES}));
        // The same object becomes the process's standard defaults on the next line, so a test's
        // handle and the application's lookups share one set of values.
        defaults = std::make_shared<platform::UserDefaults>(applicationBundleIdentifier, root.path() / "config");
        platform::UserDefaults::setStandard(defaults);
        provider = std::make_shared<core::UserAuthDataProvider>(db);
        provider->setUserAuthData(core::UserAuthData{"ref-ACCESS-1", "ref-RENEW-1", std::nullopt});
        handler = core::URLRequestHandler::make(provider);
        // A short delay keeps the client's own retries after a 500 from stretching the tests.
        handler->setRetryDelay(0.02);
        api = core::ZelkAPI::make(handler);
        referrals = std::make_shared<core::ReferralsService>(api);
        tracker = std::make_shared<ReferralsEventsTracker>(std::vector<AnalyticsTrackable::Ptr>{hits});

        // xdg-open records the links it is given, one a line.
        const auto bin = root.path() / "bin";
        std::filesystem::create_directories(bin);
        // The link is an argument of printf and not its format, so the percent signs of an encoded
        // address are written unchanged. Appending keeps the earlier links when one test opens
        // several.
        testsupport::writeFile(bin / "xdg-open",
                               "#!/bin/sh\nprintf '%s\\n' \"$1\" >>'" + openedFile().string() + "'\n");
        std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
        // The value is copied before setenv runs, because setenv may invalidate the pointer that
        // getenv returned.
        if (const char* path = std::getenv("PATH")) previousPath_ = path;
        ::setenv("PATH", (bin.string() + ":" + previousPath_.value_or("/usr/bin:/bin")).c_str(), 1);
        // A known text lets a test tell "nothing was copied" from a copy, even a copy of an empty
        // link.
        QApplication::clipboard()->setText(QStringLiteral("before"));
    }

    void TearDown() override {
        // The fixture gives up its own reference to the client, then runs queued work and Qt's
        // deferred deletions while the store and the defaults are still in place.
        api.reset();
        platform::RunLoop::drain();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (previousPath_) ::setenv("PATH", previousPath_->c_str(), 1);
        platform::UserDefaults::setStandard(nullptr);
        StoreFixture::TearDown();
    }

    static zelk::tests::FakeService& service() { return zelk::tests::FakeService::shared(); }
    static zelk::tests::Route linkAnswer(const std::string& link) {
        return {.method = "GET", .path = referralsPath, .json = nlohmann::json{{"url", link}}};
    }

    std::filesystem::path openedFile() const { return root.path() / "opened.txt"; }
    /// The links xdg-open was given so far.
    std::vector<std::string> opened() const {
        std::vector<std::string> lines;
        // Until the script has run once there is no file, which counts as no links.
        if (!std::filesystem::exists(openedFile())) return lines;
        std::istringstream text(testsupport::readFile(openedFile()));
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }
    static std::string clipboard() { return QApplication::clipboard()->text().toStdString(); }

    /// Runs the main queue until the model has left the loading state.
    static bool settled(const PreferencesReferralsViewModel& model) {
        using Case = PreferencesReferralsViewModel::State::Case;
        // The wait is bounded, so callers must check the result. It looks only at the current
        // state, so the load has to be started before the call.
        return platform::RunLoop::runUntil([&] { return model.state.wrappedValue().stateCase != Case::loading; },
                                           std::chrono::seconds(30));
    }

    platform::UserDefaults::Ptr defaults;
    core::UserAuthDataProvider::Ptr provider;
    core::URLRequestHandler::Ptr handler;
    core::ZelkAPI::Ptr api;
    core::ReferralsServicing::Ptr referrals;
    // Made with the fixture object itself, so it already exists when SetUp hands it to the
    // tracker.
    std::shared_ptr<RecordingHits> hits = std::make_shared<RecordingHits>();
    ReferralsEventsTracking::Ptr tracker;
    std::shared_ptr<RecordingMail> mail = std::make_shared<RecordingMail>();

private:
    std::optional<std::string> previousPath_;
};

}  // namespace zelk::app::testing
