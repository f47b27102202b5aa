/*
 * Loads libsecret on the first call of secret() and keeps its entry points in one table for later
 * calls.
 */
#include "platform/keychain/detail/SecretLibrary.h"

#include "platform/bundle/LazyLibrary.h"

namespace zelk::platform::keychain_detail {

const SecretLibrary& secret() {
    static const SecretLibrary library = [] {
        void* const handle = lazy::open("libsecret-1.so.0");
        SecretLibrary entries{};
// One list names both the members and the symbols, so the two stay matched.
#define ZELK_SECRET_LOAD(name) entries.name = reinterpret_cast<decltype(&::name)>(lazy::symbol(handle, #name));
        ZELK_SECRET_ENTRY_POINTS(ZELK_SECRET_LOAD)
#undef ZELK_SECRET_LOAD
        return entries;
    }();
    return library;
}

}  // namespace zelk::platform::keychain_detail
