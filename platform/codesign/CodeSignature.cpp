/*
 * Signs files by appending a detached CMS signature and a fixed-size trailer to their content, and
 * verifies such files through an open descriptor. Signing strips an earlier signature, signs the
 * bare content and writes content, signature and trailer back as one file. Verification goes the
 * other way: it reads the trailer at the end, locates the signature from it, and streams the
 * content before it through OpenSSL. The result is the signer's certificate chain in a
 * reproducible order, which callers compare with a chain of their own, since no certificate is
 * judged here. Outcomes that depend only on the file's bytes are kept in a mutex-guarded cache
 * keyed by the file's identity. Failures travel as CodeSignError with a status.
 */
#include "platform/codesign/CodeSignature.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/files/AtomicFile.h"

namespace zelk::platform {

namespace {

// Executables are far smaller; this only keeps a damaged or hostile file from
// making the helper allocate without bound.
constexpr std::size_t maxCodeSize = std::size_t{1} << 30;

// These deleters tie OpenSSL objects to unique_ptr, so that the many throws during parsing and
// signing still release them.
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CmsFree {
    void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
// For stacks that hold their own references, such as the one from CMS_get1_certs: frees the
// certificates along with the stack.
struct X509StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
// For the stack from CMS_get0_signers, whose certificates still belong to the CMS object: frees
// the stack alone, as freeing the elements too would release them twice.
struct X509StackShallowFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};

using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;
using X509StackShallowPtr = std::unique_ptr<STACK_OF(X509), X509StackShallowFree>;

// Keys and certificates are read without a passphrase; never prompt on a terminal.
int noPassphrase(char*, int, int, void*) { return 0; }

// Takes the queued errors of this thread, oldest first, and joins them with "; ". Taking them also
// empties the queue, so that a later failure does not report stale entries.
std::string openSslError() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text;
}

// ESRCH and ENOENT share a status because a process that has ended can show up as either when its
// /proc entry is opened.
CodeSignStatus statusForErrno(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
        case ESRCH: return CodeSignStatus::noSuchCode;
        case EACCES:
        case EPERM: return CodeSignStatus::accessDenied;
        default: return CodeSignStatus::readFailed;
    }
}

std::vector<std::uint8_t> readDescriptor(int fd, const std::string& description) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw CodeSignError(CodeSignStatus::readFailed, description);
    if (!S_ISREG(info.st_mode)) throw CodeSignError(CodeSignStatus::readFailed, description + " is not a regular file");
    // The reported size is only a first check and a hint for the reservation. The loop below
    // counts the bytes it really gets, because the file can grow between fstat and the last read.
    if (static_cast<std::uint64_t>(info.st_size) > maxCodeSize)
        throw CodeSignError(CodeSignStatus::readFailed, description + " is too large");
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    std::uint8_t buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw CodeSignError(CodeSignStatus::readFailed, description);
        if (n == 0) break;
        if (bytes.size() + static_cast<std::size_t>(n) > maxCodeSize)
            throw CodeSignError(CodeSignStatus::readFailed, description + " is too large");
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

std::vector<std::uint8_t> readFile(const std::filesystem::path& path, const std::string& description) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw CodeSignError(statusForErrno(errno), description);
    try {
        auto bytes = readDescriptor(fd, description);
        ::close(fd);
        return bytes;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

// The first i2d_X509 call only measures. The second writes and moves the pointer it is given past
// the end, which is why it gets the separate variable out.
Certificate derOf(X509* certificate) {
    int length = i2d_X509(certificate, nullptr);
    if (length <= 0) throw CodeSignError(CodeSignStatus::signatureMalformed, "certificate cannot be encoded");
    Certificate der(static_cast<std::size_t>(length));
    unsigned char* out = der.data();
    i2d_X509(certificate, &out);
    return der;
}

BioPtr openForReading(const std::filesystem::path& path) {
    BioPtr bio(BIO_new_file(path.c_str(), "rb"));
    if (!bio) throw CodeSignError(CodeSignStatus::badSigningIdentity, "cannot open " + path.string());
    return bio;
}

KeyPtr loadKey(const std::filesystem::path& path) {
    auto bio = openForReading(path);
    KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
    if (!key) throw CodeSignError(CodeSignStatus::badSigningIdentity, "no usable private key in " + path.string());
    return key;
}

std::vector<X509Ptr> loadCertificates(const std::filesystem::path& path) {
    auto bio = openForReading(path);
    std::vector<X509Ptr> certificates;
    // Each read continues where the last one stopped, so a file with several PEM blocks gives its
    // certificates in file order. makeSignature relies on this when it takes the first as the
    // signer.
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr))
        certificates.emplace_back(certificate);
    ERR_clear_error();  // the read that found no further certificate
    if (certificates.empty())
        throw CodeSignError(CodeSignStatus::badSigningIdentity, "no certificate in " + path.string());
    return certificates;
}

