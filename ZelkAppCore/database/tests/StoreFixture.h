/*
 * Gives each test a DBHelper on its own store file, with the process-wide settings it depends on
 * redirected and put back or cleared afterwards. SetUp points the data directory, main bundle and
 * default logger at test values before reopen() opens the store, and TearDown closes the store
 * before removing them. Fixtures that derive from it must call SetUp first and TearDown last.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ZelkAppCore/database/ApplicationSupport.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkAppCore/database/DatabaseDefaultLogger.h"
#include "ZelkAppCore/database/tests/RecordingLogger.h"
#include "platform/bundle/Bundle.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/objectstore/FaultInjection.h"
#include "platform/objectstore/tests/TestSupport.h"

namespace zelk::core::testing {

/// A real encrypted store under a test XDG_DATA_HOME, with the loggers recorded.
/// `reopen()` drops the DBHelper (closing the store) and makes a new one on the same file.
class StoreFixture : public ::testing::Test {
protected:
    static constexpr const char* key = "5c1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f5";
    // Also names the directory below root in which storeFile() expects the database.
    static constexpr const char* bundleId = "com.zelkvpn.tests.account";

    void SetUp() override {
        // Copied into a string before the variable is overwritten, as the pointer from getenv may
        // not stay valid.
        if (const char* previous = std::getenv("XDG_DATA_HOME")) previousDataHome_ = previous;
        ::setenv("XDG_DATA_HOME", root.path().c_str(), 1);
        setApplicationSupportDirectoryOverride(std::nullopt);
        platform::Bundle::setMain(platform::Bundle::make({.identifier = bundleId, .name = std::string("Tests")}));
        setDatabaseDefaultLogger(defaultLogger);
        // Clears leftover faults before the store is opened, so that one can't strike during
        // setup.
        platform::ObjectStoreFaults::reset();
        reopen();
    }

    void TearDown() override {
        platform::ObjectStoreFaults::reset();
        // Closes the store and drains the run loop while the recording logger and test bundle are
        // still installed.
        db.reset();
        platform::RunLoop::drain();
        setDatabaseDefaultLogger(nullptr);
        platform::Bundle::setMain(nullptr);
        // A variable that was unset must be unset again, since an empty value isn't the same as
        // none.
        if (previousDataHome_) {
            ::setenv("XDG_DATA_HOME", previousDataHome_->c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
    }

    void reopen() {
        // Releases the old helper first; otherwise the new one would be built while the old still
        // held the file.
        db.reset();
        db = std::make_shared<DBHelper>(std::vector<std::string>{"openvpn_udp"}, key, logger);
        db->initiliazeRealm();
    }

    std::filesystem::path storeFile() const { return root.path() / bundleId / "default.encrypted_v2.realm"; }
    // Asks the current helper each time, so the result follows a reopen(). A pointer kept from
    // before would still refer to the old store.
    platform::ObjectStore::Ptr store() const { return db->realmHelper()->realm(); }
    std::size_t count(const char* type) const { return store()->objects(type).count(); }

    /// Whether any recorded log line contains the text.
    bool logged(const std::string& text) const { return logger->mentions(text) || defaultLogger->mentions(text); }

    // Declared first and so destroyed last, after any helper that still uses files in it.
    platform::testing::TempDir root;
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    std::shared_ptr<RecordingLogger> defaultLogger = std::make_shared<RecordingLogger>();
    std::shared_ptr<DBHelper> db;

private:
    std::optional<std::string> previousDataHome_;
};

}  // namespace zelk::core::testing
