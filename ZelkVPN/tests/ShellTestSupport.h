#pragma once

#include <gtest/gtest.h>

#include <QApplication>

#include <memory>

#include "ZelkVPN/base/AppBundle.h"
#include "platform/bundle/Bundle.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/DispatchQueue.h"
#include "tests/support/QtTestEnvironment.h"
#include "tests/support/TestSupport.h"

namespace zelk::app::testing {

using QtEnvironment = testsupport::QtTestEnvironment;

/// The application's bundle over the build's staged resources (or `resources`),
/// and standard defaults of its own in a temporary folder.
class ShellFixture : public ::testing::Test {
protected:
    void SetUp() override {
        useBundle(ZELK_TEST_APP_RESOURCES, "2.2.2");
        reopenDefaults();
    }
    void TearDown() override {
        platform::RunLoop::drain();
        platform::UserDefaults::setStandard(nullptr);
        platform::Bundle::setMain(nullptr);
    }
    void useBundle(const std::filesystem::path& resources, std::optional<std::string> shortVersion) {
        platform::Bundle::setMain(platform::Bundle::make({.identifier = applicationBundleIdentifier,
                                                          .name = std::string(applicationName),
                                                          .shortVersion = std::move(shortVersion),
                                                          .resourceDirectory = resources}));
    }
    /// A new standard defaults object on the same file: what the next launch sees.
    void reopenDefaults() {
        platform::UserDefaults::setStandard(nullptr);
        defaults = std::make_shared<platform::UserDefaults>(applicationBundleIdentifier, directory.path());
        platform::UserDefaults::setStandard(defaults);
    }

    testsupport::TemporaryDirectory directory{"zelkvpn-shell"};
    platform::UserDefaults::Ptr defaults;
};

}  // namespace zelk::app::testing