// The signer first, then each issuer found among the carried certificates,
// then whatever is left in a fixed (byte) order.
std::vector<Certificate> orderedCertificates(X509* signer, STACK_OF(X509) * carried) {
    // Borrowed pointers: the carried stack keeps ownership and must outlive this function, while
    // the result holds independent DER copies.
    std::vector<X509*> remaining;
    remaining.reserve(static_cast<std::size_t>(std::max(sk_X509_num(carried), 0)));
    for (int i = 0; i < sk_X509_num(carried); ++i) remaining.push_back(sk_X509_value(carried, i));
    // Compares by content, not by pointer, because the signer may be a different X509 object from
    // its copy in the carried stack.
    auto take = [&](X509* certificate) {
        auto it = std::find_if(remaining.begin(), remaining.end(),
                               [&](X509* other) { return X509_cmp(other, certificate) == 0; });
        if (it != remaining.end()) remaining.erase(it);
    };

    std::vector<Certificate> ordered{derOf(signer)};
    take(signer);
    X509* current = signer;
    // Climbs until a self-issued certificate or a missing issuer. Each step removes the issuer it
    // used, so certificates that issued each other cannot make it loop forever. For example, a
    // carried {root, extra, signer, intermediate} becomes signer, intermediate, root, extra.
    while (!remaining.empty() && X509_check_issued(current, current) != X509_V_OK) {
        auto issuer = std::find_if(remaining.begin(), remaining.end(),
                                   [&](X509* candidate) { return X509_check_issued(candidate, current) == X509_V_OK; });
        if (issuer == remaining.end()) break;
        current = *issuer;
        remaining.erase(issuer);
        ordered.push_back(derOf(current));
    }
    std::vector<Certificate> rest;
    rest.reserve(remaining.size());
    for (X509* certificate : remaining) rest.push_back(derOf(certificate));
    // Sorting the leftovers by their bytes makes the result independent of the order in which the
    // CMS carries them; sameSigningCertificates compares position by position.
    std::sort(rest.begin(), rest.end());
    ordered.insert(ordered.end(), rest.begin(), rest.end());
    return ordered;
}

// The signature's place at the end of a file of `fileSize` bytes, from its
// trailer: the content's length and the signature's. Throws signatureMalformed.
std::pair<std::size_t, std::size_t> parseTrailer(std::span<const std::uint8_t> trailer, std::uint64_t fileSize) {
    // The trailer starts with the signature length, most significant byte first: 00 00 01 02 means
    // 1 * 256 + 2 = 258 bytes. Then come one version byte, three zero bytes and the magic.
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length = (length << 8) | trailer[static_cast<std::size_t>(i)];
    if (trailer[4] != codesign::trailerVersion || trailer[5] != 0 || trailer[6] != 0 || trailer[7] != 0)
        throw CodeSignError(CodeSignStatus::signatureMalformed, "unknown trailer");
    // fileSize must be at least trailerSize or the subtraction would wrap; both callers check that
    // first. A length equal to the limit is allowed and means empty content.
    if (length == 0 || length > fileSize - codesign::trailerSize)
        throw CodeSignError(CodeSignStatus::signatureMalformed, "signature length out of range");
    return {static_cast<std::size_t>(fileSize - codesign::trailerSize - length), length};
}

