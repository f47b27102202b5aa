/*
 * Builds throwaway signing identities and detached CMS signatures with OpenSSL for tests, and
 * writes the files they need. A generated identity goes from fresh P-256 keys through a
 * self-signed root to a leaf signed by that root, then out to PEM files. The signing step reads
 * the key and certificate back from such files, so an identity must be on disk before it is used.
 * Failures caught by the shared check surface as std::runtime_error, and the owning pointers
 * release their OpenSSL objects on the way out.
 */
#include "helper/tests/TestPki.h"

#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace zelk::testing {

namespace fs = std::filesystem;

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

// The extension's text value is parsed against both certificates, so the subject's public key must
// be set before "hash" can be computed from it.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "extension");
    // X509_add_ext stores a copy, so the extension made here still has to be freed.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// A null issuer makes the certificate self-signed, and issuerKey must then be the key that belongs
// to `key`.
X509Ptr makeCertificate(const std::string& commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool authority,
                        long serial) {
    X509Ptr certificate(X509_new());
    check(certificate != nullptr, "certificate");
    // Versions count from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600L * 24 * 365);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    // For a self-signed certificate this copies the subject, so the common name must already be in
    // place.
    X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(certificate.get(), key);
    X509* issuerCertificate = issuer ? issuer : certificate.get();
    addExtension(certificate.get(), issuerCertificate, NID_basic_constraints,
                 authority ? "critical,CA:TRUE" : "critical,CA:FALSE");
    addExtension(certificate.get(), issuerCertificate, NID_subject_key_identifier, "hash");
    if (!authority) addExtension(certificate.get(), issuerCertificate, NID_ext_key_usage, "codeSigning");
    // Signing comes last because the signature covers every field and extension set above.
    check(X509_sign(certificate.get(), issuerKey, EVP_sha256()) > 0, "sign certificate");
    return certificate;
}

void writePem(const fs::path& path, X509* certificate) {
    BioPtr bio(BIO_new_file(path.c_str(), "wb"));
    check(bio && PEM_write_bio_X509(bio.get(), certificate) == 1, "write certificate");
}

void writeKey(const fs::path& path, EVP_PKEY* key) {
    BioPtr bio(BIO_new_file(path.c_str(), "wb"));
    // No cipher is given, so the key is stored unencrypted and can be read back without a
    // passphrase.
    check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
}

}  // namespace

platform::SigningIdentity buildIdentity() {
    platform::SigningIdentity identity{ZELK_SIGNING_KEY, ZELK_SIGNING_CERT, {}};
    std::stringstream chain(ZELK_SIGNING_CHAIN);
    // Empty items are skipped: "a.pem::b.pem" yields two paths, and an empty setting yields no
    // chain.
    for (std::string item; std::getline(chain, item, ':');)
        if (!item.empty()) identity.chain.emplace_back(item);
    return identity;
}

platform::SigningIdentity makeIdentity(const fs::path& dir, const std::string& name) {
    KeyPtr rootKey(EVP_EC_gen("P-256"));
    KeyPtr leafKey(EVP_EC_gen("P-256"));
    check(rootKey && leafKey, "key generation");
    auto root = makeCertificate(name + " Root", rootKey.get(), nullptr, rootKey.get(), true, 1);
    auto leaf = makeCertificate(name + " Code Signing", leafKey.get(), root.get(), rootKey.get(), false, 2);
    platform::SigningIdentity identity{dir / (name + ".key"), dir / (name + ".pem"), {dir / (name + "-root.pem")}};
    writeKey(identity.key, leafKey.get());
    writePem(identity.certificate, leaf.get());
    // Only the root's certificate is written; its private key is gone once this function returns.
    writePem(identity.chain.front(), root.get());
    return identity;
}

std::vector<std::uint8_t> signatureWithoutCertificates(std::span<const std::uint8_t> content,
                                                       const platform::SigningIdentity& identity) {
    BioPtr keyBio(BIO_new_file(identity.key.c_str(), "rb"));
    BioPtr certBio(BIO_new_file(identity.certificate.c_str(), "rb"));
    check(keyBio && certBio, "open identity");
    KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    X509Ptr certificate(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    check(key && certificate, "read identity");
    BioPtr data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    CMS_ContentInfo* cms =
        CMS_sign(certificate.get(), key.get(), nullptr, data.get(), CMS_DETACHED | CMS_BINARY | CMS_NOCERTS);
    check(cms != nullptr, "CMS_sign");
    // The first call only measures the encoding; the second writes it and advances `out`, hence a
    // pointer separate from the vector's.
    int length = i2d_CMS_ContentInfo(cms, nullptr);
    std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
    unsigned char* out = der.data();
    i2d_CMS_ContentInfo(cms, &out);
    CMS_ContentInfo_free(cms);
    return der;
}

void writeBytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
    testsupport::writeFile(path, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

fs::path copyExecutable(const fs::path& from, const fs::path& dir, const std::string& name) {
    auto to = dir / name;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    // Replaces the copied mode with 0700, whatever the source allowed.
    fs::permissions(to, fs::perms::owner_all, fs::perm_options::replace);
    return to;
}

}  // namespace zelk::testing
