/*
 * Stores passwords and configuration data as keychain items and reads, updates and deletes them
 * through a KeychainBackend, either injected or the platform default. Password methods build a
 * composed account name, turn it into a query with baseQuery and readQuery, and then check the
 * returned status. Writes look the item up first, then update it if it exists or add it if not.
 * Failures surface as OSStatusError carrying the status, or as KeychainErrorException where a
 * lookup gives no usable result. The legacy item is a separate case: it is read once, removed if
 * possible and handed back.
 */
#include "ZelkKeychain/ZelkKeychain.h"

#include <source_location>
#include <string>

namespace zelk::keychain {

using platform::errSecInteractionNotAllowed;
using platform::errSecItemNotFound;
using platform::errSecSuccess;
using platform::ItemClass;
using platform::KeychainAttributes;
using platform::KeychainQuery;
using platform::KeychainResult;
using platform::LogFlag;
using platform::OSStatus;
using platform::OSStatusError;

// Built on first use and deliberately never freed, so the reference stays valid even while static
// objects are being destroyed at exit.
const platform::Bundle::Ptr& bundle() {
    static const auto* own = new platform::Bundle::Ptr(platform::Bundle::make({
        .identifier = "com.zelkvpn.ZelkKeychain",
        .name = "ZelkKeychain",
        .shortVersion = ZELK_KEYCHAIN_VERSION,
    }));
    return *own;
}

// These texts become part of the stored account names and the generic attribute, so changing one
// would stop existing items from being found. A value outside the enum gives an empty view.
std::string_view rawValue(KeychainType type) {
    switch (type) {
        case KeychainType::password: return "Password";
        case KeychainType::configData: return "ConfigData";
    }
    return {};
}

// The inverse of rawValue. The match is exact and case-sensitive, so "password" gives nullopt.
std::optional<KeychainType> keychainType(std::string_view rawValue) {
    if (rawValue == "Password") return KeychainType::password;
    if (rawValue == "ConfigData") return KeychainType::configData;
    return std::nullopt;
}

namespace {

constexpr const char* kSecurityErrorFunction = "throwSecurityError(with:userInfo:logError:)";

// The default argument is evaluated where log is called, so the logged line number is the caller's
// and not this function's.
void log(LogFlag flag, std::string message, const char* function,
         std::source_location location = std::source_location::current()) {
    ZelkKeychain::logger()->log(flag, std::move(message), function, location.line());
}

/// The status error, logged first when asked.
OSStatusError makeSecurityError(OSStatus status, const std::optional<OSStatusError::UserInfo>& userInfo,
                                bool logError) {
    OSStatusError error(status, userInfo);
    if (logError) {
        log(LogFlag::error, error.description(), kSecurityErrorFunction);
        // The second log line appears only when the system has a text for this status.
        if (auto message = platform::secCopyErrorMessageString(status)) {
            log(LogFlag::error, "Keychain error description:\n" + *message, kSecurityErrorFunction);
        }
    }
    // Returned and not thrown, so that convert and createAccess can log a failure and carry on
    // while throwSecurityError throws it.
    return error;
}

// Decodes each sequence to a code point: the lead byte gives the length and the top bits, and each
// following byte adds six more. For E2 82 AC the lead leaves 2, then 82 makes it 0x82 and AC makes
// it 0x20AC, which is accepted. Empty input is valid.
bool isValidUTF8(const Bytes& bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::uint8_t lead = bytes[i];
        std::size_t length = 0;
        std::uint32_t codePoint = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            codePoint = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            codePoint = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            codePoint = lead & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the input is refused here, before the loop below could
        // read past the last byte.
        if (i + length > bytes.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
            codePoint = (codePoint << 6) | (bytes[i + k] & 0x3F);
        }
        // The smallest code point that needs each length, indexed by length. It refuses overlong
        // forms: C0 80 decodes to 0, below the 0x80 that two bytes require. The same test refuses
        // surrogates and values past 0x10FFFF, such as F4 90 80 80, which gives 0x110000.
        static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (codePoint < smallest[length] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

// Bytes that are not UTF-8 give nullopt, while empty bytes give an empty string, so callers can
// tell the two apart.
std::optional<std::string> utf8Text(const Bytes& bytes) {
    if (!isValidUTF8(bytes)) return std::nullopt;
    return std::string(bytes.begin(), bytes.end());
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The number shown is the enumerator's integer value, so reordering or renumbering KeychainError
// changes this text.
std::string keychainErrorDescription(ZelkKeychain::KeychainError error) {
    return "The operation couldn\u2019t be completed. (ZelkKeychain.ZelkKeychain.KeychainError error " +
           std::to_string(static_cast<int>(error)) + ".)";
}

}  // namespace

// ---------------------------------------------------------------------------

PersistentReferenceConverter::PersistentReferenceConverter(std::string keychainGroup,
                                                           platform::KeychainBackend::Ptr backend)
    : keychainGroup_(std::move(keychainGroup)), backend_(std::move(backend)) {}

// Looks an item up by its persistent reference alone, with no account or service, and returns its
// data. Errors are logged and become nullopt; a successful lookup that carries no data gives
// nullopt as well.
std::optional<Bytes> PersistentReferenceConverter::convert(const Bytes& reference) {
    KeychainQuery query{.itemClass = ItemClass::genericPassword, .persistentRef = reference, .returnData = true};
    KeychainResult result;
    // Starts as a failure, so an exception from the backend, which leaves it unassigned, takes the
    // same path as a bad status.
    OSStatus status = platform::errSecInternalComponent;
    try {
        auto backend = backend_ ? backend_ : platform::defaultKeychainBackend();
        status = backend->copyMatching(query, &result);
    } catch (const std::exception&) {
        // reported below as a failed status
    }
    if (status != errSecSuccess) {
        // Called for its logging only; the error it returns is dropped.
        makeSecurityError(status, std::nullopt, true);
        return std::nullopt;
    }
    return result.data;
}

// A path that cannot be turned into a trusted application is logged and skipped, and the access
// list is made from the rest, even if none remain. Only a failure to create the list itself gives
// nullopt.
std::optional<platform::AccessList> AccessListCreator::createAccess(
    const std::vector<std::string>& trustedAppPaths) const {
    std::vector<platform::TrustedApplication> applications;
    for (const auto& path : trustedAppPaths) {
        platform::TrustedApplication application;
        if (auto status = platform::secTrustedApplicationCreateFromPath(path, application); status != errSecSuccess) {
            makeSecurityError(status, std::nullopt, true);
            continue;
        }
        applications.push_back(std::move(application));
    }
    platform::AccessList access;
    if (auto status = platform::secAccessCreate(ZelkKeychain::kPasswordLabel, applications, access);
        status != errSecSuccess) {
        makeSecurityError(status, std::nullopt, true);
        return std::nullopt;
    }
    return access;
}

// ---------------------------------------------------------------------------

ZelkKeychain::KeychainErrorException::KeychainErrorException(KeychainError error)
    : error_(error), description_(keychainErrorDescription(error)) {}

// The converter gets copies of the group and the backend, which are then moved into this object's
// own members. Members are initialised in the order the class declares them, so the converter has
// to be declared before those two, or it would copy moved-from values.
ZelkKeychain::ZelkKeychain(std::optional<std::vector<std::string>> trustedAppPaths, std::string keychainGroup,
                           platform::KeychainBackend::Ptr backend)
    : persistentReferenceConverter_(std::make_shared<PersistentReferenceConverter>(keychainGroup, backend)),
      keychainGroup_(std::move(keychainGroup)),
      trustedAppPaths_(std::move(trustedAppPaths)),
      backend_(std::move(backend)) {}

// Read from the main bundle once and then kept for the life of the process. It is the service
// attribute of the queries built here, so items are tied to the running application's identifier,
// whatever service name a caller passes to account().
const std::string& ZelkKeychain::serviceName() {
    static const auto* name = new std::string(platform::Bundle::main()->bundleIdentifier());
    return *name;
}

const logger::Logger::Ptr& ZelkKeychain::logger() {
    static const auto* shared = new logger::Logger::Ptr(
        std::make_shared<logger::Logger>(bundle(), std::string(), logger::Logger::defaultFileZelkLogLevel(),
                                         logger::Logger::defaultConsoleZelkLogLevel()));
    return *shared;
}

// An injected backend takes precedence; otherwise the platform default is looked up again on each
// call.
platform::KeychainBackend& ZelkKeychain::backend() const {
    if (backend_) return *backend_;
    return *platform::defaultKeychainBackend();
}

// For a password, service "vpn" and user "ann" this gives "Password:vpn:ann". Reading, updating
// and deleting must compose the same text to reach the same item.
std::string ZelkKeychain::account(KeychainType type, const std::string& service, const std::string& userName) {
    return std::string(rawValue(type)) + ":" + service + ":" + userName;
}

// For "ann" this gives "ann: Configuration". No service takes part, so a user name has one
// configuration account.
std::string ZelkKeychain::configurationAccount(const std::string& username) { return username + ": Configuration"; }

// The attributes shared by the password items. With nullopt the account is left open, so the query
// covers all accounts under this label, service and group; deleteAllPasswords depends on that.
KeychainQuery ZelkKeychain::baseQuery(const std::optional<std::string>& account) const {
    KeychainQuery query{.itemClass = ItemClass::genericPassword};
    query.attributes.label = kPasswordLabel;
    query.attributes.service = serviceName();
    query.attributes.accessGroup = keychainGroup_;
    if (account) query.attributes.account = *account;
    return query;
}

// Works on its own copy of the query. A true argument switches an option on, but a false one
// leaves it as it was and does not clear it. The fourth argument has no effect.
KeychainQuery ZelkKeychain::readQuery(KeychainQuery from, bool returnData, bool returnAttributes, bool /*returnRef*/,
                                      bool returnPersistentRef, bool failIfInteractionNeeded) {
    if (returnData) from.returnData = true;
    if (returnAttributes) from.returnAttributes = true;
    if (returnPersistentRef) from.returnPersistentRef = true;
    if (failIfInteractionNeeded) from.failIfInteractionNeeded = true;
    return from;
}

// Does not return. Callers rely on this and go on below the call as if the failed condition could
// no longer hold.
void ZelkKeychain::throwSecurityError(OSStatus with, const std::optional<OSStatusError::UserInfo>& userInfo,
                                      bool logError) const {
    throw makeSecurityError(with, userInfo, logError);
}

// --- Password items --------------------------------------------------------

void ZelkKeychain::setPassword(const std::string& password, KeychainType for_, const std::string& userName,
                               const std::string& service) {
    // The type, service and user are folded into one account text here; the helpers below receive
    // that text under the name userName.
    auto composed = account(for_, service, userName);
    auto query = baseQuery(composed);
    auto bytes = bytesOf(password);

    KeychainResult fetched;
    // Asks for the data and attributes as well, so that an update can be compared with what is
    // stored. The last flag makes the lookup fail instead of waiting for user interaction.
    auto status = backend().copyMatching(readQuery(query, true, true, true, true, true), &fetched);
    // errSecInteractionNotAllowed means the item is there but cannot be read now, so it is updated
    // too, only without fetched values to compare with.
    if (status == errSecSuccess || status == errSecInteractionNotAllowed) {
        updateSecItemCredentials(
            status, query, bytes, composed,
            status == errSecSuccess ? std::optional<KeychainResult>(std::move(fetched)) : std::nullopt);
    } else if (status == errSecItemNotFound) {
        addSecItemCredentials(bytes, composed);
    } else {
        throwSecurityError(status, std::nullopt, true);
    }
}

// Expects no item under this account yet; setPassword calls it only after a lookup reported
// errSecItemNotFound.
void ZelkKeychain::addSecItemCredentials(const Bytes& password, const std::string& userName) {
    auto item = baseQuery(userName);
    item.attributes.accessible = platform::Accessibility::alwaysThisDeviceOnly;
    item.attributes.data = password;
    item.attributes.account = userName;
    if (trustedAppPaths_) {
        // If the access list cannot be made, the item is still added, just without that attribute.
        if (auto access = accessListCreator_.createAccess(*trustedAppPaths_)) item.attributes.access = *access;
    }
    if (auto status = backend().add(item, nullptr); status != errSecSuccess)
        throwSecurityError(status, std::nullopt, true);
    log(LogFlag::verbose, "Password has been successfully saved", "addSecItemCredentials(password:userName:)");
}

// Builds the new attributes in layers: the stored ones first, then the label, service, group and
// account of the base query, and last the new data and account. Writing is skipped when nothing
// would change.
void ZelkKeychain::updateSecItemCredentials(OSStatus /*fetchStatus*/, const KeychainQuery& baseQuery,
                                            const Bytes& password, const std::string& userName,
                                            const std::optional<KeychainResult>& attributesObject) {
    // The existing attributes: those fetched, else the base query's.
    KeychainAttributes existing = baseQuery.attributes;
    if (attributesObject && attributesObject->attributes) {
        existing = *attributesObject->attributes;
        // The data arrives beside the attributes in the result and not inside them, so it is
        // copied in for the comparison below.
        existing.data = attributesObject->data;
    }
    // When nothing could be fetched, existing comes from the base query, which setPassword builds
    // without data. The comparison then fails and the update goes ahead.
    if (existing.data == password && existing.account == userName) {
        log(LogFlag::warning, "Attempt to update keychain item for user with the same values.",
            "updateSecItemCredentials(fetchStatus:baseQuery:password:userName:attributesObject:)");
        return;
    }

    KeychainAttributes changes = existing;
    changes.accessible = platform::Accessibility::alwaysThisDeviceOnly;
    const auto& base = baseQuery.attributes;
    if (base.label) changes.label = base.label;
    if (base.service) changes.service = base.service;
    if (base.accessGroup) changes.accessGroup = base.accessGroup;
    if (base.account) changes.account = base.account;
    // Creation and modification dates, the persistent reference and the class are
    // not attributes that can be written here, so there is nothing to remove.

    KeychainQuery search = baseQuery;
    // The search has to name the account as it is stored now, while the new account goes into the
    // changes; otherwise the update might not find its item.
    if (existing.account) search.attributes.account = existing.account;

    changes.data = password;
    changes.account = userName;
    updateSecItem(search, changes);
}

void ZelkKeychain::updateSecItem(const KeychainQuery& searchQuery, const KeychainAttributes& with) {
    if (auto status = backend().update(searchQuery, with); status != errSecSuccess) {
        throwSecurityError(status, std::nullopt, true);
    }
    log(LogFlag::verbose, "Password has been successfully updated", "updateSecItem(searchQuery:with:)");
}

// Throws when the item is missing or cannot be read. A nullopt has a different meaning: the item
// was read, but its bytes are not UTF-8 text.
std::optional<std::string> ZelkKeychain::getPassword(KeychainType for_, const std::string& userName,
                                                     const std::string& service) {
    static constexpr const char* function = "getPassword(for:userName:service:)";
    auto query = readQuery(baseQuery(account(for_, service, userName)), true, false, false, false, true);
    auto bytes = validate(copyPasswordItem(query, function));
    log(LogFlag::verbose, "Password successfully extracted", function);
    return utf8Text(bytes);
}

// Asks for the reference only, so the password itself is not fetched.
// PersistentReferenceConverter::convert can later turn the reference into the data.
std::optional<Bytes> ZelkKeychain::getPasswordPersistentRef(KeychainType for_, const std::string& userName,
                                                            const std::string& service) {
    static constexpr const char* function = "getPasswordPersistentRef(for:userName:service:)";
    auto query = readQuery(baseQuery(account(for_, service, userName)), false, false, false, true, true);
    auto reference = validatePasswordRef(copyPasswordItem(query, function));
    log(LogFlag::verbose, "Password's persistent reference successfully extracted", function);
    return reference;
}

// Narrows the status to two errors: noPassword for a missing item and unknown for any other
// failure, errSecInteractionNotAllowed included. The original status survives only in the log,
// which names the calling method passed as function.
KeychainResult ZelkKeychain::copyPasswordItem(const KeychainQuery& query, const char* function) const {
    KeychainResult result;
    auto status = backend().copyMatching(query, &result);
    if (status == errSecItemNotFound) {
        log(LogFlag::error, "Password not found", function);
        throw KeychainErrorException(KeychainError::noPassword);
    }
    if (status != errSecSuccess) {
        log(LogFlag::error, "Unknown with osstatus: " + std::to_string(status), function);
        throw KeychainErrorException(KeychainError::unknown);
    }
    return result;
}

// A lookup that succeeded but brought no data ends as unknown, not as noPassword, even though the
// log text says not found.
Bytes ZelkKeychain::validate(const std::optional<KeychainResult>& passwordObject) const {
    if (passwordObject && passwordObject->data) return *passwordObject->data;
    log(LogFlag::error, "Password not found", "validate(passwordObject:)");
    throw KeychainErrorException(KeychainError::unknown);
}

Bytes ZelkKeychain::validatePasswordRef(const std::optional<KeychainResult>& passwordObject) const {
    if (passwordObject && passwordObject->persistentRef) return *passwordObject->persistentRef;
    log(LogFlag::error, "Password's persistent reference not found", "validatePasswordRef(_:)");
    throw KeychainErrorException(KeychainError::unknown);
}

// Any status but success throws, errSecItemNotFound included, so a caller that does not mind a
// missing password has to catch that.
void ZelkKeychain::deletePassword(KeychainType for_, const std::string& userName, const std::string& service) {
    if (auto status = backend().deleteItems(baseQuery(account(for_, service, userName))); status != errSecSuccess) {
        throwSecurityError(status, std::nullopt, true);
    }
    log(LogFlag::verbose, "Specified password has been deleted", "deletePassword(for:userName:service:)");
}

void ZelkKeychain::deleteAllPasswords() {
    if (auto status = backend().deleteItems(baseQuery(std::nullopt)); status != errSecSuccess) {
        throwSecurityError(status, std::nullopt, true);
    }
    log(LogFlag::verbose, "All passwords have been deleted", "deleteAllPasswords()");
}

// --- Configuration items ---------------------------------------------------

Bytes ZelkKeychain::setOrUpdateConfig(const Bytes& configData, const std::string& username) {
    // Finds the item by generic marker, account, service and group, and leaves the label out. The
    // steps are lookup, then update or add, and the result is the item's persistent reference.
    KeychainQuery search{.itemClass = ItemClass::genericPassword};
    search.attributes.generic = std::string(rawValue(KeychainType::configData));
    search.attributes.account = configurationAccount(username);
    search.attributes.service = serviceName();
    search.attributes.accessGroup = keychainGroup_;
    search.returnPersistentRef = true;

    KeychainResult fetched;
    std::optional<Bytes> reference;
    auto status = backend().copyMatching(search, &fetched);
    if (status == errSecSuccess || status == errSecInteractionNotAllowed) {
        // Taken from the lookup, because the update below returns only a status.
        if (status == errSecSuccess) reference = fetched.persistentRef;
        // The same query now serves as the update's search, which should not ask for a result.
        search.returnPersistentRef = false;
        KeychainAttributes changes;
        // Only the data is changed; the stored account, label and access stay as they are.
        changes.data = configData;
        if (auto updated = backend().update(search, changes); updated != errSecSuccess) {
            throwSecurityError(updated, std::nullopt, true);
        }
    } else if (status == errSecItemNotFound) {
        KeychainResult added;
        // Fills added with the new item's reference, since setConfig asks the backend for it.
        setConfig(configData, username, added);
        reference = added.persistentRef;
    } else {
        throwSecurityError(status, std::nullopt, true);
    }
    if (reference) return *reference;
    // Reached when the lookup or the add supplied no reference; the data has been written by then.
    throw KeychainErrorException(KeychainError::failedToStorePersitentReference);
}

// Only adds and never updates, so setOrUpdateConfig calls it after finding no item. The generic,
// account, service and group set here must match that method's search, or the next call would not
// find the item.
void ZelkKeychain::setConfig(const Bytes& configData, const std::string& username, KeychainResult& result) {
    KeychainQuery item{.itemClass = ItemClass::genericPassword, .returnPersistentRef = true};
    item.attributes.generic = std::string(rawValue(KeychainType::configData));
    item.attributes.label = kConfigurationLabel;
    item.attributes.accessGroup = keychainGroup_;
    item.attributes.data = configData;
    item.attributes.account = configurationAccount(username);
    item.attributes.service = serviceName();
    if (trustedAppPaths_) {
        if (auto access = accessListCreator_.createAccess(*trustedAppPaths_)) item.attributes.access = *access;
    }
    if (auto status = backend().add(item, &result); status != errSecSuccess)
        throwSecurityError(status, std::nullopt, true);
}

// Uses the same four attributes as the search in setOrUpdateConfig, so both reach the same item.
// Deleting a configuration that does not exist throws like any other failure.
void ZelkKeychain::deleteConfigData(const std::string& username) {
    KeychainQuery query{.itemClass = ItemClass::genericPassword};
    query.attributes.generic = std::string(rawValue(KeychainType::configData));
    query.attributes.account = configurationAccount(username);
    query.attributes.service = serviceName();
    query.attributes.accessGroup = keychainGroup_;
    if (auto status = backend().deleteItems(query); status != errSecSuccess)
        throwSecurityError(status, std::nullopt, true);
}

// --- Single passwords and the legacy item -----------------------------------

std::optional<std::string> ZelkKeychain::getSinglePassword(const std::string& for_) {
    // The argument is used as the whole account, with no type or service put in front. An item
    // written by setPassword is found only under its composed name, such as "Password:vpn:ann".
    auto query = readQuery(baseQuery(for_), true, false, false, false, true);
    KeychainResult result;
    // Here a failed lookup throws OSStatusError with its status, unlike getPassword, which maps it
    // to a KeychainError. Only a result without data still ends in KeychainErrorException, through
    // validate.
    if (auto status = backend().copyMatching(query, &result); status != errSecSuccess) {
        throwSecurityError(status, std::nullopt, true);
    }
    return utf8Text(validate(result));
}

// Takes the complete account text, as getSinglePassword does.
void ZelkKeychain::deleteSinglePassword(const std::string& for_) {
    if (auto status = backend().deleteItems(baseQuery(for_)); status != errSecSuccess) {
        throwSecurityError(status, std::nullopt, true);
    }
    log(LogFlag::verbose, "Single password has been deleted", "deleteSinglePassword(for:)");
}

// Reads the legacy internet-password item, checks that it holds both data and an account, tries to
// delete it and returns what it held. After a successful delete a second call no longer finds that
// item, so the caller must keep the result.
ZelkKeychain::OldCredentials ZelkKeychain::getOldCredentials() {
    KeychainQuery query{.itemClass = ItemClass::internetPassword, .returnData = true, .returnAttributes = true};
    query.attributes.generic = std::string(rawValue(KeychainType::password));
    query.attributes.server = kLegacyServer;
    query.attributes.accessible = platform::Accessibility::always;
    query.attributes.service = serviceName();

    KeychainResult result;
    // Thrown directly and not through throwSecurityError, so a missing legacy item leaves no error
    // in the log.
    if (auto status = backend().copyMatching(query, &result); status != errSecSuccess) throw OSStatusError(status);
    // Both checks come before the delete, so an item without data or an account is left in place.
    // They also make the dereferences further down valid, because throwSecurityError does not
    // return.
    if (!result.data) {
        throwSecurityError(3, OSStatusError::UserInfo{{"keychainErrorDescription", "No `kSecValueData` key"}}, true);
    }
    if (!result.attributes || !result.attributes->account) {
        throwSecurityError(4, OSStatusError::UserInfo{{"keychainErrorDescription", "No `kSecAttrAccount` key"}}, true);
    }
    const auto& account = *result.attributes->account;
    try {
        clearOldPassword(KeychainType::password, account);
    } catch (const OSStatusError&) {
        // The credentials are still handed back; the item stays for another try.
    }
    log(LogFlag::verbose, "Old password has been successfully extracted", "getOldCredentials()");
    return {.userName = account, .password = utf8Text(*result.data)};
}

// Selects by the account just read, where getOldCredentials searched by server. It throws without
// logging; getOldCredentials catches the OSStatusError and still returns the credentials.
void ZelkKeychain::clearOldPassword(KeychainType type, const std::string& acc) {
    KeychainQuery query{.itemClass = ItemClass::internetPassword};
    query.attributes.generic = std::string(rawValue(type));
    query.attributes.account = acc;
    query.attributes.accessible = platform::Accessibility::always;
    query.attributes.service = serviceName();
    if (auto status = backend().deleteItems(query); status != errSecSuccess) throw OSStatusError(status);
    log(LogFlag::verbose, "Old password has been successfully cleared", "clearOldPassword(_:acc:)");
}

}  // namespace zelk::keychain
