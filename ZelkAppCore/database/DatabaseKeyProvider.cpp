/*
 * Decides which key the store is opened with. A well-formed key in the keychain wins; if the
 * keychain says it has none, a new one is made, stored and read back before use. Failures on the
 * way go through legacyOnly(), which logs the reason and returns the legacy key as not
 * authoritative, so start-up will not delete a store it cannot open.
 */
#include "ZelkAppCore/database/DatabaseKeyProvider.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>

#include "ZelkAppCore/database/DatabaseDefaultLogger.h"

namespace zelk::core {

using keychain::KeychainType;
using keychain::ZelkKeychain;

DatabaseKeyProvider::DatabaseKeyProvider(keychain::KeychainPasswordManaging::Ptr keychain, std::string legacyKey,
                                         LoggerDescriber::Ptr logger)
    : keychain_(std::move(keychain)),
      legacyKey_(std::move(legacyKey)),
      logger_(logger ? std::move(logger) : databaseDefaultLogger()) {}

std::string DatabaseKeyProvider::makeKey() {
    std::array<std::uint8_t, 32> bytes{};
    // The empty string is the failure signal; databaseKey() tests for it before storing anything.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
    static constexpr char digits[] = "0123456789abcdef";
    std::string key;
    key.reserve(2 * bytes.size());
    for (const auto byte : bytes) {
        // High half first: the byte 0xa7 becomes 'a', then '7'.
        key += digits[byte >> 4];
        key += digits[byte & 15];
    }
    // Wipes the raw key bytes from the stack; a plain memset before return could be optimised
    // away.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return key;
}

bool DatabaseKeyProvider::isWellFormed(const std::string& key) {
    if (key.size() != 64) return false;
    for (const char c : key) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

DatabaseKey DatabaseKeyProvider::legacyOnly(const std::string& why) const {
    logger_->error("Database key: " + why + "; the store keeps its earlier key for this run");
    // There is no previous key here: the legacy key is the one in use, so nothing is to be
    // re-encrypted.
    return {.text = legacyKey_, .previous = std::nullopt, .authoritative = false};
}

DatabaseKey DatabaseKeyProvider::databaseKey() const {
    try {
        const auto stored = keychain_->getPassword(KeychainType::password, userName, service);
        // A malformed item is left in place rather than overwritten, and the legacy key serves for
        // this run.
        if (!stored || !isWellFormed(*stored)) return legacyOnly("the keychain holds no key of the right form");
        return {.text = *stored, .previous = legacyKey_, .authoritative = true};
    } catch (const ZelkKeychain::KeychainErrorException& error) {
        // Only a keychain that answers "no such item" may be given a new key: any other
        // failure may hide the key the store is encrypted with.
        if (error.error() != ZelkKeychain::KeychainError::noPassword) {
            return legacyOnly(std::string("the keychain cannot be read: ") + error.what());
        }
    } catch (const std::exception& error) {
        return legacyOnly(std::string("the keychain cannot be read: ") + error.what());
    }

    // Reached only when the keychain answered noPassword; the other outcomes above have returned.
    const std::string key = makeKey();
    if (key.empty()) return legacyOnly("no random bytes for a new key");
    try {
        keychain_->setPassword(key, KeychainType::password, userName, service);
        // The store is re-encrypted with the key only once the keychain is known to keep it.
        if (keychain_->getPassword(KeychainType::password, userName, service) != key) {
            return legacyOnly("the keychain does not give back the new key");
        }
    } catch (const std::exception& error) {
        return legacyOnly(std::string("the new key cannot be stored in the keychain: ") + error.what());
    }
    logger_->info("Database key: made a new key and stored it in the keychain");
    return {.text = key, .previous = legacyKey_, .authoritative = true};
}

}  // namespace zelk::core
