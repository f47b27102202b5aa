// The keychain store over every backend kind of the binary: password items,
// configuration items and persistent references, single passwords and the
// legacy item, and what reaches the log.

#include <gtest/gtest.h>

#include "ZelkKeychain/tests/ZelkKeychainTestSupport.h"

namespace zelk::keychain::testing {
namespace {

// Drives the store through its public calls and checks the outcome by two routes: the raw items,
// read from or added to the backend directly, and the text that reaches the log. Each test gets
// its store from the fixture, and log checks depend on a watch made before the call, since it
// returns only text written after its construction. Password and configuration items, their
// references, access lists, single passwords and legacy items are covered in turn, ending with a
// check that no secret is logged.
TEST_P(ZelkKeychainTest, SetPasswordAddsOnceThenUpdatesInPlace) {
    store->setPassword("first secret", KeychainType::password, "alice", "appLogin");
    // The backend is queried directly, so the composed account is pinned literally: kind
    // "Password", service "appLogin" and user "alice" joined by colons. Changing that layout would
    // make existing items unreachable.
    auto item = rawItem(ItemClass::genericPassword, {.account = "Password:appLogin:alice"});
    ASSERT_TRUE(item && item->attributes);
    EXPECT_EQ(item->data, bytes("first secret"));
    EXPECT_EQ(item->attributes->label, "ZelkVPN");
    // The service attribute is the main bundle's identifier; the `service` argument of setPassword
    // appears only inside the account.
    EXPECT_EQ(item->attributes->service, testing::kMainBundleIdentifier);
    EXPECT_EQ(item->attributes->accessGroup, kGroup);
    EXPECT_EQ(item->attributes->accessible, platform::Accessibility::alwaysThisDeviceOnly);
    // The fixture's store is built without trusted application paths, so new items carry no access
    // list.
    EXPECT_FALSE(item->attributes->access);
    auto reference = store->getPasswordPersistentRef(KeychainType::password, "alice", "appLogin");
    EXPECT_EQ(reference, item->persistentRef);

    // Saving an unchanged password still succeeds but takes a separate path, visible only in the
    // log. This watch is read before the next save, so the later update message can't slip into
    // it.
    LogWatch same;
    store->setPassword("first secret", KeychainType::password, "alice", "appLogin");
    auto logged = same.added();
    EXPECT_TRUE(contains(logged, "Attempt to update keychain item for user with the same values.")) << logged;
    EXPECT_FALSE(contains(logged, "successfully updated")) << logged;

    LogWatch other;
    store->setPassword("second secret", KeychainType::password, "alice", "appLogin");
    EXPECT_TRUE(contains(other.added(), "Password has been successfully updated"));
    EXPECT_EQ(store->getPassword(KeychainType::password, "alice", "appLogin"), "second secret");
    // An equal reference shows that the item was updated rather than deleted and added again, so
    // references handed out earlier still resolve.
    EXPECT_EQ(store->getPasswordPersistentRef(KeychainType::password, "alice", "appLogin"), reference);

    // Exactly one item: after deleting it nothing of the store is left.
    store->deletePassword(KeychainType::password, "alice", "appLogin");
    // Since no items at all is an error here, the not-found status proves that the two later saves
    // made no second item.
    EXPECT_EQ(statusErrorOf([&] { store->deleteAllPasswords(); })->code(), platform::errSecItemNotFound);
}

TEST_P(ZelkKeychainTest, ReadsOfMissingItemsThrowNoPassword) {
    LogWatch watch;
    // A missing item has its own error on both kinds of read, so callers can tell it from
    // `unknown`.
    EXPECT_EQ(keychainErrorOf([&] { store->getPassword(KeychainType::password, "nobody", "appLogin"); }),
              KeychainError::noPassword);
    EXPECT_EQ(keychainErrorOf([&] { store->getPasswordPersistentRef(KeychainType::password, "nobody", "appLogin"); }),
              KeychainError::noPassword);
    auto logged = watch.added();
    EXPECT_TRUE(contains(logged, "[Error]")) << logged;
    EXPECT_TRUE(contains(logged, "Password not found")) << logged;
}

TEST_P(ZelkKeychainTest, DeletesWithNothingToDeleteThrowTheLoggedStatus) {
    LogWatch watch;
    // Deletes report the backend's status, unlike the password reads, which map it to a
    // KeychainError. All four calls share one watch, so the log checks below show that the text
    // appears at least once, not once per call.
    for (auto call : std::initializer_list<std::function<void()>>{
             [&] { store->deletePassword(KeychainType::password, "nobody", "appLogin"); },
             [&] { store->deleteAllPasswords(); },
             [&] { store->deleteConfigData("nobody"); },
             [&] { store->deleteSinglePassword("nobody"); },
         }) {
        auto error = statusErrorOf(call);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), "NSOSStatusErrorDomain");
        // The literal is the value of errSecItemNotFound, written out because the log text checked
        // below contains the same number.
        EXPECT_EQ(error->code(), -25300);
    }
    auto logged = watch.added();
    EXPECT_TRUE(contains(logged, "Error Domain=NSOSStatusErrorDomain Code=-25300")) << logged;
    EXPECT_TRUE(contains(logged, "Keychain error description:\nThe specified item could not be found in the keychain."))
        << logged;
}

