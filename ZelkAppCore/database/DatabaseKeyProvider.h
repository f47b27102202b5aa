#pragma once

#include <string>

#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkAppCore/database/DatabaseKey.h"
#include "ZelkKeychain/ZelkKeychain.h"

namespace zelk::core {

/// The store's key of this user: 32 random bytes as 64 lower-case hexadecimal
/// characters, kept as a password item of the application's keychain store and
/// made the first time it is asked for. Stores made by earlier versions were
/// encrypted with a key derived from the machine and the user (`legacyKey`),
/// which the key replaces. The key is never logged.
class DatabaseKeyProvider {
public:
    /// The keychain item: a password filed under this user name and service name.
    static constexpr const char* userName = "databaseKey";
    static constexpr const char* service = "localDatabase";

    DatabaseKeyProvider(keychain::KeychainPasswordManaging::Ptr keychain, std::string legacyKey,
                        LoggerDescriber::Ptr logger = nullptr);

    /// The keychain's key, with the legacy key as the one to re-encrypt from; a new
    /// key is made and stored when the keychain holds none. When the keychain
    /// cannot be read or written, or holds no key of the right form: the legacy key,
    /// not authoritative, and an error is logged; no key is made then.
    DatabaseKey databaseKey() const;

    /// 32 random bytes as 64 lower-case hexadecimal characters.
    static std::string makeKey();
    /// Whether the text has the form of a key: 64 lower-case hexadecimal characters.
    static bool isWellFormed(const std::string& key);

private:
    DatabaseKey legacyOnly(const std::string& why) const;

    keychain::KeychainPasswordManaging::Ptr keychain_;
    std::string legacyKey_;
    LoggerDescriber::Ptr logger_;
};

}  // namespace zelk::core
