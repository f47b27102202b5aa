/*
 * Holds the rules for keychain records and applies them to a plain vector of items. Matching,
 * identity and the merging of changes are free functions without state, so a backend can use them
 * on items it fetched elsewhere. The list operations build on them: each checks its input or the
 * outcome first and alters the vector only when it is going to succeed. Matching and identity
 * treat absent texts differently, and code that mixes them up will miss duplicates.
 */
#include "platform/keychain/detail/ItemRecords.h"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

namespace zelk::platform::keychain_detail {

namespace {

// An absent wanted value accepts anything. A present one needs an equal value in the item, so a
// wanted "" does not match an item that lacks the attribute.
template <class T>
bool attributeMatches(const std::optional<T>& wanted, const std::optional<T>& actual) {
    return !wanted || (actual && *actual == *wanted);
}

// For identity, an absent text counts as an empty one.
std::string identityText(const std::optional<std::string>& value) { return value.value_or(std::string()); }

}  // namespace

PersistentReference newPersistentId() {
    PersistentReference id(kPersistentIdSize);
    // RAND_bytes returns 1 only on success. Throwing keeps an identifier of unfilled bytes from
    // ever being handed out.
    if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
        throw std::runtime_error("no random bytes for a keychain item identifier");
    }
    return id;
}

OSStatus checkNewItem(const KeychainQuery& item) {
    // The identifier of a new item is always generated, so the caller may not bring one.
    if (item.persistentRef) return errSecParam;
    if (item.itemClass != ItemClass::genericPassword && item.itemClass != ItemClass::internetPassword) {
        return errSecParam;
    }
    return errSecSuccess;
}

// All conditions must hold together. The access list and the data are not compared, so a query
// that sets them is not narrowed by them.
bool matches(const KeychainQuery& query, const StoredItem& item) {
    const auto& want = query.attributes;
    const auto& have = item.attributes;
    return query.itemClass == item.itemClass && (!query.persistentRef || *query.persistentRef == item.persistentId) &&
           attributeMatches(want.label, have.label) && attributeMatches(want.service, have.service) &&
           attributeMatches(want.account, have.account) && attributeMatches(want.accessGroup, have.accessGroup) &&
           attributeMatches(want.generic, have.generic) && attributeMatches(want.server, have.server) &&
           attributeMatches(want.accessible, have.accessible);
}

// Two items are the same when class, account and access group agree, and also the service for
// generic passwords or the server for internet passwords. Label, generic text, accessibility and
// data do not count: two generic items that differ only in label are duplicates.
bool sameIdentity(const StoredItem& a, const StoredItem& b) {
    if (a.itemClass != b.itemClass) return false;
    const auto& x = a.attributes;
    const auto& y = b.attributes;
    if (identityText(x.account) != identityText(y.account)) return false;
    if (identityText(x.accessGroup) != identityText(y.accessGroup)) return false;
    return a.itemClass == ItemClass::genericPassword ? identityText(x.service) == identityText(y.service)
                                                     : identityText(x.server) == identityText(y.server);
}

// An absent field means no change, so an update can set a text to "" but cannot make it absent.
void applyChanges(KeychainAttributes& target, const KeychainAttributes& changes) {
    if (changes.label) target.label = changes.label;
    if (changes.service) target.service = changes.service;
    if (changes.account) target.account = changes.account;
    if (changes.accessGroup) target.accessGroup = changes.accessGroup;
    if (changes.generic) target.generic = changes.generic;
    if (changes.server) target.server = changes.server;
    if (changes.accessible) target.accessible = changes.accessible;
    if (changes.access) target.access = changes.access;
    if (changes.data) target.data = changes.data;
}

KeychainResult resultFor(const KeychainQuery& query, const StoredItem& item) {
    KeychainResult result;
    if (query.returnData) result.data = item.attributes.data;
    if (query.returnAttributes) {
        result.attributes = item.attributes;
        // The attributes carry a copy of the whole record, so the data is taken out; it is
        // returned only through result.data, when the query asks for it.
        result.attributes->data.reset();
    }
    if (query.returnPersistentRef) result.persistentRef = item.persistentId;
    return result;
}

OSStatus addItem(std::vector<StoredItem>& items, const KeychainQuery& item, KeychainResult* result) {
    if (auto status = checkNewItem(item); status != errSecSuccess) return status;
    StoredItem added{.itemClass = item.itemClass, .persistentId = newPersistentId(), .attributes = item.attributes};
    for (const auto& existing : items) {
        if (sameIdentity(existing, added)) return errSecDuplicateItem;
    }
    // The identifier is copied here because added is moved from just below.
    if (result) {
        *result = {};
        if (item.returnPersistentRef) result->persistentRef = added.persistentId;
    }
    items.push_back(std::move(added));
    return errSecSuccess;
}

OSStatus copyMatchingItem(const std::vector<StoredItem>& items, const KeychainQuery& query, KeychainResult* result) {
    // The first match in list order wins.
    auto found = std::find_if(items.begin(), items.end(), [&](const StoredItem& item) { return matches(query, item); });
    if (found == items.end()) return errSecItemNotFound;
    if (result) *result = resultFor(query, *found);
    return errSecSuccess;
}

OSStatus updateItems(std::vector<StoredItem>& items, const KeychainQuery& query, const KeychainAttributes& changes) {
    // Works on a copy, so an update that matches nothing or creates a duplicate leaves the
    // caller's list untouched.
    std::vector<StoredItem> updated = items;
    bool any = false;
    for (auto& item : updated) {
        if (!matches(query, item)) continue;
        applyChanges(item.attributes, changes);
        any = true;
    }
    if (!any) return errSecItemNotFound;
    // All pairs are checked after all changes, since two changed items can collide with each other
    // as well as with an unchanged one.
    for (std::size_t i = 0; i < updated.size(); ++i) {
        for (std::size_t j = i + 1; j < updated.size(); ++j) {
            if (sameIdentity(updated[i], updated[j])) return errSecDuplicateItem;
        }
    }
    items = std::move(updated);
    return errSecSuccess;
}

OSStatus deleteItems(std::vector<StoredItem>& items, const KeychainQuery& query) {
    // erase_if returns how many items it removed; zero means that nothing matched.
    auto removed = std::erase_if(items, [&](const StoredItem& item) { return matches(query, item); });
    return removed == 0 ? errSecItemNotFound : errSecSuccess;
}

}  // namespace zelk::platform::keychain_detail