bool hasTrailerMagic(std::span<const std::uint8_t> trailer) {
    // The magic fills the trailer from byte 8 to its end. The four-iterator form of equal also
    // compares lengths, so a magic of another size does not match.
    auto magic = trailer.subspan(8);
    return std::equal(magic.begin(), magic.end(), codesign::signatureMagic.begin(), codesign::signatureMagic.end());
}

// Reads exactly `out.size()` bytes at `offset`; false at a short read or an error.
bool readAt(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < out.size()) {
        // pread leaves the descriptor's own offset alone, which matters because a descriptor
        // duplicated by createWithDescriptor shares that offset with the caller's.
        const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A source BIO over the first bytes of a descriptor, read in the pieces its
// reader asks for; it fails once the deadline has passed.
struct ContentSource {
    // The two flags record why a read failed. OpenSSL only passes on a general failure, so
    // verifySignature looks here to tell a timeout or a read error from a bad signature.
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t end = 0;
    CodeDeadline deadline = noCodeDeadline;
    bool timedOut = false;
    bool readFailed = false;
};

int contentRead(BIO* bio, char* out, int length) {
    auto* source = static_cast<ContentSource*>(BIO_get_data(bio));
    // Checked before each piece, so a long file is abandoned between reads; a single read that is
    // already under way is not interrupted.
    if (std::chrono::steady_clock::now() > source->deadline) {
        source->timedOut = true;
        return -1;
    }
    // Zero tells the reader that the content has ended. Stopping at end keeps the signature and
    // the trailer out of the digest.
    if (source->offset >= source->end || length <= 0) return 0;
    const auto wanted = static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(length), source->end - source->offset));
    ssize_t n;
    do {
        n = ::pread(source->fd, out, wanted, static_cast<off_t>(source->offset));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {  // an error, or a file that has shrunk
        source->readFailed = true;
        return -1;
    }
    source->offset += static_cast<std::uint64_t>(n);
    return static_cast<int>(n);
}

// The digest loop may ask for end of content or a flush; other commands answer 0, for unsupported.
long contentControl(BIO* bio, int command, long, void*) {
    switch (command) {
        case BIO_CTRL_EOF: {
            auto* source = static_cast<ContentSource*>(BIO_get_data(bio));
            return source->offset >= source->end ? 1 : 0;
        }
        case BIO_CTRL_FLUSH: return 1;
        default: return 0;
    }
}

const BIO_METHOD* contentMethod() {
    // Built once, on first use, and kept for the life of the process, since BIOs refer to their
    // method table. A failed allocation is kept as null too, and verifySignature then reports it.
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "code content");
        if (m) {
            BIO_meth_set_read(m, contentRead);
            BIO_meth_set_ctrl(m, contentControl);
        }
        return m;
    }();
    return method;
}

