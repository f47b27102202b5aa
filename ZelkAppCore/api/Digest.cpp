/*
 * Computes digests and random text with OpenSSL. The digest functions and the byte formatters
 * share toHex, while random text draws each character through uniformIndex, which takes its 64-bit
 * words from randomWord.
 */
#include "ZelkAppCore/api/Digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace zelk::core {

namespace {

// The product of two 64-bit numbers needs up to 128 bits, and uniformIndex uses both halves of it.
__extension__ typedef unsigned __int128 UInt128;

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::string toHex(const unsigned char* bytes, std::size_t count) {
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        // The high four bits come first, so the byte 0xF3 becomes "f3" and 0x0A keeps its leading
        // zero as "0a".
        text += kHexDigits[bytes[i] >> 4];
        text += kHexDigits[bytes[i] & 0x0F];
    }
    return text;
}

std::uint64_t randomWord() {
    std::uint64_t word = 0;
    // RAND_bytes returns 1 on success; throwing otherwise keeps the initial zero from being used
    // as a random word.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&word), sizeof word) != 1) {
        throw std::runtime_error("the cryptographic random source failed");
    }
    return word;
}

/// A uniform index below `bound`: the high half of bound × r, drawing again
/// while the low half falls in the biased range.
std::size_t uniformIndex(std::uint64_t bound) {
    // For the 62 characters of the alphabet this is 16, so a product whose low half is below 16 is
    // drawn again. Without that, some characters would come up slightly more often than others.
    const std::uint64_t threshold = (0 - bound) % bound;  // 2^64 mod bound
    for (;;) {
        const UInt128 product = static_cast<UInt128>(bound) * randomWord();
        const auto low = static_cast<std::uint64_t>(product);
        if (low >= threshold) return static_cast<std::size_t>(product >> 64);
    }
}

}  // namespace

std::string sha256(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    return toHex(digest, length);
}

std::string hmac(std::string_view text, std::string_view key) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    static const unsigned char empty = 0;
    // An empty string_view may hold a null pointer, and OpenSSL's HMAC setup gives a null key a
    // meaning of its own, so empty input points to a real byte with length 0.
    const void* keyBytes = key.empty() ? static_cast<const void*>(&empty) : key.data();
    const auto* textBytes = text.empty() ? &empty : reinterpret_cast<const unsigned char*>(text.data());
    HMAC(EVP_sha256(), keyBytes, static_cast<int>(key.size()), textBytes, text.size(), digest, &length);
    return toHex(digest, length);
}

std::string hex(std::string_view text) {
    return toHex(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

std::string randomAlphaNumeric(long length) {
    // This comes before the cast below, which would turn a negative length into a huge
    // reservation.
    if (length < 0) throw std::invalid_argument("randomAlphaNumeric: negative length");
    std::string text;
    text.reserve(static_cast<std::size_t>(length));
    for (long i = 0; i < length; ++i) text += kAlphabet[uniformIndex(kAlphabet.size())];
    return text;
}

std::vector<std::string> hexByte(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::string> texts;
    texts.reserve(bytes.size());
    for (auto byte : bytes) texts.push_back(toHex(&byte, 1));
    return texts;
}

}  // namespace zelk::core
