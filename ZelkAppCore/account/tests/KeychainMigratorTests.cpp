/*
 * Checks the stepwise move of a stored password from the old keychain item to the new one, and
 * that each step runs only once. The migrator gets its keychain and the user record as arguments,
 * while the version it has reached lives in the process-wide user defaults and its messages go to
 * the process-wide database logger. The fixture therefore installs its own defaults and a
 * recording logger before each test and removes them afterwards. The tests compare the recorded
 * lines, the stored version and the keychain items.
 */
#include <gtest/gtest.h>

#include "ZelkAppCore/account/KeychainMigrator.h"
#include "ZelkAppCore/account/UserSession.h"
#include "ZelkAppCore/database/DatabaseDefaultLogger.h"
#include "ZelkAppCore/database/tests/RecordingLogger.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/keychain/tests/KeychainTestSupport.h"

using namespace zelk::core;
using zelk::keychain::KeychainType;
using zelk::keychain::ZelkKeychain;
namespace platform = zelk::platform;

namespace {

/// The real store, with deletions of old items that can be made to fail.
class MigrationKeychain final : public zelk::keychain::KeychainPasswordManaging,
                                public zelk::keychain::KeychainMigrationManaging {
public:
    explicit MigrationKeychain(ZelkKeychain::Ptr keychain) : store(std::move(keychain)) {}
    void setPassword(const std::string& p, KeychainType t, const std::string& u, const std::string& s) override {
        store->setPassword(p, t, u, s);
    }
    std::optional<std::string> getPassword(KeychainType t, const std::string& u, const std::string& s) override {
        return store->getPassword(t, u, s);
    }
    std::optional<zelk::keychain::Bytes> getPasswordPersistentRef(KeychainType t, const std::string& u,
                                                                  const std::string& s) override {
        return store->getPasswordPersistentRef(t, u, s);
    }
    void deletePassword(KeychainType t, const std::string& u, const std::string& s) override {
        store->deletePassword(t, u, s);
    }
    void deleteAllPasswords() override { store->deleteAllPasswords(); }
    void deleteConfigData(const std::string& u) override { store->deleteConfigData(u); }
    std::optional<std::string> getSinglePassword(const std::string& u) override { return store->getSinglePassword(u); }
    void deleteSinglePassword(const std::string& u) override {
        // Throws before the real store is reached, so the old item stays where it is.
        if (failDeletion) throw platform::OSStatusError(-25293);
        store->deleteSinglePassword(u);
    }
    // The real keychain behind the wrapper. The fixture keeps the same object, which lets tests
    // prepare and inspect items without the simulated failure.
    ZelkKeychain::Ptr store;
    bool failDeletion = false;
};

class KeychainMigratorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Lives in the temporary directory, so a version stored by one test is not seen by the
        // next.
        defaults = std::make_shared<platform::UserDefaults>("migration-tests", directory.path() / "config");
        platform::UserDefaults::setStandard(defaults);
        setDatabaseDefaultLogger(recorder);
        backend =
            platform::testing::makeTestBackend(platform::KeychainBackendKind::file, directory.path() / "keychain");
        store = std::make_shared<ZelkKeychain>(std::nullopt, "group.migration.tests", backend);
        keychain = std::make_shared<MigrationKeychain>(store);
    }
    void TearDown() override {
        // Both are global to the process and would otherwise stay in use after the fixture and its
        // directory are gone.
        setDatabaseDefaultLogger(nullptr);
        platform::UserDefaults::setStandard(nullptr);
    }

    // Builds a record without services. Either value may be left out to imitate an incomplete
    // record.
    static ZelkUser user(std::optional<std::string> name, std::optional<std::string> password) {
        ZelkUser value(std::vector<UserService>{});
        value.usernameHash = std::move(name);
        value.passwordHash = std::move(password);
        return value;
    }
    void addOldItem(const std::string& name, const std::string& password) {
        // Stored under the user name alone, without a service name, which is what marks the old
        // form here. The new item is kept under the appLogin service.
        store->addSecItemCredentials(zelk::keychain::Bytes(password.begin(), password.end()), name);
    }
    // Returns only the migration messages, each with its level in front, such as "verbose
    // [KeychainMigration v1] Migration succeeded". Calling rfind with position 0 tests for a
    // prefix, and the open bracket text covers both versions.
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        for (const auto& line : recorder->lines()) {
            if (line.message.rfind("[KeychainMigration", 0) == 0) result.push_back(line.level + " " + line.message);
        }
        return result;
    }
    std::optional<std::string> appLogin(const std::string& name) {
        try {
            return store->getPassword(KeychainType::password, name, KeychainServiceName::appLogin);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    // Declared first and so destroyed last, after the defaults and the keychain whose files lie in
    // it.
    platform::testing::TemporaryDirectory directory;
    platform::UserDefaults::Ptr defaults;
    std::shared_ptr<zelk::core::testing::RecordingLogger> recorder =
        std::make_shared<zelk::core::testing::RecordingLogger>();
    platform::KeychainBackend::Ptr backend;
    ZelkKeychain::Ptr store;
    std::shared_ptr<MigrationKeychain> keychain;
};

TEST_F(KeychainMigratorTest, VersionsRunOnceEach) {
    struct Case {
        const char* name;
        // No value means that the key is removed, as on a fresh installation, which must act like
        // a stored 0.
        std::optional<std::int64_t> storedVersion;
        std::optional<ZelkUser> user;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"fresh installation",
         std::nullopt,
         std::nullopt,
         {"verbose [KeychainMigration v1] User doesn't exist",
          "verbose [KeychainMigration v2] Migrating to new keychain"}},
        {"no password in the record",
         0,
         user("svc-ann", std::nullopt),
         {"verbose [KeychainMigration v1] User doesn't exist",
          "verbose [KeychainMigration v2] Migrating to new keychain"}},
        {"no old item",
         0,
         user("svc-ann", "pw"),
         {"verbose [KeychainMigration v1] Don't need to migrate keychain",
          "verbose [KeychainMigration v2] Migrating to new keychain"}},
        {"version 1 stored", 1, user("svc-ann", "pw"), {"verbose [KeychainMigration v2] Migrating to new keychain"}},
        {"version 2 stored", 2, user("svc-ann", "pw"), {}},
        {"later version stored", 7, user("svc-ann", "pw"), {}},
    };
    // The defaults and the recorder are shared by all rows, so each row sets or removes the
    // version itself and compares only the lines added since it began.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.storedVersion) {
            defaults->set(platform::DefaultsValue(*c.storedVersion), "keychainMigrationVersionKey");
        } else {
            defaults->removeObject("keychainMigrationVersionKey");
        }
        auto before = recorder->lines().size();
        KeychainMigrator(keychain).migrate(c.user);
        auto all = lines();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(std::min(before, all.size())), all.end()),
                  c.expected);
        // The version ends at 2 but is never lowered: no value or 0 or 1 becomes 2, while a stored
        // 7 remains 7.
        EXPECT_EQ(defaults->integer("keychainMigrationVersionKey"),
                  std::max<std::int64_t>(2, c.storedVersion.value_or(0)));
        // None of the rows has an old item, so no row may create a new one, even where the record
        // holds a password.
        EXPECT_FALSE(appLogin("svc-ann"));
    }
}