// Verifies the signature appended to the file open as `fd`, `size` bytes long,
// reading the content piece by piece; answers its certificates.
std::vector<Certificate> verifySignature(int fd, std::uint64_t size, const std::string& description,
                                         CodeDeadline deadline) {
    // Cheap checks come first: size, then trailer, then magic. An ordinary unsigned file thus ends
    // as notSigned after one small read at its end.
    if (size > maxCodeSize) throw CodeSignError(CodeSignStatus::readFailed, description + " is too large");
    if (size < codesign::trailerSize) throw CodeSignError(CodeSignStatus::notSigned, description);
    std::uint8_t trailer[codesign::trailerSize];
    if (!readAt(fd, trailer, size - codesign::trailerSize))
        throw CodeSignError(CodeSignStatus::readFailed, description);
    if (!hasTrailerMagic(trailer)) throw CodeSignError(CodeSignStatus::notSigned, description);
    const auto [contentLength, signatureLength] = parseTrailer(trailer, size);
    // Limits the allocation below, because the length comes from the file itself.
    if (signatureLength > codesign::maxSignatureSize)
        throw CodeSignError(CodeSignStatus::signatureMalformed, description + ": signature too large");
    std::vector<std::uint8_t> signature(signatureLength);
    if (!readAt(fd, signature, contentLength)) throw CodeSignError(CodeSignStatus::readFailed, description);

    const unsigned char* in = signature.data();
    const auto length = static_cast<long>(signature.size());
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &in, length));
    // d2i moves in past what it parsed. Requiring it to land exactly on the end rejects extra
    // bytes between the CMS structure and the trailer.
    if (!cms || in != signature.data() + length) {
        ERR_clear_error();
        throw CodeSignError(CodeSignStatus::signatureMalformed, description);
    }
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed)
        throw CodeSignError(CodeSignStatus::signatureMalformed, description + ": not signed data");
    STACK_OF(CMS_SignerInfo)* signerInfos = CMS_get0_SignerInfos(cms.get());
    // The answer is one signer's chain, so with several signers it would be unclear whose
    // certificates the caller compares.
    if (!signerInfos || sk_CMS_SignerInfo_num(signerInfos) != 1)
        throw CodeSignError(CodeSignStatus::signatureMalformed, description + ": expected exactly one signer");

    // Declared before the BIO, so that it is destroyed after it; the BIO only holds a pointer to
    // it.
    ContentSource source{.fd = fd, .offset = 0, .end = contentLength, .deadline = deadline};
    const BIO_METHOD* method = contentMethod();
    BioPtr content(method ? BIO_new(method) : nullptr);
    if (!content) throw CodeSignError(CodeSignStatus::readFailed, description + ": out of memory");
    BIO_set_data(content.get(), &source);
    // OpenSSL refuses to read from a BIO that is not marked as initialised.
    BIO_set_init(content.get(), 1);
    // The certificates are not judged here: callers compare the whole chain
    // with a chain they trust.
    if (CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
        // Fetched before the cause is sorted out, so that the error queue is emptied whichever
        // status is thrown.
        const std::string detail = openSslError();
        if (source.timedOut) throw CodeSignError(CodeSignStatus::timedOut, description);
        if (source.readFailed) throw CodeSignError(CodeSignStatus::readFailed, description);
        throw CodeSignError(CodeSignStatus::signatureInvalid, description + ": " + detail);
    }
    // Success counts only if the whole content was read; otherwise some bytes in front of the
    // signature would not have been covered by the digest.
    if (source.offset != contentLength) throw CodeSignError(CodeSignStatus::readFailed, description);

    X509StackShallowPtr signers(CMS_get0_signers(cms.get()));
    X509StackPtr carried(CMS_get1_certs(cms.get()));
    if (!signers || sk_X509_num(signers.get()) != 1 || !carried)
        throw CodeSignError(CodeSignStatus::signatureInvalid, description + ": signer certificate missing");
    return orderedCertificates(sk_X509_value(signers.get(), 0), carried.get());
}

// Size, modification time and change time together let a later comparison notice a rewrite in
// place, and device and inode a replaced file.
FileIdentity identityOf(const struct stat& info) {
    return FileIdentity{.device = info.st_dev,
                        .inode = info.st_ino,
                        .size = info.st_size,
                        .modificationSeconds = info.st_mtim.tv_sec,
                        .modificationNanoseconds = info.st_mtim.tv_nsec,
                        .changeSeconds = info.st_ctim.tv_sec,
                        .changeNanoseconds = info.st_ctim.tv_nsec,
                        .owner = info.st_uid,
                        .mode = info.st_mode};
}

