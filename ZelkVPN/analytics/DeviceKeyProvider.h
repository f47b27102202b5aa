#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::app {

class DeviceKeyProviding {
public:
    virtual ~DeviceKeyProviding() noexcept = default;
    /// The key that encrypted the local database of earlier versions (now replaced by a
    /// random key kept in the keychain): 64 lower-case hexadecimal digits, one per machine and user.
    virtual std::string databaseKey() const = 0;
    /// The analytics device identifier: 64 lower-case hexadecimal digits, one per machine.
    virtual std::string analyticsID() const = 0;
};

/// Derives the database key and the analytics identifier from the machine's
/// hardware fingerprint and salts of the application's own.
class DeviceKeyProvider final : public DeviceKeyProviding {
public:
    /// Answers the current user's identifier as a program prints it (none when it cannot).
    using UserIdentifier = std::function<std::optional<std::string>()>;

    /// The build's salts (settings ZELK_DATABASE_KEY_SALT and ZELK_ANALYTICS_ID_SALT).
    static const char* const defaultEncryptionSalt;
    static const char* const defaultAnalyticsIDSalt;

    /// `userIdentifier` none: the effective user id in decimal, as `id -u` prints it.
    explicit DeviceKeyProvider(std::string encryptionSalt = defaultEncryptionSalt,
                               std::string analyticsIDSalt = defaultAnalyticsIDSalt,
                               UserIdentifier userIdentifier = nullptr);

    const std::string encryptionSalt;
    const std::string analyticsIDSalt;

    /// SHA-256 of the fingerprint, the user's identifier (white space trimmed; empty
    /// when there is none) and the salt.
    std::string deviceKey(const std::string& salt) const;
    std::string databaseKey() const override { return deviceKey(encryptionSalt); }
    std::string analyticsID() const override;

private:
    UserIdentifier userIdentifier_;
};

/// `length` characters drawn uniformly from letters and digits.
std::string randomAlphanumericString(std::size_t length);

/// The text without the code points that `characterSet` holds.
std::string removingCharacters(std::string_view text, std::u32string_view characterSet);

/// The text without any " servers" (in any letter case).
std::string removingServersSuffix(std::string_view text);

}  // namespace zelk::app
