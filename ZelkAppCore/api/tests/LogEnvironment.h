#pragma once

// Log files of a test process go to a caches folder of its own, under a main
// bundle of its own; the folder is removed when the tests end.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/bundle/Bundle.h"
#include "tests/support/TestSupport.h"

namespace zelk::core::testing {

class LogEnvironment final : public ::testing::Environment {
public:
    LogEnvironment(std::string folderPrefix, std::string bundleIdentifier, std::string bundleName)
        : folderPrefix_(std::move(folderPrefix)),
          bundleIdentifier_(std::move(bundleIdentifier)),
          bundleName_(std::move(bundleName)) {}

    void SetUp() override {
        directory_ = testsupport::makeUniqueDirectory(std::filesystem::temp_directory_path(), folderPrefix_);
        ::setenv("XDG_CACHE_HOME", directory_.c_str(), 1);
        platform::Bundle::setMain(platform::Bundle::make({.identifier = bundleIdentifier_, .name = bundleName_}));
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

private:
    std::string folderPrefix_, bundleIdentifier_, bundleName_;
    std::filesystem::path directory_;
};

}  // namespace zelk::core::testing
