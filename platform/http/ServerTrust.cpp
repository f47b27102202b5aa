/*
 * Wraps OpenSSL to read the certificates a server presented, to verify them, and to pick a policy
 * per host. In a verification callback, verifyPresentedChain() copies the chain out as DER bytes
 * and turns a yes or no into OpenSSL's answer. ServerTrust keeps such bytes, and evaluate() parses
 * them again and verifies them with a store and context of its own, so it needs no live
 * connection. The anchor setters must be called before evaluate(), which reads them on each call.
 */
#include "platform/http/ServerTrust.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace zelk::platform {

namespace {

struct X509Deleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// Returns null unless the bytes hold exactly one certificate. d2i_X509 moves p past what it read,
// so a 1000-byte certificate followed by 4 more bytes leaves p short of the end and is refused.
X509Ptr parseDER(const Bytes& der) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert != nullptr && p != der.data() + der.size()) {
        X509_free(cert);
        return nullptr;
    }
    return X509Ptr(cert);
}

bool isIPAddress(const std::string& host) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

Bytes detail::certificateDER(X509* cert) {
    unsigned char* out = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, so it must be released with
    // OPENSSL_free once copied.
    const int length = i2d_X509(cert, &out);
    if (length <= 0) return {};
    Bytes bytes(out, out + length);
    OPENSSL_free(out);
    return bytes;
}

std::vector<Bytes> detail::presentedChain(X509_STORE_CTX* context) {
    std::vector<Bytes> chain;
    X509* leaf = X509_STORE_CTX_get0_cert(context);
    if (leaf) chain.push_back(certificateDER(leaf));
    // The get0 calls lend their objects: neither the stack nor its certificates may be freed here.
    if (STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(context)) {
        for (int i = 0; i < sk_X509_num(presented); ++i) {
            X509* cert = sk_X509_value(presented, i);
            // The untrusted stack may begin with the leaf itself. Skipping it there keeps the leaf
            // once: a leaf and one intermediate give two entries, not three.
            if (leaf && i == 0 && X509_cmp(cert, leaf) == 0) continue;
            chain.push_back(certificateDER(cert));
        }
    }
    return chain;
}

int detail::verifyPresentedChain(X509_STORE_CTX* context, const std::function<bool(std::vector<Bytes> chain)>& decide) {
    bool accepted = false;
    try {
        accepted = decide(presentedChain(context));
    } catch (...) {
        accepted = false;
    }
    if (!accepted) {
        X509_STORE_CTX_set_error(context, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    return 1;
}

ServerTrust::ServerTrust(std::vector<Bytes> chain, std::string host, std::optional<std::filesystem::path> caFile)
    : chain_(std::move(chain)), host_(std::move(host)), caFile_(std::move(caFile)) {}

ServerTrust::~ServerTrust() = default;

ServerTrust::Evaluation ServerTrust::evaluate() const {
    // Starts out untrusted, so each early return below is a refusal.
    Evaluation result;
    if (chain_.empty()) {
        result.errorCode = X509_V_ERR_UNSPECIFIED;
        result.errorText = "no certificate";
        return result;
    }
    X509Ptr leaf = parseDER(chain_.front());
    if (!leaf) {
        result.errorCode = X509_V_ERR_UNSPECIFIED;
        result.errorText = "the leaf certificate does not parse";
        return result;
    }
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
        sk_X509_new_null(), [](STACK_OF(X509) * stack) { sk_X509_pop_free(stack, X509_free); });
    // Declared last and so destroyed first: the context borrows the store, the leaf and the
    // untrusted stack, which must outlive it.
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
    if (!store || !untrusted || !context) {
        result.errorText = "out of memory";
        return result;
    }
    if (!anchorsOnly_) {
        if (caFile_) {
            X509_STORE_load_file(store.get(), caFile_->c_str());
        } else {
            X509_STORE_set_default_paths(store.get());
        }
    }
    for (const auto& anchor : anchors_) {
        // The store takes its own reference, so the local pointer still frees its one.
        if (auto cert = parseDER(anchor)) X509_STORE_add_cert(store.get(), cert.get());
    }
    for (std::size_t i = 1; i < chain_.size(); ++i) {
        // The stack takes over the released pointer and frees it through sk_X509_pop_free.
        // Intermediates only help to build a path; being in this stack does not make them anchors.
        if (auto cert = parseDER(chain_[i])) sk_X509_push(untrusted.get(), cert.release());
    }
    ERR_clear_error();
    if (X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), untrusted.get()) != 1) {
        result.errorText = "cannot set up the verification";
        return result;
    }
    // Purpose and name go into the context's own parameters, so they must follow the init call,
    // which sets those up, and precede X509_verify_cert.
    X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
    if (!host_.empty()) {
        // An address is matched against the certificate's IP entries, a name against its DNS
        // names, so the two need different calls. An empty host skips the check.
        if (isIPAddress(host_)) {
            X509_VERIFY_PARAM_set1_ip_asc(param, host_.c_str());
        } else {
            X509_VERIFY_PARAM_set1_host(param, host_.c_str(), host_.size());
        }
    }
    const int verified = X509_verify_cert(context.get());
    result.errorCode = X509_STORE_CTX_get_error(context.get());
    result.errorText = X509_verify_cert_error_string(result.errorCode);
    if (verified == 1) {
        result.trusted = true;
        if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get())) {
            for (int i = 0; i < sk_X509_num(chain); ++i)
                result.verifiedChain.push_back(detail::certificateDER(sk_X509_value(chain, i)));
        }
    }
    // OpenSSL's error queue belongs to the thread; entries left here could be taken for failures
    // of a later call on it.
    ERR_clear_error();
    return result;
}

ServerTrustPolicy ServerTrustPolicy::performDefaultEvaluation(bool validateHost) {
    return ServerTrustPolicy(Kind::performDefaultEvaluation, validateHost, nullptr);
}

ServerTrustPolicy ServerTrustPolicy::disableEvaluation() {
    return ServerTrustPolicy(Kind::disableEvaluation, false, nullptr);
}

// A custom policy reports validatesHost() as true, unlike disableEvaluation().
ServerTrustPolicy ServerTrustPolicy::customEvaluation(CustomEvaluation evaluation) {
    return ServerTrustPolicy(Kind::customEvaluation, true, std::move(evaluation));
}

std::optional<ServerTrustPolicy> ServerTrustPolicyManager::serverTrustPolicy(const std::string& host) const {
    if (auto it = policies_.find(host); it != policies_.end()) return it->second;
    return std::nullopt;
}

}  // namespace zelk::platform
