/*
 * Keeps keychain items in the desktop's Secret Service by translating each item to a flat table of
 * text attributes plus one secret, and back. Each public operation opens its own Session, searches
 * through it, decodes the hits to StoredItem records and lets the rules in keychain_detail decide
 * on matches and duplicates. Operations that write also hold the mutex from before the search
 * until the last write. Library failures are collected in an Error and turned into a status by
 * statusFor. Binary values travel as hex text, since attributes hold strings.
 */
#include "platform/keychain/SecretServiceKeychainBackend.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/keychain/detail/ItemRecords.h"
#include "platform/keychain/detail/SecretLibrary.h"

namespace zelk::platform {

using keychain_detail::secret;
using keychain_detail::StoredItem;

namespace {

// ---------------------------------------------------------------------------
// Owning handles of GLib values.

struct GObjectUnref {
    // Library calls go through the table that secret() returns. unique_ptr skips the deleter for a
    // null pointer, so no check is needed here.
    void operator()(gpointer object) const { secret().g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret().secret_value_unref(value); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// Owns the GError that a library call may hand back. Copying is disabled because two owners would
// free the same error twice.
class Error {
public:
    Error() = default;
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    ~Error() {
        if (error_) g_error_free(error_);
    }
    // GLib expects the error slot to be null when a call starts, so an error left from an earlier
    // call is freed first. This lets update() use one Error for several calls in a row.
    GError** out() {
        if (error_) {
            g_error_free(error_);
            error_ = nullptr;
        }
        return &error_;
    }
    const GError* get() const { return error_; }

private:
    GError* error_ = nullptr;
};

// The domain is compared before the code, because GLib error codes are unique only within their
// domain. A null error still becomes a failure status, so a call that failed without giving a
// reason is not taken for a success.
OSStatus statusFor(const GError* error) {
    if (!error) return errSecInternalComponent;
    if (error->domain == secret().secret_error_get_quark()) {
        switch (error->code) {
            case SECRET_ERROR_IS_LOCKED: return errSecInteractionNotAllowed;
            case SECRET_ERROR_NO_SUCH_OBJECT: return errSecItemNotFound;
            default: return errSecInternalComponent;
        }
    }
    // These codes mean that nobody answers on the bus, which callers see as a missing keychain and
    // not as a failed operation.
    if (error->domain == secret().g_dbus_error_quark() &&
        (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
         error->code == G_DBUS_ERROR_NO_SERVER || error->code == G_DBUS_ERROR_DISCONNECTED ||
         error->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND)) {
        return errSecNotAvailable;
    }
    // A closed connection or a socket that is not found also counts as an unreachable service;
    // other I/O errors fall through to the general status.
    if (error->domain == secret().g_io_error_quark() &&
        (error->code == G_IO_ERROR_CLOSED || error->code == G_IO_ERROR_NOT_FOUND)) {
        return errSecNotAvailable;
    }
    return errSecInternalComponent;
}

// ---------------------------------------------------------------------------
// The schema and the mapping of items to attributes.

constexpr const char* kClass = "class";
constexpr const char* kLabel = "label";
constexpr const char* kService = "service";
constexpr const char* kAccount = "account";
constexpr const char* kAccessGroup = "access-group";
constexpr const char* kGeneric = "generic";
constexpr const char* kServer = "server";
constexpr const char* kAccessible = "accessible";
constexpr const char* kAccessDescriptor = "access-descriptor";
constexpr const char* kTrustedApplications = "trusted-applications";
constexpr const char* kPersistentId = "persistent-id";
// Tells an item without data from one whose data is empty; both are stored with an empty secret.
constexpr const char* kNoData = "no-data";

// The schema is static because callers receive a pointer to it. The entry with a null name ends
// the attribute list, so a new attribute must go before it, and its key must be listed here before
// a table may use it.
const SecretSchema* schema() {
    static const SecretSchema value = {
        SecretServiceKeychainBackend::kSchemaName,
        SECRET_SCHEMA_NONE,
        {
            {kClass, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {kLabel, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {kService, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {kAccount, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {kAccessGroup, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {kGeneric, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {kServer, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {kAccessible, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {kAccessDescriptor, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {kTrustedApplications, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {kPersistentId, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {kNoData, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &value;
}

// Must stay the inverse of itemClassNamed, since decodeItem drops items whose class name is not
// recognised.
const char* className(ItemClass itemClass) {
    return itemClass == ItemClass::internetPassword ? "internet-password" : "generic-password";
}

std::optional<ItemClass> itemClassNamed(std::string_view name) {
    if (name == "generic-password") return ItemClass::genericPassword;
    if (name == "internet-password") return ItemClass::internetPassword;
    return std::nullopt;
}

const char* accessibilityName(Accessibility accessibility) {
    return accessibility == Accessibility::always ? "always" : "always-this-device-only";
}

// Gives none for an unknown name; decodeItem then leaves the accessibility unset and still keeps
// the item.
std::optional<Accessibility> accessibilityNamed(std::string_view name) {
    if (name == "always") return Accessibility::always;
    if (name == "always-this-device-only") return Accessibility::alwaysThisDeviceOnly;
    return std::nullopt;
}

// Writes two digits per byte, high half first: 0x3f becomes "3f". The digits must stay lower case,
// because unhex accepts no others and the service compares attribute texts exactly.
std::string hex(const KeychainBytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (auto byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0xf];
    }
    return text;
}

// Reads the form hex() writes: "3f" gives 3 * 16 + 15 = 63. Odd length or a foreign character
// gives none, while empty text gives empty bytes, so the caller has to check the size.
std::optional<KeychainBytes> unhex(std::string_view text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    if (text.size() % 2 != 0) return std::nullopt;
    KeychainBytes bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = digit(text[i]), low = digit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return bytes;
}

/// The paths one per line, with backslash and line feed escaped.
std::string encodePaths(const std::vector<TrustedApplication>& applications) {
    std::string text;
    for (std::size_t i = 0; i < applications.size(); ++i) {
        if (i > 0) text += '\n';
        for (char c : applications[i].path) {
            // The backslash is escaped too; otherwise a path that really contains a backslash
            // followed by n would be read back as a line feed.
            if (c == '\\') text += "\\\\";
            else if (c == '\n') text += "\\n";
            else text += c;
        }
    }
    return text;
}

std::vector<TrustedApplication> decodePaths(std::string_view text, bool present) {
    std::vector<TrustedApplication> applications;
    // Without this exit, empty text would reach the final push_back and yield one application with
    // an empty path in place of an empty list.
    if (!present || text.empty()) return applications;
    std::string path;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n') {
            applications.push_back({path});
            path.clear();
        } else if (c == '\\' && i + 1 < text.size()) {
            // The increment happens in the condition, so text[i] in the last operand is already
            // the escaped character. An escaped n becomes a line feed, and an escaped backslash
            // becomes a single backslash.
            path += text[++i] == 'n' ? '\n' : text[i];
        } else {
            // A lone backslash at the very end of the text has nothing to escape and is kept as it
            // is.
            path += c;
        }
    }
    // Line feeds stand between paths and not after the last one, so that path is still pending
    // when the loop ends.
    applications.push_back({path});
    return applications;
}

/// Attribute texts must be UTF-8 to cross the bus.
bool validText(const std::optional<std::string>& text) {
    // With an explicit length, g_utf8_validate also rejects zero bytes. That matters because
    // AttributeTable copies values as C strings and would cut a text at its first zero byte.
    return !text || g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr);
}

// Covers each caller-supplied text that can end up in an attribute table. Data is left out because
// it travels as the secret, with its own length, and may hold arbitrary bytes.
bool validAttributes(const KeychainAttributes& a) {
    if (!validText(a.label) || !validText(a.service) || !validText(a.account) || !validText(a.accessGroup) ||
        !validText(a.generic) || !validText(a.server)) {
        return false;
    }
    if (a.access) {
        if (!validText(a.access->descriptor)) return false;
        for (const auto& application : a.access->trustedApplications) {
            if (!validText(application.path)) return false;
        }
    }
    return true;
}

// Builds the string table that libsecret takes. Values are duplicated and freed by the table, but
// keys are neither copied nor freed, so they must outlive it; the k... constants do.
class AttributeTable {
public:
    AttributeTable() : table_(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free)) {}
    void set(const char* key, const char* value) {
        g_hash_table_replace(table_.get(), const_cast<char*>(key), g_strdup(value));
    }
    void set(const char* key, const std::string& value) { set(key, value.c_str()); }
    // An absent value adds no entry. In a search this means the attribute does not restrict the
    // result, whereas an empty string is entered and has to match.
    void set(const char* key, const std::optional<std::string>& value) {
        if (value) set(key, value->c_str());
    }
    GHashTable* get() const { return table_.get(); }

private:
    HashTablePtr table_;
};

/// The attributes that select what the query matches.
AttributeTable queryAttributes(const KeychainQuery& query) {
    // The access list and the data of a query take no part in the selection, just as
    // keychain_detail::matches ignores them.
    AttributeTable table;
    const auto& a = query.attributes;
    table.set(kClass, className(query.itemClass));
    table.set(kLabel, a.label);
    table.set(kService, a.service);
    table.set(kAccount, a.account);
    table.set(kAccessGroup, a.accessGroup);
    table.set(kGeneric, a.generic);
    table.set(kServer, a.server);
    if (a.accessible) table.set(kAccessible, accessibilityName(*a.accessible));
    // The same hex form that itemAttributes stores, so the service can find the item by exact
    // comparison.
    if (query.persistentRef) table.set(kPersistentId, hex(*query.persistentRef));
    return table;
}

/// Every attribute of a stored item.
AttributeTable itemAttributes(const StoredItem& item) {
    AttributeTable table;
    const auto& a = item.attributes;
    table.set(kClass, className(item.itemClass));
    // The identifier must be in every table written for an item, including the one for an update:
    // decodeItem ignores an item without it.
    table.set(kPersistentId, hex(item.persistentId));
    table.set(kLabel, a.label);
    table.set(kService, a.service);
    table.set(kAccount, a.account);
    table.set(kAccessGroup, a.accessGroup);
    table.set(kGeneric, a.generic);
    table.set(kServer, a.server);
    if (a.accessible) table.set(kAccessible, accessibilityName(*a.accessible));
    // The descriptor attribute marks that an access list exists; decodeItem does not rebuild the
    // list from the paths alone.
    if (a.access) {
        table.set(kAccessDescriptor, a.access->descriptor);
        table.set(kTrustedApplications, encodePaths(a.access->trustedApplications));
    }
    if (!a.data) table.set(kNoData, std::string("true"));  // the secret of such an item is empty
    return table;
}

// Copies the text out, so the result stays valid after the table is released.
std::optional<std::string> lookup(GHashTable* table, const char* key) {
    auto* value = static_cast<const char*>(g_hash_table_lookup(table, key));
    return value ? std::optional<std::string>(value) : std::nullopt;
}

/// The item as it is stored, or none for an item that is not one of ours. Without
/// `withData` an item that has data holds empty bytes in its place.
std::optional<StoredItem> decodeItem(SecretItem* secretItem, bool withData) {
    // The call hands over a reference to the table, which the handle releases on each return path.
    HashTablePtr table(secret().secret_item_get_attributes(secretItem));
    if (!table) return std::nullopt;
    // A missing class reads as an empty name, which is no known class. A missing identifier
    // decodes to zero bytes, and it is the size check below that deals with it.
    auto itemClass = itemClassNamed(lookup(table.get(), kClass).value_or(""));
    auto id = unhex(lookup(table.get(), kPersistentId).value_or(""));
    if (!itemClass || !id || id->size() != keychain_detail::kPersistentIdSize) return std::nullopt;

    StoredItem item{.itemClass = *itemClass, .persistentId = *id};
    auto& a = item.attributes;
    a.label = lookup(table.get(), kLabel);
    a.service = lookup(table.get(), kService);
    a.account = lookup(table.get(), kAccount);
    a.accessGroup = lookup(table.get(), kAccessGroup);
    a.generic = lookup(table.get(), kGeneric);
    a.server = lookup(table.get(), kServer);
    // Names that accessibilityNamed does not know leave the field unset.
    if (auto accessible = lookup(table.get(), kAccessible)) a.accessible = accessibilityNamed(*accessible);
    if (auto descriptor = lookup(table.get(), kAccessDescriptor)) {
        auto paths = lookup(table.get(), kTrustedApplications);
        a.access = AccessList{.descriptor = *descriptor,
                              .trustedApplications = decodePaths(paths.value_or(""), paths.has_value())};
    }
    // The marker is tested first, so that an item without data is reported that way whether or not
    // secrets were asked for.
    if (lookup(table.get(), kNoData)) {
        a.data.reset();
    } else if (!withData) {
        a.data = KeychainBytes();  // present, not loaded
    } else if (SecretValuePtr value{secret().secret_item_get_secret(secretItem)}) {
        gsize length = 0;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(secret().secret_value_get(value.get(), &length));
        // The bytes belong to the secret value, which is released at the end of this branch, so
        // they are copied. The explicit length keeps zero bytes inside the data.
        a.data = KeychainBytes(bytes, bytes + length);
    } else {
        a.data = KeychainBytes();
    }
    return item;
}

// Absent and empty data both give a secret of length zero; the no-data attribute keeps them apart.
// The static byte provides a valid address in both cases, since data() of an empty vector may be
// null.
SecretValuePtr secretValue(const std::optional<KeychainBytes>& data) {
    static const char empty = 0;
    const auto* bytes = data && !data->empty() ? reinterpret_cast<const gchar*>(data->data()) : &empty;
    return SecretValuePtr(
        secret().secret_value_new(bytes, static_cast<gssize>(data ? data->size() : 0), "application/octet-stream"));
}

// The label the service stores beside the item, for display. The substitute text never gets back
// to callers, because decodeItem takes the label from the attribute and not from here.
std::string displayLabel(const KeychainAttributes& attributes) {
    if (attributes.label && !attributes.label->empty()) return *attributes.label;
    return "ZelkVPN keychain item";
}

// ---------------------------------------------------------------------------
// Talking to the service.

struct Found {
    // A reference of its own, so the item stays usable after the search has freed its result list.
    GObjectPtr<SecretItem> handle;
    StoredItem item;
};

// One connection to the service for the length of one operation. open() must have succeeded before
// any other method is called, because they all pass service_ on to the library.
class Session {
public:
    OSStatus open() {
        Error error;
        service_.reset(secret().secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out()));
        // Whatever the reason, a service that cannot be opened is reported as unavailable.
        if (!service_) return errSecNotAvailable;
        return errSecSuccess;
    }

    SecretService* service() const { return service_.get(); }

    /// Unlocks the objects (the service may ask the user). False when any stays locked.
    bool unlock(GList* objects) {
        Error error;
        GList* unlocked = nullptr;
        gint count = secret().secret_service_unlock_sync(service_.get(), objects, nullptr, &unlocked, error.out());
        auto wanted = g_list_length(objects);
        // The returned list holds its own references to the unlocked objects, so both the list and
        // the references are released.
        g_list_free_full(unlocked, secret().g_object_unref);
        // Partial success counts as failure: 2 unlocked out of 3 gives false. The sign is tested
        // first because a negative count would become a large number in the unsigned comparison.
        return count >= 0 && static_cast<guint>(count) == wanted;
    }

    /// The items of our schema that match the query's attributes.
    OSStatus search(const KeychainQuery& query, bool withData, std::vector<Found>& found) {
        // Cleared up front, so a failing search leaves the caller no items from before.
        found.clear();
        if (!validAttributes(query.attributes)) return errSecSuccess;  // no item can hold such a text
        auto attributes = queryAttributes(query);
        // The first pass may meet locked items and unlock them; the second reads them. There is no
        // third pass, so the user is not asked again and again.
        for (int attempt = 0; attempt < 2; ++attempt) {
            Error error;
            // Without SECRET_SEARCH_ALL the service search would stop at one match. The unlock
            // flag is deliberately absent from this set: unlocking may prompt, and the loop below
            // decides whether that is allowed.
            int flags = SECRET_SEARCH_ALL | (withData ? SECRET_SEARCH_LOAD_SECRETS : 0);
            GList* items =
                secret().secret_service_search_sync(service_.get(), schema(), attributes.get(),
                                                    static_cast<SecretSearchFlags>(flags), nullptr, error.out());
            // An empty result is a null list as well, so only the error tells a failure from no
            // match.
            if (error.get()) return statusFor(error.get());

            // This list borrows the pointers held by items. It is therefore freed without
            // releasing the objects, and before items is.
            GList* locked = nullptr;
            for (GList* link = items; link; link = link->next) {
                if (secret().secret_item_get_locked(static_cast<SecretItem*>(link->data)))
                    locked = g_list_append(locked, link->data);
            }
            if (locked) {
                // The order of the conditions matters: unlock() may prompt, so it is reached only
                // when the query permits interaction and this is the first pass.
                bool unlocked = !query.failIfInteractionNeeded && attempt == 0 && unlock(locked);
                g_list_free(locked);
                g_list_free_full(items, secret().g_object_unref);
                // A single matching item that stays locked fails the whole search, even if others
                // are readable.
                if (!unlocked) return errSecInteractionNotAllowed;
                continue;  // search again, now with readable items
            }

            found.clear();
            for (GList* link = items; link; link = link->next) {
                auto* handle = static_cast<SecretItem*>(link->data);
                auto item = decodeItem(handle, withData);
                // The service's answer is filtered once more by the same rule that the record
                // functions use, and items that do not decode are skipped.
                if (!item || !keychain_detail::matches(query, *item)) continue;
                // In brackets: GLib also names a macro g_object_ref.
                found.push_back({GObjectPtr<SecretItem>(static_cast<SecretItem*>((secret().g_object_ref)(handle))),
                                 std::move(*item)});
            }
            g_list_free_full(items, secret().g_object_unref);
            return errSecSuccess;
        }
        return errSecInteractionNotAllowed;
    }

    /// The default collection, unlocked.
    OSStatus defaultCollection(bool failIfInteractionNeeded, GObjectPtr<SecretCollection>& collection) {
        Error error;
        collection.reset(secret().secret_collection_for_alias_sync(service_.get(), SECRET_COLLECTION_DEFAULT,
                                                                   SECRET_COLLECTION_NONE, nullptr, error.out()));
        // A null collection without an error means that no collection has the default alias, which
        // is reported as no keychain.
        if (!collection) return error.get() ? statusFor(error.get()) : errSecNotAvailable;
        if (secret().secret_collection_get_locked(collection.get())) {
            if (failIfInteractionNeeded) return errSecInteractionNotAllowed;
            // A list of one node on the stack is enough, since unlock() only reads the list and
            // does not free it.
            GList objects{collection.get(), nullptr, nullptr};
            if (!unlock(&objects)) return errSecInteractionNotAllowed;
        }
        return errSecSuccess;
    }

private:
    GObjectPtr<SecretService> service_;
};

/// Every item of the class, to check identities against.
OSStatus itemsOfClass(Session& session, ItemClass itemClass, bool failIfInteractionNeeded, std::vector<Found>& found) {
    // With no attributes set, only the class restricts the search. Secrets are not loaded, because
    // identity does not depend on them.
    KeychainQuery all{.itemClass = itemClass, .failIfInteractionNeeded = failIfInteractionNeeded};
    return session.search(all, false, found);
}

}  // namespace

KeychainBackend::Ptr SecretServiceKeychainBackend::make() { return std::make_shared<SecretServiceKeychainBackend>(); }

OSStatus SecretServiceKeychainBackend::add(const KeychainQuery& item, KeychainResult* result) {
    // Both argument checks come before the session, so a malformed item fails without touching the
    // bus or prompting.
    if (auto status = keychain_detail::checkNewItem(item); status != errSecSuccess) return status;
    if (!validAttributes(item.attributes)) return errSecParam;

    std::lock_guard guard(mutex_);
    Session session;
    if (auto status = session.open(); status != errSecSuccess) return status;

    StoredItem added{
        .itemClass = item.itemClass, .persistentId = keychain_detail::newPersistentId(), .attributes = item.attributes};
    std::vector<Found> existing;
    // The whole class is fetched because sameIdentity treats an absent text and an empty one as
    // equal. A search by attributes could not do that: looking for account "" would miss an item
    // stored without an account.
    if (auto status = itemsOfClass(session, item.itemClass, item.failIfInteractionNeeded, existing);
        status != errSecSuccess) {
        return status;
    }
    for (const auto& other : existing) {
        if (keychain_detail::sameIdentity(other.item, added)) return errSecDuplicateItem;
    }

    // Taken only after the duplicate check, so a duplicate is refused before this collection might
    // have to be unlocked.
    GObjectPtr<SecretCollection> collection;
    if (auto status = session.defaultCollection(item.failIfInteractionNeeded, collection); status != errSecSuccess) {
        return status;
    }
    auto attributes = itemAttributes(added);
    auto value = secretValue(item.attributes.data);
    Error error;
    // Created without the replace flag, so an existing item with equal attributes is not
    // overwritten.
    GObjectPtr<SecretItem> created(secret().secret_item_create_sync(collection.get(), schema(), attributes.get(),
                                                                    displayLabel(added.attributes).c_str(), value.get(),
                                                                    SECRET_ITEM_CREATE_NONE, nullptr, error.out()));
    if (!created) return statusFor(error.get());
    // The result is written only once the item exists; on a failure the caller's object keeps its
    // old content.
    if (result) {
        *result = {};
        if (item.returnPersistentRef) result->persistentRef = added.persistentId;
    }
    return errSecSuccess;
}

// Takes no lock, since it only reads. Secrets are loaded only when the query wants data back.
OSStatus SecretServiceKeychainBackend::copyMatching(const KeychainQuery& query, KeychainResult* result) {
    Session session;
    if (auto status = session.open(); status != errSecSuccess) return status;
    std::vector<Found> found;
    if (auto status = session.search(query, query.returnData, found); status != errSecSuccess) return status;
    if (found.empty()) return errSecItemNotFound;
    // When several items match, the first in the order of the service's answer is returned. A null
    // result makes the call a plain test for existence.
    if (result) *result = keychain_detail::resultFor(query, found.front().item);
    return errSecSuccess;
}

OSStatus SecretServiceKeychainBackend::update(const KeychainQuery& query, const KeychainAttributes& changes) {
    if (!validAttributes(changes)) return errSecParam;

    std::lock_guard guard(mutex_);
    Session session;
    if (auto status = session.open(); status != errSecSuccess) return status;

    // Items that the query does not match are needed too, because a changed item may collide with
    // one of them.
    std::vector<Found> all;
    if (auto status = itemsOfClass(session, query.itemClass, query.failIfInteractionNeeded, all);
        status != errSecSuccess) {
        return status;
    }
    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (!keychain_detail::matches(query, all[i].item)) continue;
        // Changes are applied to the decoded copies only. Nothing is sent until the identity check
        // below has passed for the whole class.
        keychain_detail::applyChanges(all[i].item.attributes, changes);
        changed.push_back(i);
    }
    if (changed.empty()) return errSecItemNotFound;
    // Compares each pair once, so 3 items need 3 comparisons. If the query matches two items of
    // one service and the change gives both the account "x", they become equal and the update is
    // refused with nothing written.
    for (std::size_t i = 0; i < all.size(); ++i) {
        for (std::size_t j = i + 1; j < all.size(); ++j) {
            if (keychain_detail::sameIdentity(all[i].item, all[j].item)) return errSecDuplicateItem;
        }
    }

    for (auto index : changed) {
        auto& target = all[index];
        Error error;
        // The new table takes the place of the stored attributes, so it must hold the complete set
        // and not just the changes. It also brings the no-data marker up to date: the marker
        // disappears once applyChanges has set data.
        auto attributes = itemAttributes(target.item);
        if (!secret().secret_item_set_attributes_sync(target.handle.get(), schema(), attributes.get(), nullptr,
                                                      error.out())) {
            return statusFor(error.get());
        }
        // The display label is kept apart from the label attribute and needs its own call. An
        // empty new label shows the substitute text.
        if (changes.label &&
            !secret().secret_item_set_label_sync(target.handle.get(), displayLabel(target.item.attributes).c_str(),
                                                 nullptr, error.out())) {
            return statusFor(error.get());
        }
        // The bytes must come from changes and not from target.item: the search did not load
        // secrets, so the item holds empty bytes in place of its real data.
        if (changes.data) {
            auto value = secretValue(changes.data);
            if (!secret().secret_item_set_secret_sync(target.handle.get(), value.get(), nullptr, error.out())) {
                return statusFor(error.get());
            }
        }
    }
    return errSecSuccess;
}

OSStatus SecretServiceKeychainBackend::deleteItems(const KeychainQuery& query) {
    std::lock_guard guard(mutex_);
    Session session;
    if (auto status = session.open(); status != errSecSuccess) return status;
    std::vector<Found> found;
    if (auto status = session.search(query, false, found); status != errSecSuccess) return status;
    if (found.empty()) return errSecItemNotFound;
    // Deletes every match, not just the first. The first call that fails ends the loop with its
    // status.
    for (auto& item : found) {
        Error error;
        if (!secret().secret_item_delete_sync(item.handle.get(), nullptr, error.out())) return statusFor(error.get());
    }
    return errSecSuccess;
}

}  // namespace zelk::platform
