/*
 * Hashes the machine's hardware fingerprint together with a salt into stable identifiers, and
 * holds a few text helpers that keep no state. The database key also mixes in the user's
 * identifier, so two users of one machine get different keys, while the analytics identifier
 * leaves the user out and is shared by them. The salts are fixed at construction, so with an
 * unchanged fingerprint and user each call gives the same result.
 */
#include "ZelkVPN/analytics/DeviceKeyProvider.h"

#include <QString>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <random>

#include "ZelkAppCore/api/Digest.h"
#include "ZelkVPN/base/SystemInformation.h"

#ifndef ZELK_DATABASE_KEY_SALT
#error "ZELK_DATABASE_KEY_SALT must be defined by the build"
#endif
#ifndef ZELK_ANALYTICS_ID_SALT
#error "ZELK_ANALYTICS_ID_SALT must be defined by the build"
#endif

namespace zelk::app {

const char* const DeviceKeyProvider::defaultEncryptionSalt = ZELK_DATABASE_KEY_SALT;
const char* const DeviceKeyProvider::defaultAnalyticsIDSalt = ZELK_ANALYTICS_ID_SALT;

namespace {

std::string trimmed(const std::string& text) {
    const auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
    auto begin = std::find_if_not(text.begin(), text.end(), isSpace);
    // The backward search stops at begin, so text of white space alone gives an empty range
    // instead of running past it.
    auto end = std::find_if_not(text.rbegin(), std::make_reverse_iterator(begin), isSpace).base();
    return std::string(begin, end);
}

}  // namespace

// An empty userIdentifier is replaced here, so deviceKey can call the stored function without
// testing it.
DeviceKeyProvider::DeviceKeyProvider(std::string encryption, std::string analytics, UserIdentifier userIdentifier)
    : encryptionSalt(std::move(encryption)),
      analyticsIDSalt(std::move(analytics)),
      userIdentifier_(userIdentifier ? std::move(userIdentifier) : [] {
          // What `id -u` prints, without starting it.
          return std::optional<std::string>(std::to_string(::geteuid()));
      }) {}

std::string DeviceKeyProvider::deviceKey(const std::string& salt) const {
    // Trimming makes "501\n", as a program prints it, and "501" give the same key.
    const std::string user = trimmed(userIdentifier_().value_or(""));
    return core::sha256(hardwareFingerprint() + user + salt);
}

std::string DeviceKeyProvider::analyticsID() const { return core::sha256(hardwareFingerprint() + analyticsIDSalt); }

std::string randomAlphanumericString(std::size_t length) {
    static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device device;
    // Both bounds are inclusive, hence size - 1: indexes run from 0 to 61.
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string text(length, ' ');
    for (auto& c : text) c = alphabet[pick(device)];
    return text;
}

std::string removingCharacters(std::string_view text, std::u32string_view characterSet) {
    // Comparing whole code points keeps a character of several UTF-8 bytes from being cut apart.
    const std::u32string codePoints =
        QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toStdU32String();
    std::u32string kept;
    for (char32_t c : codePoints) {
        if (characterSet.find(c) == std::u32string_view::npos) kept.push_back(c);
    }
    return QString::fromStdU32String(kept).toStdString();
}

std::string removingServersSuffix(std::string_view text) {
    QString result = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    result.remove(QStringLiteral(" servers"), Qt::CaseInsensitive);
    return result.toStdString();
}

}  // namespace zelk::app
