// libssl is loaded with the first TLS context, that of the first transfer (once the
// window has drawn its first frame) or of the first notification channel, rather than
// with the program: mapped and relocated at the start, with all its entry points bound
// at once, it delayed the window for nothing. These are the library's entry points the
// transfer engine and the notification client call; each forwards to the loaded one.

#include <openssl/ssl.h>

#include "platform/bundle/LazyLibrary.h"

namespace {

constexpr char kLibrary[] = "libssl.so.3";

}  // namespace

#define ZELK_SSL_ENTRY(name) ZELK_LAZY_ENTRY(kLibrary, name)

extern "C" {

const SSL_METHOD* TLS_client_method() {
    ZELK_SSL_ENTRY(TLS_client_method);
    return real();
}

SSL_CTX* SSL_CTX_new(const SSL_METHOD* method) {
    ZELK_SSL_ENTRY(SSL_CTX_new);
    return real(method);
}

void SSL_CTX_free(SSL_CTX* context) {
    ZELK_SSL_ENTRY(SSL_CTX_free);
    real(context);
}

long SSL_CTX_ctrl(SSL_CTX* context, int command, long number, void* pointer) {
    ZELK_SSL_ENTRY(SSL_CTX_ctrl);
    return real(context, command, number, pointer);
}

void SSL_CTX_set_verify(SSL_CTX* context, int mode, SSL_verify_cb callback) {
    ZELK_SSL_ENTRY(SSL_CTX_set_verify);
    real(context, mode, callback);
}

void SSL_CTX_set_cert_verify_callback(SSL_CTX* context, int (*callback)(X509_STORE_CTX*, void*), void* argument) {
    ZELK_SSL_ENTRY(SSL_CTX_set_cert_verify_callback);
    real(context, callback, argument);
}

}  // extern "C"
