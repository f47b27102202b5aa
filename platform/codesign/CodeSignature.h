#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Code signatures of executables.
//
// A signed file is its original bytes (the content), followed by a detached
// CMS SignedData structure in DER over exactly those bytes, followed by a
// trailer: the signature's length (4 bytes, big-endian), a format version
// byte, three zero bytes and `signatureMagic`. The loader ignores the bytes
// after an ELF image, so a signed executable runs unchanged. The SignedData
// carries the signer's certificate and the chain given at signing time.

namespace zelk::platform {

/// One certificate in DER. Two certificates are the same when their data is.
using Certificate = std::vector<std::uint8_t>;

/// Results of the code-signing layer. The values are this layer's own.
enum class CodeSignStatus : std::int32_t {
    success = 0,
    noSuchCode = -70001,          ///< the file or process does not exist
    accessDenied = -70002,        ///< the file or process may not be read
    readFailed = -70003,          ///< the file could not be read
    notSigned = -70004,           ///< the file carries no signature at all
    signatureMalformed = -70005,  ///< the appended signature cannot be decoded
    signatureInvalid = -70006,    ///< the content or the signature has been modified
    signingFailed = -70007,       ///< a signature could not be made
    badSigningIdentity = -70008,  ///< the key or a certificate for signing could not be used
};

/// The text for a status of this layer, or none for an unknown status.
std::optional<std::string> codeSignStatusMessage(std::int32_t status);

/// Failure of the code-signing layer; `what()` is the status message and a detail.
class CodeSignError : public std::runtime_error {
public:
    explicit CodeSignError(CodeSignStatus status, const std::string& detail = {});
    CodeSignStatus status() const noexcept { return status_; }

private:
    CodeSignStatus status_;
};

namespace codesign {

inline constexpr std::string_view signatureMagic = "~ZelkVPN signature appended~\n";
inline constexpr std::uint8_t trailerVersion = 1;
inline constexpr std::size_t trailerSize = 8 + signatureMagic.size();

/// Where the signature of a signed file lies.
struct AppendedSignature {
    std::size_t contentLength = 0;
    std::vector<std::uint8_t> signature;  ///< DER CMS SignedData
};

/// Splits a file into content and signature. None when the file ends without
/// the trailer (unsigned); throws CodeSignError(signatureMalformed) when the
/// trailer is present but inconsistent.
std::optional<AppendedSignature> findAppendedSignature(std::span<const std::uint8_t> file);

/// content + signature + trailer.
std::vector<std::uint8_t> appendSignature(std::span<const std::uint8_t> content,
                                          std::span<const std::uint8_t> signature);

}  // namespace codesign

/// What signing needs; every entry is a path (a setting, never built in).
struct SigningIdentity {
    std::filesystem::path key;          ///< PEM private key, unencrypted
    std::filesystem::path certificate;  ///< PEM signer certificate
    std::vector<std::filesystem::path> chain;  ///< PEM files with further certificates (issuers, leaf first)
};

/// Makes a detached CMS signature (DER) over `content`. Throws CodeSignError.
std::vector<std::uint8_t> makeSignature(std::span<const std::uint8_t> content, const SigningIdentity& identity);

/// Signs the file in place, replacing a signature it already carries. The file
/// is replaced atomically and keeps its permission bits. Throws CodeSignError.
void signFile(const std::filesystem::path& file, const SigningIdentity& identity);

/// The on-disk form of some code: a snapshot of an executable's bytes taken
/// through a descriptor, so that a process is judged by the file it runs even
/// when the path has been replaced since.
class StaticCode {
public:
    using Ptr = std::shared_ptr<const StaticCode>;

    /// The executable at `path`. Throws CodeSignError (noSuchCode, accessDenied, readFailed).
    static Ptr createWithPath(const std::filesystem::path& path);
    /// The executable of the calling process.
    static Ptr copySelf();
    /// The executable that process `pid` runs.
    static Ptr copyGuest(pid_t pid);

    /// What the code was opened as, for messages.
    const std::string& description() const { return description_; }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

    /// Verifies the appended signature over the content. Throws CodeSignError
    /// (notSigned, signatureMalformed, signatureInvalid).
    void checkValidity() const;
    /// The certificates of the signature: the signer's certificate, then its
    /// issuers in order, then any further certificates the signature carries.
    /// Verifies first, as `checkValidity()`.
    std::vector<Certificate> signingCertificates() const;

    StaticCode(std::string description, std::vector<std::uint8_t> bytes)
        : description_(std::move(description)), bytes_(std::move(bytes)) {}

private:
    std::string description_;
    std::vector<std::uint8_t> bytes_;
};

}  // namespace zelk::platform
