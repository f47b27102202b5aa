#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>

#include "platform/keychain/Keychain.h"

namespace zelk::platform {

/// Keychain items in one file encrypted with AES-256-GCM, for machines without a
/// Secret Service. The 32-byte key lives in a file of its own, outside the store's
/// directory; it is made (mode 0600) when the first item is written and no store
/// exists yet. The store file has mode 0600 and is replaced atomically on every
/// change. A store that cannot be read, decrypted or parsed is never overwritten:
/// every operation then fails (errSecIO, errSecAuthFailed or errSecDecode) and the
/// file stays as it is.
///
/// The folders of the store and the key are the user's alone: made with mode 0700,
/// tightened to it when looser; a folder or file of the store that is a link or
/// belongs to another user is refused (errSecIO, reported on standard error).
/// Without a place for the files (empty settings) every operation fails with
/// errSecNotAvailable, reported once.
class FileKeychainBackend final : public KeychainBackend {
public:
    struct Settings {
        std::filesystem::path storeFile;
        std::filesystem::path keyFile;
    };

    /// Environment settings that move the store file and the key file.
    static constexpr const char* kStoreFileSetting = "ZELK_KEYCHAIN_FILE";
    static constexpr const char* kKeyFileSetting = "ZELK_KEYCHAIN_KEY_FILE";

    /// The settings' values, else `$XDG_DATA_HOME/zelkvpn/keychain/items.zkc` and
    /// `$XDG_CONFIG_HOME/zelkvpn/keychain.key` (each with its usual fallback under the
    /// user's home); a path stays empty when neither a setting nor the home gives one.
    static Settings defaultSettings();

    explicit FileKeychainBackend(Settings settings);
    static Ptr make(Settings settings = defaultSettings());

    const Settings& settings() const { return settings_; }

    std::string_view name() const override { return "file"; }
    OSStatus add(const KeychainQuery& item, KeychainResult* result) override;
    OSStatus copyMatching(const KeychainQuery& query, KeychainResult* result) override;
    OSStatus update(const KeychainQuery& query, const KeychainAttributes& changes) override;
    OSStatus deleteItems(const KeychainQuery& query) override;

private:
    template <class Change>
    OSStatus modify(Change&& change);

    Settings settings_;
    std::mutex mutex_;
};

}  // namespace zelk::platform