// Whether a verification of this file may be remembered: only root and this
// process's user can change it, and its filesystem is local, so that the
// owner and the change time it reports are the kernel's own.
bool isCacheable(int fd, const FileIdentity& identity) {
    // Another owner could change the file or its mode at will. Of the modes, 0755 passes, while
    // 0775 is refused for its group write bit.
    if (identity.owner != 0 && identity.owner != ::geteuid()) return false;
    if ((identity.mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    struct statfs filesystem {};
    if (::fstatfs(fd, &filesystem) != 0) return false;
    switch (static_cast<unsigned long>(filesystem.f_type)) {
        case EXT4_SUPER_MAGIC:  // also ext2 and ext3
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case OVERLAYFS_SUPER_MAGIC:
        case SQUASHFS_MAGIC: return true;
        default: return false;
    }
}

// Opens code for reading; never blocks on a special file.
int openCode(const std::filesystem::path& path, const std::string& description) {
    // O_NONBLOCK keeps the open from waiting for a writer on a FIFO, and O_NOCTTY keeps a terminal
    // from becoming the controlling one. The StaticCode constructor then refuses whatever is not a
    // regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) throw CodeSignError(statusForErrno(errno), description);
    return fd;
}

void putBigEndian32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    // Shifts 24, 16, 8 and 0 put the highest byte first, so 258 becomes 00 00 01 02, the order
    // parseTrailer reads.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

// Takes a plain number, so a value outside the enumeration is possible and gives none;
// CodeSignError then says "Unknown status".
std::optional<std::string> codeSignStatusMessage(std::int32_t status) {
    switch (static_cast<CodeSignStatus>(status)) {
        case CodeSignStatus::success: return "No error.";
        case CodeSignStatus::noSuchCode: return "The code object does not exist.";
        case CodeSignStatus::accessDenied: return "Access to the code object was denied.";
        case CodeSignStatus::readFailed: return "The code object could not be read.";
        case CodeSignStatus::notSigned: return "The code object is not signed at all.";
        case CodeSignStatus::signatureMalformed: return "The signature of the code object is malformed.";
        case CodeSignStatus::signatureInvalid: return "Invalid signature (code or signature have been modified).";
        case CodeSignStatus::signingFailed: return "The code object could not be signed.";
        case CodeSignStatus::badSigningIdentity: return "The signing key or certificate cannot be used.";
        case CodeSignStatus::timedOut: return "The code object could not be checked in time.";
    }
    return std::nullopt;
}

// The detail follows in brackets, as in "The code object is not signed at all. (/usr/bin/tool)".
CodeSignError::CodeSignError(CodeSignStatus status, const std::string& detail)
    : std::runtime_error(codeSignStatusMessage(static_cast<std::int32_t>(status)).value_or("Unknown status") +
                         (detail.empty() ? std::string{} : " (" + detail + ")")),
      status_(status) {}

namespace codesign {

// None means that there is no trailer at all. Once the magic is found, a bad version or length
// throws signatureMalformed instead, so a damaged signature is not taken for plain content.
std::optional<AppendedSignature> findAppendedSignature(std::span<const std::uint8_t> file) {
    if (file.size() < trailerSize) return std::nullopt;
    auto trailer = file.subspan(file.size() - trailerSize);
    if (!hasTrailerMagic(trailer)) return std::nullopt;
    const auto [contentLength, signatureLength] = parseTrailer(trailer, file.size());
    AppendedSignature found;
    found.contentLength = contentLength;
    auto signature = file.subspan(contentLength, signatureLength);
    found.signature.assign(signature.begin(), signature.end());
    return found;
}

std::vector<std::uint8_t> appendSignature(std::span<const std::uint8_t> content,
                                          std::span<const std::uint8_t> signature) {
    // The trailer stores the length in 32 bits, and parseTrailer refuses a length of zero, so
    // neither case could be read back.
    if (signature.empty() || signature.size() > UINT32_MAX)
        throw CodeSignError(CodeSignStatus::signingFailed, "signature size");
    std::vector<std::uint8_t> out;
    out.reserve(content.size() + signature.size() + trailerSize);
    out.insert(out.end(), content.begin(), content.end());
    out.insert(out.end(), signature.begin(), signature.end());
    // With 100 bytes of content and a signature of 258, the file is 358 + trailerSize bytes long;
    // taking trailerSize and 258 off again gives the content length of 100.
    putBigEndian32(out, static_cast<std::uint32_t>(signature.size()));
    out.insert(out.end(), {trailerVersion, 0, 0, 0});
    out.insert(out.end(), signatureMagic.begin(), signatureMagic.end());
    return out;
}

}  // namespace codesign

std::vector<std::uint8_t> makeSignature(std::span<const std::uint8_t> content, const SigningIdentity& identity) {
    auto key = loadKey(identity.key);
    auto signerCertificates = loadCertificates(identity.certificate);
    X509* signer = signerCertificates.front().get();
    // A mismatched pair is caught here and reported as a bad identity, before any signing is
    // attempted.
    if (X509_check_private_key(signer, key.get()) != 1) {
        ERR_clear_error();
        throw CodeSignError(CodeSignStatus::badSigningIdentity, "the key does not belong to the certificate");
    }

    X509StackPtr chain(sk_X509_new_null());
    if (!chain) throw CodeSignError(CodeSignStatus::signingFailed, "out of memory");
    for (const auto& path : identity.chain) {
        for (auto& certificate : loadCertificates(path)) {
            // Ownership is released only after a successful push, so a failed push still leaves
            // the certificate to its unique_ptr.
            if (!sk_X509_push(chain.get(), certificate.get()))
                throw CodeSignError(CodeSignStatus::signingFailed, "out of memory");
            static_cast<void>(certificate.release());  // now owned by the chain
        }
    }

    // BIO_new_mem_buf takes its length as an int, so a larger content would not survive the cast
    // below. The BIO reads from content without copying it.
    if (content.size() > static_cast<std::size_t>(INT_MAX))
        throw CodeSignError(CodeSignStatus::signingFailed, "content too large");
    BioPtr data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    // CMS_DETACHED leaves the content out of the structure, and CMS_BINARY signs the bytes without
    // translating line ends; verification passes CMS_BINARY as well. The chain is embedded so that
    // orderedCertificates can later find the issuers.
    CmsPtr cms(CMS_sign(signer, key.get(), chain.get(), data.get(), CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP));
    if (!cms) throw CodeSignError(CodeSignStatus::signingFailed, openSslError());

    int length = i2d_CMS_ContentInfo(cms.get(), nullptr);
    if (length <= 0) throw CodeSignError(CodeSignStatus::signingFailed, openSslError());
    std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
    unsigned char* out = der.data();
    i2d_CMS_ContentInfo(cms.get(), &out);
    return der;
}

void signFile(const std::filesystem::path& file, const SigningIdentity& identity) {
    auto bytes = readFile(file, file.string());
    std::span<const std::uint8_t> content(bytes);
    // Signing again replaces the earlier signature instead of covering it with a second one. The
    // span only views bytes, which must stay alive until the new file image is built.
    if (auto earlier = codesign::findAppendedSignature(content)) content = content.first(earlier->contentLength);
    auto signedBytes = codesign::appendSignature(content, makeSignature(content, identity));

    struct stat info {};
    // Carries the permission bits over to the written file, the execute bits among them; the mask
    // drops the file type.
    if (::stat(file.c_str(), &info) != 0) throw CodeSignError(CodeSignStatus::readFailed, file.string());
    std::error_code error;
    if (!writeFileAtomically(file, signedBytes, info.st_mode & 07777, &error)) {
        throw CodeSignError(CodeSignStatus::signingFailed, error.message());
    }
}

SignatureCache& SignatureCache::shared() {
    static SignatureCache cache;
    return cache;
}

std::size_t SignatureCache::verifications() const {
    std::lock_guard lock(mutex_);
    return verifications_;
}

// Moves a hit to the front, so the list runs from most to least recently used. splice relinks the
// node without copying it, and the caller gets a copy that stays valid after the lock is released.
std::optional<SignatureCache::Outcome> SignatureCache::find(const FileIdentity& identity) {
    std::lock_guard lock(mutex_);
    auto it =
        std::find_if(entries_.begin(), entries_.end(), [&](const auto& entry) { return entry.first == identity; });
    if (it == entries_.end()) return std::nullopt;
    entries_.splice(entries_.begin(), entries_, it);
    return entries_.front().second;
}

void SignatureCache::store(const FileIdentity& identity, Outcome outcome) {
    std::lock_guard lock(mutex_);
    // Two threads may verify the same file at once and both store it; removing the old entry first
    // keeps one entry per identity.
    std::erase_if(entries_, [&](const auto& entry) { return entry.first == identity; });
    // Entries beyond the capacity drop off the back. With a capacity of 2, storing A and B,
    // finding A and then storing C drops B.
    entries_.emplace_front(identity, std::move(outcome));
    while (entries_.size() > capacity_) entries_.pop_back();
}

void SignatureCache::countVerification() {
    std::lock_guard lock(mutex_);
    ++verifications_;
}

// Takes ownership of fd. When a constructor throws, the destructor does not run, so the failing
// paths close the descriptor themselves.
StaticCode::StaticCode(Tag, std::string description, int fd) : description_(std::move(description)), fd_(fd) {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
        ::close(fd_);
        throw CodeSignError(CodeSignStatus::readFailed, description_);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd_);
        throw CodeSignError(CodeSignStatus::readFailed, description_ + " is not a regular file");
    }
    // Taken once, at construction: it is the cache key, gives the size to verify, and is what the
    // file is compared with after reading.
    identity_ = identityOf(info);
    cacheable_ = isCacheable(fd_, identity_);
}

