// A program that links the keychain store and nothing of libsecret, as the application
// does: where the session's Secret Service runs, it stores, reads and deletes one item
// there and says "stored and read".

#include <cstdio>

#include "platform/keychain/Keychain.h"

int main() {
    using namespace zelk::platform;
    if (detectKeychainBackendKind() != KeychainBackendKind::secretService) return 2;
    const auto backend = makeKeychainBackend(KeychainBackendKind::secretService);
    KeychainQuery item{.itemClass = ItemClass::genericPassword};
    item.attributes.account = "round-trip";
    item.attributes.data = KeychainBytes{'o', 'n', 'e'};
    if (backend->add(item, nullptr) != errSecSuccess) return 3;
    KeychainQuery query{.itemClass = ItemClass::genericPassword, .returnData = true};
    query.attributes.account = "round-trip";
    KeychainResult read;
    const bool same = backend->copyMatching(query, &read) == errSecSuccess && read.data == item.attributes.data;
    if (backend->deleteItems(query) != errSecSuccess || !same) return 4;
    std::puts("stored and read");
    return 0;
}