TEST_F(KeychainMigratorTest, MovesTheRecordsPasswordAndDropsTheOldItem) {
    addOldItem("svc-ann", "old-item-text");
    // The two passwords differ on purpose, to show that the new item takes the record's password
    // and not the text of the old item.
    KeychainMigrator(keychain).migrate(user("svc-ann", "record-password"));
    EXPECT_EQ(lines(), (std::vector<std::string>{"verbose [KeychainMigration v1] Migrating to new keychain",
                                                 "verbose [KeychainMigration v1] Migration succeeded",
                                                 "verbose [KeychainMigration v2] Migrating to new keychain"}));
    EXPECT_EQ(appLogin("svc-ann"), "record-password");
    // Reading an item that is no longer there throws, which proves the deletion.
    EXPECT_THROW(store->getSinglePassword("svc-ann"), std::exception);
    EXPECT_FALSE(recorder->mentions("record-password"));

    // Nothing runs a second time.
    addOldItem("svc-ann", "again");
    // Counts every recorded line, not just the migration messages, so a second run has to be
    // entirely silent.
    const auto count = recorder->lines().size();
    KeychainMigrator(keychain).migrate(user("svc-ann", "other"));
    EXPECT_EQ(recorder->lines().size(), count);
    EXPECT_EQ(appLogin("svc-ann"), "record-password");
}

TEST_F(KeychainMigratorTest, AFailedDeletionIsLoggedAndTheNewItemStillWritten) {
    addOldItem("svc-ann", "old");
    keychain->failDeletion = true;
    KeychainMigrator(keychain).migrate(user("svc-ann", "record-password"));
    const auto logged = lines();
    // Four lines are expected: the start of version 1, the failed deletion, the success message,
    // and version 2. The failure neither ends version 1 nor holds back the next.
    ASSERT_EQ(logged.size(), 4u);
    EXPECT_EQ(logged[1].rfind("error [KeychainMigration v1] Password deletion failed with error: ", 0), 0u)
        << logged[1];
    // The error has to be filled into the message, with no format placeholder left over.
    EXPECT_EQ(logged[1].find("%@"), std::string::npos);
    EXPECT_EQ(logged[2], "verbose [KeychainMigration v1] Migration succeeded");
    EXPECT_EQ(appLogin("svc-ann"), "record-password");
}

}  // namespace
