// The contract of a keychain backend, run against every backend kind of the binary.

#include <gtest/gtest.h>

#include "platform/keychain/Keychain.h"
#include "platform/keychain/tests/KeychainTestSupport.h"

namespace zelk::platform::testing {
namespace {

KeychainBytes bytes(std::string_view text) { return KeychainBytes(text.begin(), text.end()); }

// The defaults give every item the same service and group, so items made from account and secret
// alone differ in identity by account only.
KeychainQuery genericItem(std::string account, std::string secret, std::string service = "com.zelkvpn.Tests",
                          std::string group = "group.one") {
    KeychainQuery item{.itemClass = ItemClass::genericPassword};
    item.attributes.label = "ZelkVPN";
    item.attributes.service = std::move(service);
    item.attributes.account = std::move(account);
    item.attributes.accessGroup = std::move(group);
    item.attributes.data = bytes(secret);
    return item;
}

/// A query for the item's identity, without its data.
KeychainQuery identityOf(const KeychainQuery& item) {
    // Copies both service and server whatever the class. The one the item lacks stays unset and so
    // does not narrow the query. Label and generic are left out because they are not part of the
    // identity.
    KeychainQuery query{.itemClass = item.itemClass};
    query.attributes.service = item.attributes.service;
    query.attributes.server = item.attributes.server;
    query.attributes.account = item.attributes.account;
    query.attributes.accessGroup = item.attributes.accessGroup;
    return query;
}

// Asks for everything a read can return. The query is taken by value, so the caller's own keeps
// its flags and can still serve an update or delete.
KeychainQuery reading(KeychainQuery query) {
    query.returnData = true;
    query.returnAttributes = true;
    query.returnPersistentRef = true;
    query.failIfInteractionNeeded = true;
    return query;
}

// Names the suite; the backend under test comes from the base class. Each test below runs once for
// each backend kind, so it may only expect what all kinds do.
class KeychainBackendContract : public KeychainBackendTest {};

TEST_P(KeychainBackendContract, AddedItemReadsBackWithEveryAttribute) {
    // The length of 6 is needed: without it the string would end at the zero byte, after the p.
    // The last two bytes are not valid UTF-8, so data has to pass through as raw bytes.
    auto item = genericItem("Password:appLogin:alice", std::string("p\0ss\xff\xfe", 6));
    item.attributes.generic = "ConfigData";
    item.attributes.accessible = Accessibility::alwaysThisDeviceOnly;
    // The second path holds a backslash and a line break, which would come back changed if a list
    // stored as text did not escape them.
    item.attributes.access =
        AccessList{.descriptor = "ZelkVPN", .trustedApplications = {{"/usr/bin/env"}, {"/odd\\path\nwith line"}}};
    item.returnPersistentRef = true;
    KeychainResult added;
    ASSERT_EQ(backend->add(item, &added), errSecSuccess);
    ASSERT_TRUE(added.persistentRef);
    // Adding follows the return flags as reading does: only the reference was requested, so the
    // data stays unset.
    EXPECT_FALSE(added.data);

    KeychainResult read;
    ASSERT_EQ(backend->copyMatching(reading(identityOf(item)), &read), errSecSuccess);
    EXPECT_EQ(read.data, item.attributes.data);
    EXPECT_EQ(read.persistentRef, added.persistentRef);
    ASSERT_TRUE(read.attributes);
    // The data comes back in its own field and is left out of the returned attributes, so it is
    // cleared here before the comparison.
    auto expected = item.attributes;
    expected.data.reset();
    EXPECT_EQ(*read.attributes, expected);
}

TEST_P(KeychainBackendContract, ReadReturnsOnlyWhatWasAskedFor) {
    ASSERT_EQ(backend->add(genericItem("a", "secret"), nullptr), errSecSuccess);
    KeychainResult read;
    auto query = identityOf(genericItem("a", ""));
    query.returnPersistentRef = true;
    ASSERT_EQ(backend->copyMatching(query, &read), errSecSuccess);
    EXPECT_FALSE(read.data);
    EXPECT_FALSE(read.attributes);
    EXPECT_TRUE(read.persistentRef);
}

// Data that is present with zero bytes and data that is absent are two states, and storage must
// keep them distinct.
TEST_P(KeychainBackendContract, EmptyAndMissingDataStayApart) {
    auto empty = genericItem("empty", "");
    auto none = genericItem("none", "");
    none.attributes.data.reset();
    ASSERT_EQ(backend->add(empty, nullptr), errSecSuccess);
    ASSERT_EQ(backend->add(none, nullptr), errSecSuccess);

    KeychainResult read;
    ASSERT_EQ(backend->copyMatching(reading(identityOf(empty)), &read), errSecSuccess);
    // An unset optional never equals a value, so this holds only when the data is present and
    // empty.
    EXPECT_EQ(read.data, KeychainBytes());
    // The same result object is reused and still holds the empty data from the read before. The
    // check below passes only if each read replaces it.
    ASSERT_EQ(backend->copyMatching(reading(identityOf(none)), &read), errSecSuccess);
    EXPECT_FALSE(read.data);

    // An update can give data to an item that was added without any.
    ASSERT_EQ(backend->update(identityOf(none), {.data = bytes("now")}), errSecSuccess);
    ASSERT_EQ(backend->copyMatching(reading(identityOf(none)), &read), errSecSuccess);
    EXPECT_EQ(read.data, bytes("now"));
}

TEST_P(KeychainBackendContract, IdentityDecidesWhatIsADuplicate) {
    ASSERT_EQ(backend->add(genericItem("alice", "one"), nullptr), errSecSuccess);
    // Same class, service, account and group: a duplicate, whatever the data or label.
    auto same = genericItem("alice", "two");
    same.attributes.label = "Another label";
    EXPECT_EQ(backend->add(same, nullptr), errSecDuplicateItem);
    // Any part of the identity differing: another item.
    EXPECT_EQ(backend->add(genericItem("bob", "two"), nullptr), errSecSuccess);
    EXPECT_EQ(backend->add(genericItem("alice", "two", "com.zelkvpn.Other"), nullptr), errSecSuccess);
    EXPECT_EQ(backend->add(genericItem("alice", "two", "com.zelkvpn.Tests", "group.two"), nullptr), errSecSuccess);

    // Internet passwords are told apart by server, not by service.
    KeychainQuery legacy{.itemClass = ItemClass::internetPassword};
    legacy.attributes.server = "https://one.example";
    legacy.attributes.account = "alice";
    legacy.attributes.service = "com.zelkvpn.Tests";
    legacy.attributes.data = bytes("x");
    // Shares account and service with the first item, so only the class, and the server that goes
    // with it, sets it apart.
    EXPECT_EQ(backend->add(legacy, nullptr), errSecSuccess);
    // Only the service changes here and the item is still a duplicate; changing the server below
    // is what makes it a new one.
    legacy.attributes.service = "com.zelkvpn.Other";
    EXPECT_EQ(backend->add(legacy, nullptr), errSecDuplicateItem);
    legacy.attributes.server = "https://two.example";
    EXPECT_EQ(backend->add(legacy, nullptr), errSecSuccess);

    // The unchanged first item still holds its data.
    KeychainResult read;
    ASSERT_EQ(backend->copyMatching(reading(identityOf(genericItem("alice", ""))), &read), errSecSuccess);
    EXPECT_EQ(read.data, bytes("one"));
}

TEST_P(KeychainBackendContract, NothingMatchingIsNotFound) {
    KeychainResult read;
    auto query = identityOf(genericItem("nobody", ""));
    EXPECT_EQ(backend->copyMatching(reading(query), &read), errSecItemNotFound);
    // Update and delete report that nothing matched instead of succeeding with no effect, so
    // callers can use the status to choose between update and add.
    EXPECT_EQ(backend->update(query, {.data = bytes("x")}), errSecItemNotFound);
    EXPECT_EQ(backend->deleteItems(query), errSecItemNotFound);

    ASSERT_EQ(backend->add(genericItem("alice", "one"), nullptr), errSecSuccess);
    // A present attribute must match: the item has no generic attribute.
    query = identityOf(genericItem("alice", ""));
    query.attributes.generic = "ConfigData";
    EXPECT_EQ(backend->copyMatching(reading(query), &read), errSecItemNotFound);
    // The other class never matches.
    query = identityOf(genericItem("alice", ""));
    query.itemClass = ItemClass::internetPassword;
    EXPECT_EQ(backend->copyMatching(reading(query), &read), errSecItemNotFound);
}

TEST_P(KeychainBackendContract, UpdateChangesTheItemInPlace) {
    auto item = genericItem("alice", "one");
    item.returnPersistentRef = true;
    KeychainResult added;
    ASSERT_EQ(backend->add(item, &added), errSecSuccess);

    // Changes the account, which is part of the identity, together with two other attributes. The
    // label is not mentioned and must therefore stay.
    KeychainAttributes changes{.account = "alice2", .accessible = Accessibility::always, .data = bytes("two")};
    ASSERT_EQ(backend->update(identityOf(item), changes), errSecSuccess);

    KeychainResult read;
    // The item was moved and not copied: its old identity finds nothing any more.
    EXPECT_EQ(backend->copyMatching(reading(identityOf(item)), &read), errSecItemNotFound);
    auto renamed = identityOf(genericItem("alice2", ""));
    ASSERT_EQ(backend->copyMatching(reading(renamed), &read), errSecSuccess);
    EXPECT_EQ(read.data, bytes("two"));
    // The reference belongs to the item and not to its identity, so it survives the rename.
    EXPECT_EQ(read.persistentRef, added.persistentRef);
    ASSERT_TRUE(read.attributes);
    EXPECT_EQ(read.attributes->accessible, Accessibility::always);
    EXPECT_EQ(read.attributes->label, "ZelkVPN");  // untouched
}

TEST_P(KeychainBackendContract, UpdateOntoAnotherIdentityIsRefusedAndChangesNothing) {
    ASSERT_EQ(backend->add(genericItem("alice", "one"), nullptr), errSecSuccess);
    ASSERT_EQ(backend->add(genericItem("bob", "two"), nullptr), errSecSuccess);
    // The new account would make bob's item equal to alice's. The data in the same request must be
    // dropped with it: bob still reads as two, not three.
    EXPECT_EQ(backend->update(identityOf(genericItem("bob", "")), {.account = "alice", .data = bytes("three")}),
              errSecDuplicateItem);

    KeychainResult read;
    ASSERT_EQ(backend->copyMatching(reading(identityOf(genericItem("bob", ""))), &read), errSecSuccess);
    EXPECT_EQ(read.data, bytes("two"));
    ASSERT_EQ(backend->copyMatching(reading(identityOf(genericItem("alice", ""))), &read), errSecSuccess);
    EXPECT_EQ(read.data, bytes("one"));
}

TEST_P(KeychainBackendContract, DeleteRemovesEveryMatchAndNothingElse) {
    ASSERT_EQ(backend->add(genericItem("alice", "1"), nullptr), errSecSuccess);
    ASSERT_EQ(backend->add(genericItem("bob", "2"), nullptr), errSecSuccess);
    ASSERT_EQ(backend->add(genericItem("carol", "3", "com.zelkvpn.Tests", "group.two"), nullptr), errSecSuccess);

    // Gives only class and group, so it matches alice and bob whatever their accounts, while carol
    // in group.two stays.
    KeychainQuery groupOne{.itemClass = ItemClass::genericPassword};
    groupOne.attributes.accessGroup = "group.one";
    ASSERT_EQ(backend->deleteItems(groupOne), errSecSuccess);
    // Finding nothing the second time shows that the first call removed both matches and not just
    // one.
    EXPECT_EQ(backend->deleteItems(groupOne), errSecItemNotFound);

    KeychainResult read;
    EXPECT_EQ(backend->copyMatching(reading(identityOf(genericItem("alice", ""))), &read), errSecItemNotFound);
    EXPECT_EQ(
        backend->copyMatching(reading(identityOf(genericItem("carol", "", "com.zelkvpn.Tests", "group.two"))), &read),
        errSecSuccess);
    EXPECT_EQ(read.data, bytes("3"));
}

TEST_P(KeychainBackendContract, PersistentReferenceResolvesToItsItemUntilDeleted) {
    auto first = genericItem("alice", "one");
    auto second = genericItem("bob", "two");
    first.returnPersistentRef = second.returnPersistentRef = true;
    KeychainResult a, b;
    ASSERT_EQ(backend->add(first, &a), errSecSuccess);
    ASSERT_EQ(backend->add(second, &b), errSecSuccess);
    ASSERT_TRUE(a.persistentRef && b.persistentRef);
    EXPECT_NE(*a.persistentRef, *b.persistentRef);

    // Looks an item up by class and reference alone and returns status and data together. The
    // result is new for each call, so nothing is carried over from an earlier lookup.
    auto byReference = [&](const PersistentReference& reference) {
        KeychainQuery query{.itemClass = ItemClass::genericPassword, .persistentRef = reference, .returnData = true};
        KeychainResult read;
        auto status = backend->copyMatching(query, &read);
        return std::make_pair(status, read.data);
    };
    EXPECT_EQ(byReference(*a.persistentRef), std::make_pair(errSecSuccess, std::optional(bytes("one"))));
    EXPECT_EQ(byReference(*b.persistentRef), std::make_pair(errSecSuccess, std::optional(bytes("two"))));

    // The reference keeps resolving to the item after its data changes and returns the new data.
    ASSERT_EQ(backend->update(identityOf(first), {.data = bytes("one again")}), errSecSuccess);
    EXPECT_EQ(byReference(*a.persistentRef).second, bytes("one again"));

    ASSERT_EQ(backend->deleteItems(identityOf(first)), errSecSuccess);
    EXPECT_EQ(byReference(*a.persistentRef).first, errSecItemNotFound);
    // These 22 bytes are not even the length of a real reference, which is 16. That is still a
    // missing item and not a malformed request.
    EXPECT_EQ(byReference(bytes("random reference bytes")).first, errSecItemNotFound);
    // An empty reference is present all the same, so it must match nothing. Treated as absent, it
    // would let the query match bob's remaining item.
    EXPECT_EQ(byReference({}).first, errSecItemNotFound);
}

TEST_P(KeychainBackendContract, MalformedRequestsAreRefused) {
    auto item = genericItem("alice", "one");
    // An item gets its reference when it is added, so a request may not bring its own. This one
    // has the proper 16 bytes, so its presence and not its length is what gets refused.
    item.persistentRef = bytes("0123456789abcdef");
    EXPECT_EQ(backend->add(item, nullptr), errSecParam);
}

// Without this the parameterized tests above would have no backend to run on. A kind returned by
// testedBackendKinds is put through the whole contract.
INSTANTIATE_TEST_SUITE_P(Backends, KeychainBackendContract, ::testing::ValuesIn(testedBackendKinds()),
                         backendParamName);

}  // namespace
}  // namespace zelk::platform::testing