TEST_P(ZelkKeychainTest, AccountsAreComposedWithoutEscapingAndAddressDistinctItems) {
    store->setPassword("colon", KeychainType::password, "c", "a:b");
    // Both calls compose "Password:a:b:c": service "a:b" with user "c", and service "a" with user
    // "b:c". The pair is therefore unique only while the colons leave one way to split it.
    EXPECT_EQ(store->getPassword(KeychainType::password, "b:c", "a"), "colon");

    store->setPassword("vpn", KeychainType::password, "alice", "appLogin");
    store->setPassword("key", KeychainType::password, "alice", "tesselLogin");
    EXPECT_EQ(store->getPassword(KeychainType::password, "alice", "appLogin"), "vpn");
    EXPECT_EQ(store->getPassword(KeychainType::password, "alice", "tesselLogin"), "key");

    // Another access group is another set of items.
    ZelkKeychain other(std::nullopt, "other.group", backend);
    EXPECT_EQ(keychainErrorOf([&] { other.getPassword(KeychainType::password, "alice", "appLogin"); }),
              KeychainError::noPassword);
    // The same account under the other group makes a separate item, and the first store must still
    // read its own value afterwards.
    other.setPassword("other", KeychainType::password, "alice", "appLogin");
    EXPECT_EQ(store->getPassword(KeychainType::password, "alice", "appLogin"), "vpn");
}

TEST_P(ZelkKeychainTest, BytesThatAreNotUTF8ReadAsNoText) {
    // 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte, so the item is found and
    // its text is none. That result differs from a missing item, which throws.
    addRawPassword(ZelkKeychain::account(KeychainType::password, "appLogin", "alice"), Bytes{0xC3, 0x28, 0xFF});
    EXPECT_EQ(store->getPassword(KeychainType::password, "alice", "appLogin"), std::nullopt);
    // These three bytes would encode U+D800, which UTF-8 forbids although the bit pattern is well
    // formed, so a check of lead and continuation bytes alone would accept them.
    addRawPassword("plain-account", Bytes{0xED, 0xA0, 0x80});  // an encoded surrogate
    EXPECT_EQ(store->getSinglePassword("plain-account"), std::nullopt);
    addRawPassword("no-data", std::nullopt);
    // An item without data is an error, not an absent text, and it arrives as a KeychainError even
    // though getSinglePassword reports a missing item by status.
    EXPECT_EQ(keychainErrorOf([&] { store->getSinglePassword("no-data"); }), KeychainError::unknown);
}

