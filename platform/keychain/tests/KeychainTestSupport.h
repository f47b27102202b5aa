#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/keychain/Keychain.h"
#include "tests/support/TestSupport.h"

namespace zelk::platform {
/// Prints test parameters by name.
void PrintTo(KeychainBackendKind kind, std::ostream* out);
}  // namespace zelk::platform

namespace zelk::platform::testing {

/// main() of a test binary whose tests use the Secret Service: runs itself again
/// under dbus-run-session with a private HOME and XDG directories, starts
/// gnome-keyring-daemon there with its login keyring unlocked by a password on
/// standard input, runs the tests, stops the daemon and removes the directories.
/// When gnome-keyring-daemon is not installed the tests run without it and skip
/// (see secretServiceSkipReason). `prepare` runs in the process that runs the tests
/// before them, `finish` after them (before the directories go).
int runWithPrivateKeyring(int argc, char** argv, const std::function<void()>& prepare = {},
                          const std::function<void()>& finish = {});

/// main() of a test binary that must see no session bus: private HOME and XDG
/// directories (removed at the end), no bus address, no keychain settings.
int runWithoutSessionBus(int argc, char** argv, const std::function<void()>& prepare = {},
                         const std::function<void()>& finish = {});

/// Why tests of the Secret Service cannot run in this process, or none.
std::optional<std::string> secretServiceSkipReason();

/// Locks the default collection of the private keyring (Secret Service tests only).
bool lockDefaultCollection();
/// Stops the private keyring's daemon and starts it again with the login keyring
/// unlocked; the items stay. False outside a private keyring session.
bool restartKeyringDaemon();

using TemporaryDirectory = zelk::testsupport::TemporaryDirectory;

/// A backend of the kind for one test: the file store keeps its files in `directory`
/// (store and key in different subdirectories); the Secret Service is the session's.
KeychainBackend::Ptr makeTestBackend(KeychainBackendKind kind, const std::filesystem::path& directory);

/// Deletes every item of both classes.
void removeAllItems(KeychainBackend& backend);

/// A keychain that fails: reads (copyMatching) answer `readFailure`, changes (add,
/// update, delete) answer `writeFailure`, each when set; the rest goes to `inner`.
/// Counts the changes it was asked for.
class FailingBackend final : public KeychainBackend {
public:
    FailingBackend(KeychainBackend::Ptr inner, std::optional<OSStatus> readFailure,
                   std::optional<OSStatus> writeFailure)
        : inner_(std::move(inner)), readFailure_(readFailure), writeFailure_(writeFailure) {}

    std::string_view name() const override { return "failing"; }
    OSStatus add(const KeychainQuery& item, KeychainResult* result) override {
        ++changes;
        return writeFailure_ ? *writeFailure_ : inner_->add(item, result);
    }
    OSStatus copyMatching(const KeychainQuery& query, KeychainResult* result) override {
        return readFailure_ ? *readFailure_ : inner_->copyMatching(query, result);
    }
    OSStatus update(const KeychainQuery& query, const KeychainAttributes& changed) override {
        ++changes;
        return writeFailure_ ? *writeFailure_ : inner_->update(query, changed);
    }
    OSStatus deleteItems(const KeychainQuery& query) override {
        ++changes;
        return writeFailure_ ? *writeFailure_ : inner_->deleteItems(query);
    }

    std::atomic<int> changes{0};

private:
    KeychainBackend::Ptr inner_;
    std::optional<OSStatus> readFailure_;
    std::optional<OSStatus> writeFailure_;
};

/// A test over one backend kind: skips the Secret Service when it cannot run,
/// gives each test a fresh backend and removes every item afterwards.
class KeychainBackendTest : public ::testing::TestWithParam<KeychainBackendKind> {
protected:
    void SetUp() override;
    void TearDown() override;

    KeychainBackend::Ptr backend;
    std::optional<TemporaryDirectory> directory;
};

/// The backend kinds that this test binary runs its parametrised suites against
/// (defined by the binary's main file).
std::vector<KeychainBackendKind> testedBackendKinds();

/// Names the test instances after the backend: "file", "secretService".
std::string backendParamName(const ::testing::TestParamInfo<KeychainBackendKind>& info);

}  // namespace zelk::platform::testing
