#pragma once

// A library the program loads when it first calls into it rather than when it starts. Its
// wrapper file defines, under the library's own names, the entry points the program uses;
// each forwards to the loaded library's one:
//
//     constexpr char kLibrary[] = "libexample.so.1";
//     extern "C" int example_call(int value) {
//         ZELK_LAZY_ENTRY(kLibrary, example_call);
//         return real(value);
//     }

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace zelk::platform::lazy {

/// Ends the program as when it could not have been linked against the library.
[[noreturn]] inline void unusable(const char* what, const char* detail) {
    std::fprintf(stderr, "%s: %s\n", what, detail ? detail : "unknown error");
    std::abort();
}

/// The library of file name `soname`, loaded with all its symbols bound.
inline void* open(const char* soname) {
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) unusable("a library cannot be loaded", ::dlerror());
    return handle;
}

/// The library of file name `Soname`, loaded by the first caller.
template <const char* Soname>
void* library() {
    static void* const handle = open(Soname);
    return handle;
}

/// The address of `name` in the loaded library `handle`.
inline void* symbol(void* handle, const char* name) {
    void* address = ::dlsym(handle, name);
    if (!address) unusable("a library has no entry point", name);
    return address;
}

}  // namespace zelk::platform::lazy

/// `real`: the own `name` of the library of file name `soname` (a constant array), looked up
/// on the wrapper's first call.
#define ZELK_LAZY_ENTRY(soname, name)                              \
    static auto* const real = reinterpret_cast<decltype(::name)*>( \
        ::zelk::platform::lazy::symbol(::zelk::platform::lazy::library<soname>(), #name))
