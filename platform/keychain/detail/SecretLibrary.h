#pragma once

#include <gio/gio.h>
#include <libsecret/secret.h>

namespace zelk::platform::keychain_detail {

// The entry points of libsecret, and of the GIO and GObject libraries that come with it,
// that the keychain calls.
#define ZELK_SECRET_ENTRY_POINTS(X)           \
    X(g_object_ref)                           \
    X(g_object_unref)                         \
    X(g_io_error_quark)                       \
    X(g_dbus_error_quark)                     \
    X(g_dbus_connection_new_for_address_sync) \
    X(g_dbus_connection_call_sync)            \
    X(g_dbus_connection_close_sync)           \
    X(secret_error_get_quark)                 \
    X(secret_value_new)                       \
    X(secret_value_get)                       \
    X(secret_value_unref)                     \
    X(secret_service_get_sync)                \
    X(secret_service_unlock_sync)             \
    X(secret_service_search_sync)             \
    X(secret_collection_for_alias_sync)       \
    X(secret_collection_get_locked)           \
    X(secret_item_create_sync)                \
    X(secret_item_delete_sync)                \
    X(secret_item_get_attributes)             \
    X(secret_item_get_locked)                 \
    X(secret_item_get_secret)                 \
    X(secret_item_set_attributes_sync)        \
    X(secret_item_set_label_sync)             \
    X(secret_item_set_secret_sync)

/// Those entry points, from libsecret loaded when the Secret Service is first looked for
/// rather than with the program: a session on the file store never maps it and the seven
/// libraries it brings.
struct SecretLibrary {
#define ZELK_SECRET_MEMBER(name) decltype(&::name) name;
    ZELK_SECRET_ENTRY_POINTS(ZELK_SECRET_MEMBER)
#undef ZELK_SECRET_MEMBER
};

/// The loaded library; the program ends, as when it could not be linked, if it is missing.
const SecretLibrary& secret();

}  // namespace zelk::platform::keychain_detail
