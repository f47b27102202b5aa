// libcurl is loaded with the first transfer rather than with the program: with it
// come a score of libraries (TLS, HTTP/2, SSH, LDAP, Kerberos, IDN) that would
// otherwise be mapped and relocated before the application's first window. These
// are the library's entry points the engine calls; each forwards to the loaded one.

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>

#include "platform/bundle/LazyLibrary.h"

namespace {

constexpr char kLibrary[] = "libcurl.so.4";

}  // namespace

#define ZELK_CURL_ENTRY(name) ZELK_LAZY_ENTRY(kLibrary, name)

// The option setters and info getters take one argument after the option: a long,
// a pointer, a curl_off_t or a function pointer, each passed as one 64-bit word
// on this platform, so that word is passed on unchanged.
static_assert(sizeof(long) == sizeof(void*) && sizeof(curl_off_t) == sizeof(void*));

extern "C" {

CURLcode curl_global_init(long flags) {
    ZELK_CURL_ENTRY(curl_global_init);
    return real(flags);
}

CURL* curl_easy_init() {
    ZELK_CURL_ENTRY(curl_easy_init);
    return real();
}

void curl_easy_cleanup(CURL* handle) {
    ZELK_CURL_ENTRY(curl_easy_cleanup);
    real(handle);
}

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    ZELK_CURL_ENTRY(curl_easy_setopt);
    va_list arguments;
    va_start(arguments, option);
    void* const value = va_arg(arguments, void*);
    va_end(arguments);
    return real(handle, option, value);
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    ZELK_CURL_ENTRY(curl_easy_getinfo);
    va_list arguments;
    va_start(arguments, info);
    void* const value = va_arg(arguments, void*);
    va_end(arguments);
    return real(handle, info, value);
}

const char* curl_easy_strerror(CURLcode code) {
    ZELK_CURL_ENTRY(curl_easy_strerror);
    return real(code);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    ZELK_CURL_ENTRY(curl_slist_append);
    return real(list, text);
}

void curl_slist_free_all(curl_slist* list) {
    ZELK_CURL_ENTRY(curl_slist_free_all);
    real(list);
}

CURLM* curl_multi_init() {
    ZELK_CURL_ENTRY(curl_multi_init);
    return real();
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
    ZELK_CURL_ENTRY(curl_multi_cleanup);
    return real(multi);
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
    ZELK_CURL_ENTRY(curl_multi_add_handle);
    return real(multi, handle);
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
    ZELK_CURL_ENTRY(curl_multi_remove_handle);
    return real(multi, handle);
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
    ZELK_CURL_ENTRY(curl_multi_perform);
    return real(multi, running);
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd* extra, unsigned int count, int timeout, int* ready) {
    ZELK_CURL_ENTRY(curl_multi_poll);
    return real(multi, extra, count, timeout, ready);
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
    ZELK_CURL_ENTRY(curl_multi_wakeup);
    return real(multi);
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
    ZELK_CURL_ENTRY(curl_multi_info_read);
    return real(multi, left);
}

}  // extern "C"