StaticCode::~StaticCode() { ::close(fd_); }

StaticCode::Ptr StaticCode::createWithPath(const std::filesystem::path& path) {
    auto description = path.string();
    const int fd = openCode(path, description);
    return std::make_shared<const StaticCode>(Tag{}, description, fd);
}

StaticCode::Ptr StaticCode::createWithDescriptor(int fd, std::string description) {
    // The caller keeps its own descriptor and may close it at any time; the duplicate is closed by
    // the destructor.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) throw CodeSignError(CodeSignStatus::readFailed, description);
    return std::make_shared<const StaticCode>(Tag{}, std::move(description), copy);
}

StaticCode::Ptr StaticCode::copySelf() {
    // The kernel resolves this link to the image that is running, even if the path it was started
    // from now names another file.
    const int fd = openCode("/proc/self/exe", "own executable");
    return std::make_shared<const StaticCode>(Tag{}, "own executable", fd);
}

StaticCode::Ptr StaticCode::copyGuest(pid_t pid) {
    auto description = "executable of process " + std::to_string(pid);
    // Zero and negative numbers name no single process, so they are refused before a /proc path is
    // built from them.
    if (pid <= 0) throw CodeSignError(CodeSignStatus::noSuchCode, description);
    const int fd = openCode("/proc/" + std::to_string(pid) + "/exe", description);
    return std::make_shared<const StaticCode>(Tag{}, description, fd);
}