TEST_P(ZelkKeychainTest, TrustedApplicationsBecomeTheItemsAccessList) {
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> paths;
        std::optional<platform::AccessList> expected;
    };
    auto existing = directory->path().string();
    // Absent paths and an empty vector are different cases: the first leaves the access attribute
    // out, the second stores a list that names no application.
    const Case cases[] = {
        {"absent", std::nullopt, std::nullopt},
        {"empty", std::vector<std::string>{}, platform::AccessList{.descriptor = "ZelkVPN"}},
        {"missing path skipped", std::vector<std::string>{"/no/such/application", existing},
         platform::AccessList{.descriptor = "ZelkVPN", .trustedApplications = {{existing}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZelkKeychain trusting(c.paths, kGroup, backend);
        LogWatch watch;
        // The case name serves as the user name, so each round adds new items and never updates
        // those of an earlier round, whose access list would be a different one.
        trusting.setPassword("pw", KeychainType::password, c.name, "appLogin");
        trusting.setOrUpdateConfig(bytes("config"), c.name);
        auto password = rawItem(ItemClass::genericPassword,
                                {.account = ZelkKeychain::account(KeychainType::password, "appLogin", c.name)});
        auto config = rawItem(ItemClass::genericPassword, {.account = ZelkKeychain::configurationAccount(c.name)});
        ASSERT_TRUE(password && config);
        EXPECT_EQ(password->attributes->access, c.expected);
        EXPECT_EQ(config->attributes->access, c.expected);
        // Only the last case has a non-empty vector, and it includes a path that names nothing.
        // The parameter error -50 must be logged for it, while the valid path still reaches the
        // list.
        EXPECT_EQ(contains(watch.added(), "Code=-50"), c.paths && !c.paths->empty());
    }
}

TEST_P(ZelkKeychainTest, ConfigurationItemKeepsItsReferenceAcrossUpdates) {
    auto reference = store->setOrUpdateConfig(bytes("first tunnel"), "alice");
    auto item = rawItem(ItemClass::genericPassword, {.account = "alice: Configuration"});
    ASSERT_TRUE(item && item->attributes);
    // The reference returned by the store must be the backend's own, because the converter
    // resolves it without knowing the user name.
    EXPECT_EQ(item->persistentRef, reference);
    EXPECT_EQ(item->attributes->label, "ZelkVPN Configuration");
    EXPECT_EQ(item->attributes->generic, "ConfigData");
    EXPECT_EQ(item->attributes->service, testing::kMainBundleIdentifier);
    EXPECT_EQ(item->attributes->accessGroup, kGroup);
    // Configuration items carry no accessibility value, whereas password items are stored with
    // alwaysThisDeviceOnly.
    EXPECT_FALSE(item->attributes->accessible);

    // Replacing the data keeps the reference, so a holder of the old one reads the new
    // configuration without being told of the change.
    EXPECT_EQ(store->setOrUpdateConfig(bytes("second tunnel"), "alice"), reference);
    EXPECT_EQ(store->persistentReferenceConverter()->convert(reference), bytes("second tunnel"));

    // Configuration items are not password items, and the other way round.
    store->setPassword("pw", KeychainType::password, "alice", "appLogin");
    store->deleteAllPasswords();
    EXPECT_EQ(store->persistentReferenceConverter()->convert(reference), bytes("second tunnel"));
    // The password is saved again because deleteAllPasswords has just removed it; the opposite
    // direction needs one present when the configuration item goes.
    store->setPassword("pw", KeychainType::password, "alice", "appLogin");
    store->deleteConfigData("alice");
    EXPECT_EQ(store->getPassword(KeychainType::password, "alice", "appLogin"), "pw");

    LogWatch watch;
    // A reference whose item is gone and bytes that never were a reference both give none; the
    // converter doesn't throw, and the reason goes to the log.
    EXPECT_EQ(store->persistentReferenceConverter()->convert(reference), std::nullopt);
    EXPECT_EQ(store->persistentReferenceConverter()->convert(bytes("not a reference")), std::nullopt);
    EXPECT_TRUE(contains(watch.added(), "Code=-25300"));
}

TEST_P(ZelkKeychainTest, PasswordReferenceResolvesToThePasswordText) {
    store->setPassword("vpn password", KeychainType::password, "alice", "appLogin");
    auto reference = store->getPasswordPersistentRef(KeychainType::password, "alice", "appLogin");
    ASSERT_TRUE(reference);
    EXPECT_EQ(store->persistentReferenceConverter()->convert(*reference), bytes("vpn password"));
    // The lookup goes by reference alone, whatever the converter's group.
    PersistentReferenceConverter elsewhere("another.group", backend);
    EXPECT_EQ(elsewhere.convert(*reference), bytes("vpn password"));
}

TEST_P(ZelkKeychainTest, SinglePasswordMovesToTheCurrentLayoutOnce) {
    addRawPassword("alice@example.com", bytes("old single password"));
    // What the core's migrator does with it.
    ASSERT_EQ(store->getSinglePassword("alice@example.com"), "old single password");
    LogWatch watch;
    store->deleteSinglePassword("alice@example.com");
    EXPECT_TRUE(contains(watch.added(), "Single password has been deleted"));
    store->setPassword("old single password", KeychainType::password, "alice", "appLogin");

    EXPECT_EQ(store->getPassword(KeychainType::password, "alice", "appLogin"), "old single password");
    // A second attempt finds nothing: a status error, not a KeychainError.
    EXPECT_EQ(statusErrorOf([&] { store->getSinglePassword("alice@example.com"); })->code(),
              platform::errSecItemNotFound);

    // Single passwords are password items of the store: deleteAllPasswords takes them too.
    addRawPassword("bob@example.com", bytes("x"));
    store->deleteAllPasswords();
    EXPECT_EQ(statusErrorOf([&] { store->getSinglePassword("bob@example.com"); })->code(),
              platform::errSecItemNotFound);
}

TEST_P(ZelkKeychainTest, LegacyCredentialsAreReadOnceAndConsumed) {
    LogWatch quiet;
    // Having no legacy item throws but logs nothing, unlike a missing password item, as the empty
    // watch confirms.
    EXPECT_EQ(statusErrorOf([&] { store->getOldCredentials(); })->code(), platform::errSecItemNotFound);
    EXPECT_EQ(quiet.added(), "");

    addLegacyItem("alice", bytes("legacy password"));
    LogWatch watch;
    auto credentials = store->getOldCredentials();
    EXPECT_EQ(credentials.userName, "alice");
    EXPECT_EQ(credentials.password, "legacy password");
    // Reading also deletes, so the caller has to keep the returned credentials: a second call
    // finds nothing.
    EXPECT_FALSE(legacyItemExists());
    auto logged = watch.added();
    EXPECT_TRUE(contains(logged, "Old password has been successfully cleared")) << logged;
    EXPECT_TRUE(contains(logged, "Old password has been successfully extracted")) << logged;

    EXPECT_EQ(statusErrorOf([&] { store->getOldCredentials(); })->code(), platform::errSecItemNotFound);
}

TEST_P(ZelkKeychainTest, LegacyItemsThatCannotBeReadWhole) {
    // Not UTF-8: the user name still comes back and the item is consumed.
    addLegacyItem("alice", Bytes{0xFF, 0xFE});
    auto credentials = store->getOldCredentials();
    EXPECT_EQ(credentials.userName, "alice");
    // Undecodable bytes don't stop the deletion, so after this call the stored password can no
    // longer be recovered from the keychain.
    EXPECT_EQ(credentials.password, std::nullopt);
    EXPECT_FALSE(legacyItemExists());

    struct Case {
        const char* name;
        std::optional<std::string> account;
        std::optional<Bytes> data;
        std::int64_t code;
        const char* description;
    };
    // Codes 3 and 4 tell which part is missing, and the description names the absent key. An
    // incomplete item is left in place, whereas one with undecodable data is consumed.
    const Case cases[] = {
        {"no data", "alice", std::nullopt, 3, "No `kSecValueData` key"},
        {"no account", std::nullopt, bytes("pw"), 4, "No `kSecAttrAccount` key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        addLegacyItem(c.account, c.data);
        auto error = statusErrorOf([&] { store->getOldCredentials(); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), c.code);
        EXPECT_EQ(error->userInfo(), OSStatusError::UserInfo({{"keychainErrorDescription", c.description}}));
        EXPECT_TRUE(legacyItemExists());
        // The failed read leaves its item behind, so it is removed to keep the next case, and the
        // server check after the loop, from finding it.
        platform::testing::removeAllItems(*backend);
    }

    // An item of another server is not the legacy item.
    addLegacyItem("alice", bytes("pw"), "https://elsewhere.example");
    EXPECT_EQ(statusErrorOf([&] { store->getOldCredentials(); })->code(), platform::errSecItemNotFound);
}

TEST_P(ZelkKeychainTest, ClearOldPasswordTakesEveryServer) {
    addLegacyItem("alice", bytes("one"));
    addLegacyItem("alice", bytes("two"), "https://elsewhere.example");
    // The kind is matched as well as the account: the fixture's legacy items have "Password" as
    // their generic attribute. The server is ignored here, while getOldCredentials reads only
    // items of the legacy server.
    store->clearOldPassword(KeychainType::password, "alice");
    EXPECT_FALSE(legacyItemExists());
    LogWatch quiet;
    EXPECT_EQ(statusErrorOf([&] { store->clearOldPassword(KeychainType::password, "alice"); })->code(),
              platform::errSecItemNotFound);
    EXPECT_EQ(quiet.added(), "");
}

TEST_P(ZelkKeychainTest, NoSecretReachesTheLog) {
    const std::string secrets[] = {"S3cret-App-Login", "S3cret-Tessel-Key", "S3cret-Config",
                                   "S3cret-Single",    "S3cret-Legacy",     "S3cret-Updated"};
    LogWatch watch;
    // The three saves take the add, the unchanged and the update path in turn, because each logs
    // its own message and could expose the password separately.
    store->setPassword(secrets[0], KeychainType::password, "alice", "appLogin");
    store->setPassword(secrets[0], KeychainType::password, "alice", "appLogin");
    store->setPassword(secrets[5], KeychainType::password, "alice", "appLogin");
    store->setPassword(secrets[1], KeychainType::password, "alice", "tesselLogin");
    store->getPassword(KeychainType::password, "alice", "appLogin");
    auto reference = store->setOrUpdateConfig(bytes(secrets[2]), "alice");
    store->persistentReferenceConverter()->convert(reference);
    addRawPassword("single", bytes(secrets[3]));
    store->getSinglePassword("single");
    addLegacyItem("alice", bytes(secrets[4]));
    store->getOldCredentials();
    store->deleteAllPasswords();
    store->deleteConfigData("alice");
    // The item is already deleted, so this conversion takes the failing path and its log output is
    // searched too.
    store->persistentReferenceConverter()->convert(reference);

    auto logged = watch.added();
    // A message that must be present guards the loop below, which would also pass if nothing had
    // been logged.
    EXPECT_TRUE(contains(logged, "Password has been successfully saved")) << logged;
    for (const auto& secret : secrets) EXPECT_FALSE(contains(logged, secret)) << secret;
}

// Each test binary defines testedBackendKinds with its own kind, so these tests run unchanged
// against the file store in one and the Secret Service in the other.
INSTANTIATE_TEST_SUITE_P(Backends, ZelkKeychainTest, ::testing::ValuesIn(platform::testing::testedBackendKinds()),
                         platform::testing::backendParamName);

}  // namespace
}  // namespace zelk::keychain::testing
