#pragma once

#include <mutex>
#include <string_view>

#include "platform/keychain/Keychain.h"

namespace zelk::platform {

/// Keychain items in the user's Secret Service (org.freedesktop.secrets on the
/// session bus, through libsecret). Items are added to the default collection;
/// each item's class, attributes, access list and persistent identifier are kept
/// as attributes of the schema "com.zelkvpn.Keychain", its data as the secret.
///
/// A locked collection is unlocked on demand (the service may ask the user),
/// except for queries that ask for no interaction: those fail with
/// errSecInteractionNotAllowed. An unreachable service answers errSecNotAvailable.
class SecretServiceKeychainBackend final : public KeychainBackend {
public:
    /// The name of the schema of every item.
    static constexpr const char* kSchemaName = "com.zelkvpn.Keychain";

    SecretServiceKeychainBackend() = default;
    static Ptr make();

    std::string_view name() const override { return "secret-service"; }
    OSStatus add(const KeychainQuery& item, KeychainResult* result) override;
    OSStatus copyMatching(const KeychainQuery& query, KeychainResult* result) override;
    OSStatus update(const KeychainQuery& query, const KeychainAttributes& changes) override;
    OSStatus deleteItems(const KeychainQuery& query) override;

private:
    // Serialises the check for an existing identity with the add or update that follows it.
    std::mutex mutex_;
};

}  // namespace zelk::platform