// The certificates are dropped; a bad signature or a failed check reaches the caller as the
// exception.
void StaticCode::checkValidity(CodeDeadline deadline, SignatureCache& cache) const {
    signingCertificates(deadline, cache);
}

std::vector<Certificate> StaticCode::signingCertificates(CodeDeadline deadline, SignatureCache& cache) const {
    if (cacheable_) {
        if (auto known = cache.find(identity_)) {
            // The cache keeps only the status, so the message is built with this object's
            // description; the same file may have been verified earlier under another name.
            if (known->failure) throw CodeSignError(*known->failure, description_);
            return std::move(known->certificates);
        }
    }
    // Counted before the attempt, so failed and timed-out verifications count too, while cache
    // hits do not.
    cache.countVerification();
    SignatureCache::Outcome outcome;
    try {
        outcome.certificates = verifySignature(fd_, static_cast<std::uint64_t>(identity_.size), description_, deadline);
    } catch (const CodeSignError& error) {
        const auto status = error.status();
        // These three verdicts follow from the file's content and can be remembered. Others, such
        // as timedOut or readFailed, may differ at the next attempt, so they go straight to the
        // caller and are not stored.
        if (status != CodeSignStatus::notSigned && status != CodeSignStatus::signatureMalformed &&
            status != CodeSignStatus::signatureInvalid) {
            throw;
        }
        outcome.failure = status;
    }
    // Remembered only when the file did not change while it was read.
    struct stat after {};
    if (cacheable_ && ::fstat(fd_, &after) == 0 && identityOf(after) == identity_) cache.store(identity_, outcome);
    // Thrown again from the outcome, so the first caller gets the same status and message as a
    // later one served from the cache.
    if (outcome.failure) throw CodeSignError(*outcome.failure, description_);
    return std::move(outcome.certificates);
}

bool sameSigningCertificates(const std::vector<Certificate>& own, const std::vector<Certificate>& other) {
    // An empty own chain matches nothing, so two sides without certificates do not count as equal.
    // Otherwise the chains must agree in length, order and every byte.
    return !own.empty() && own == other;
}

}  // namespace zelk::platform
