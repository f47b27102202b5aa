#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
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
    timedOut = -70009,            ///< the check did not finish before its deadline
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

/// The largest appended signature that is read; real ones are a few kilobytes.
inline constexpr std::size_t maxSignatureSize = std::size_t{1} << 20;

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
    std::filesystem::path key;                 ///< PEM private key, unencrypted
    std::filesystem::path certificate;         ///< PEM signer certificate
    std::vector<std::filesystem::path> chain;  ///< PEM files with further certificates (issuers, leaf first)
};

/// Makes a detached CMS signature (DER) over `content`. Throws CodeSignError.
std::vector<std::uint8_t> makeSignature(std::span<const std::uint8_t> content, const SigningIdentity& identity);

/// Signs the file in place, replacing a signature it already carries. The file
/// is replaced atomically and keeps its permission bits. Throws CodeSignError.
void signFile(const std::filesystem::path& file, const SigningIdentity& identity);

/// When a check must have finished.
using CodeDeadline = std::chrono::steady_clock::time_point;
inline constexpr CodeDeadline noCodeDeadline = CodeDeadline::max();

/// One version of a file, as fstat describes it: a change of content, owner
/// or mode changes the change time, a replacement the inode.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modificationSeconds = 0, modificationNanoseconds = 0;
    std::int64_t changeSeconds = 0, changeNanoseconds = 0;
    uid_t owner = 0;
    mode_t mode = 0;
    bool operator==(const FileIdentity&) const = default;
};

/// Remembers the outcome of verifications by file identity, the most
/// recently used `capacity` of them, so that an unchanged file is hashed once.
/// Only files that nobody but root and this process's user can change, on
/// filesystems that report that truthfully, are remembered; read failures and
/// missed deadlines are never. Thread-safe.
class SignatureCache {
public:
    static constexpr std::size_t defaultCapacity = 48;
    explicit SignatureCache(std::size_t capacity = defaultCapacity) : capacity_(capacity) {}
    /// The cache that checks use unless they are given another.
    static SignatureCache& shared();

    /// How many verifications ran through this cache (the others were answered from it).
    std::size_t verifications() const;

private:
    friend class StaticCode;
    struct Outcome {
        std::vector<Certificate> certificates;  ///< when verified
        std::optional<CodeSignStatus> failure;  ///< when refused
    };
    std::optional<Outcome> find(const FileIdentity& identity);
    void store(const FileIdentity& identity, Outcome outcome);
    void countVerification();

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::list<std::pair<FileIdentity, Outcome>> entries_;  // most recently used first
    std::size_t verifications_ = 0;
};

/// The on-disk form of some code: an open descriptor on an executable, so
/// that a process is judged by the file it runs even when the path has been
/// replaced since. Verification streams the content through the digest in
/// fixed-size pieces: memory does not grow with the file.
class StaticCode {
public:
    using Ptr = std::shared_ptr<const StaticCode>;

    /// The executable at `path`. Throws CodeSignError (noSuchCode, accessDenied, readFailed).
    static Ptr createWithPath(const std::filesystem::path& path);
    /// The regular file open as `fd` (the descriptor is copied), named
    /// `description` in messages. Throws CodeSignError (readFailed).
    static Ptr createWithDescriptor(int fd, std::string description);
    /// The executable of the calling process.
    static Ptr copySelf();
    /// The executable that process `pid` runs.
    static Ptr copyGuest(pid_t pid);

    ~StaticCode();
    StaticCode(const StaticCode&) = delete;
    StaticCode& operator=(const StaticCode&) = delete;

    /// What the code was opened as, for messages.
    const std::string& description() const { return description_; }
    /// The file's identity when it was opened.
    const FileIdentity& identity() const { return identity_; }

    /// Verifies the appended signature over the content. Throws CodeSignError
    /// (notSigned, signatureMalformed, signatureInvalid, readFailed, and
    /// timedOut once `deadline` has passed).
    void checkValidity(CodeDeadline deadline = noCodeDeadline, SignatureCache& cache = SignatureCache::shared()) const;
    /// The certificates of the signature: the signer's certificate, then its
    /// issuers in order, then any further certificates the signature carries.
    /// Verifies first, as `checkValidity()`.
    std::vector<Certificate> signingCertificates(CodeDeadline deadline = noCodeDeadline,
                                                 SignatureCache& cache = SignatureCache::shared()) const;

    struct Tag {};
    StaticCode(Tag, std::string description, int fd);

private:
    std::string description_;
    int fd_;
    FileIdentity identity_;
    bool cacheable_ = false;
};

/// Whether `other` is signed like `own`: the same certificates in the same
/// order, and not none (two empty lists prove nothing). The one rule by which
/// code counts as signed with exactly one's own certificates.
bool sameSigningCertificates(const std::vector<Certificate>& own, const std::vector<Certificate>& other);

}  // namespace zelk::platform
