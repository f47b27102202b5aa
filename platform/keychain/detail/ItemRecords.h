#pragma once

// The item model that both backends share (not part of the layer's interface).

#include <cstddef>
#include <vector>

#include "platform/keychain/Keychain.h"

namespace zelk::platform::keychain_detail {

/// Length of a persistent reference: a random identifier given to each item when it is added.
inline constexpr std::size_t kPersistentIdSize = 16;

/// One stored item.
struct StoredItem {
    ItemClass itemClass = ItemClass::genericPassword;
    PersistentReference persistentId;
    KeychainAttributes attributes;  // data included
    bool operator==(const StoredItem&) const = default;
};

/// A fresh random identifier of kPersistentIdSize bytes.
PersistentReference newPersistentId();

/// errSecParam when the query cannot describe a new item.
OSStatus checkNewItem(const KeychainQuery& item);

/// Whether the item matches every present attribute and the persistent reference of the query.
bool matches(const KeychainQuery& query, const StoredItem& item);

/// Whether the two items have the same identity (class, account, access group,
/// and service or server), so that they cannot both exist.
bool sameIdentity(const StoredItem& a, const StoredItem& b);

/// Writes the present attributes of `changes` into `target`.
void applyChanges(KeychainAttributes& target, const KeychainAttributes& changes);

/// What a read of `item` hands back for `query`.
KeychainResult resultFor(const KeychainQuery& query, const StoredItem& item);

/// The operations of the layer on a list of items held in memory.
OSStatus addItem(std::vector<StoredItem>& items, const KeychainQuery& item, KeychainResult* result);
OSStatus copyMatchingItem(const std::vector<StoredItem>& items, const KeychainQuery& query, KeychainResult* result);
OSStatus updateItems(std::vector<StoredItem>& items, const KeychainQuery& query, const KeychainAttributes& changes);
OSStatus deleteItems(std::vector<StoredItem>& items, const KeychainQuery& query);

}  // namespace zelk::platform::keychain_detail
