/*
 * Stores JSON values as one file per key and passes changes of the DNS key on to a resolver
 * backend. setValue and removeValue vet the key, then use writeStored and removeStored, while
 * copyValue reads through readStored. Files that must survive a crash are listed in unsynced_
 * until synchronize() flushes them, which has to happen before the backend changes the system.
 */
#include "platform/dynamicstore/DynamicStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/dynamicstore/FileIO.h"
#include "platform/files/AtomicFile.h"

namespace zelk::platform {

namespace {

// Lies under the store's root. It lacks the ".json" ending that every key's file has, so no key
// can collide with it.
constexpr const char* resolverDirectoryName = "resolver";

// Keys hold ':' and '/': everything but letters, digits, '.', '_' and '-' is
// written as %XX. The suffix keeps every name clear of "." and "..".
std::string fileNameFor(const std::string& key) {
    static constexpr char hex[] = "0123456789ABCDEF";
    if (key.empty()) return {};
    std::string name;
    // Unsigned, so that bytes above 0x7F give a valid index into hex. For example ':' is 0x3A and
    // becomes "%3A"; '%' is escaped as well, so two keys never share a name.
    for (unsigned char c : key) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                     c == '_' || c == '-';
        if (plain) {
            name += static_cast<char>(c);
        } else {
            name += '%';
            name += hex[c >> 4];
            name += hex[c & 0x0F];
        }
    }
    name += ".json";
    // 255 bytes is the usual limit for a file name on Linux. An empty result means that the key
    // can't be stored, and callers test for it.
    return name.size() <= 255 ? name : std::string{};
}

std::mutex defaultSessionMutex;
DynamicStore::Ptr defaultSessionStore;

}  // namespace

DynamicStoreSettings DynamicStoreSettings::fromEnvironment() {
    DynamicStoreSettings settings;
    // A variable that is set but empty counts as unset and leaves the default.
    if (const char* root = std::getenv("ZELK_DYNAMICSTORE_ROOT"); root && *root) settings.root = root;
    if (const char* path = std::getenv("ZELK_RESOLV_CONF"); path && *path) settings.resolver.resolvConfPath = path;
    if (const char* backend = std::getenv("ZELK_RESOLVER_BACKEND"); backend && *backend)
        settings.resolver.backend = resolverBackendKind(backend);
    return settings;
}

DynamicStore::DynamicStore(std::filesystem::path root, ResolverBackend::Ptr resolver)
    : root_(std::move(root)), resolver_(std::move(resolver)) {}

// The last chance to sync; a failure here can't be reported, so callers that need to know call
// synchronize() themselves.
DynamicStore::~DynamicStore() { synchronize(); }

DynamicStore::Ptr DynamicStore::open(const DynamicStoreSettings& settings) {
    return std::make_shared<DynamicStore>(
        settings.root, makeResolverBackend(settings.resolver, settings.root / resolverDirectoryName));
}

DynamicStore::Ptr DynamicStore::defaultSession() {
    // Held across the first open, so two threads can't each open a store. It covers the pointer
    // only, not calls on the store.
    std::lock_guard lock(defaultSessionMutex);
    if (!defaultSessionStore) defaultSessionStore = open(DynamicStoreSettings::fromEnvironment());
    return defaultSessionStore;
}

void DynamicStore::setDefaultSession(Ptr store) {
    std::lock_guard lock(defaultSessionMutex);
    defaultSessionStore = std::move(store);
}

std::optional<DynamicStore::Value> DynamicStore::copyValue(const std::string& key) const {
    auto stored = readStored(key);
    // A stored file that can't be read or parsed also counts as no value, so the backend answers
    // then too.
    if (!stored && resolver_ && key == globalDnsKey) return resolver_->currentEntity();
    return stored;
}

bool DynamicStore::setValue(const std::string& key, const Value& value) {
    // Vets the key for writeStored, which uses the file name unchecked.
    if (fileNameFor(key).empty() || !fileio::ensurePrivateDirectory(root_)) return false;
    if (resolver_ && key == globalDnsKey) {
        // A failed sync ends the call before the backend has touched anything.
        if (!value.is_object() || !synchronize()) return false;
        if (auto saved = resolver_->savedEntity(); saved && *saved == value) {
            // The system's own configuration comes back as it was, byte for byte.
            return resolver_->restore() && removeStored(key);
        }
        // Applied before it is recorded, so a refused entity never shows up in a later read.
        if (!resolver_->apply(value)) return false;
        // The backend has synced the system's own configuration before it
        // changed anything; the entity applied is only a record of the change.
        return writeStored(key, value, fileio::Durability::cached);
    }
    return writeStored(key, value, fileio::Durability::synced);
}

bool DynamicStore::synchronize() {
    if (unsynced_.empty()) return true;
    // A failure is remembered but doesn't stop the loop: the remaining files are still synced.
    bool ok = true;
    for (const auto& path : unsynced_) {
        // The directory is the store's own (0700): nobody else can have replaced the file.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            ok = errno == ENOENT && ok;  // removed since: nothing to keep
            continue;
        }
        ok = ::fsync(fd) == 0 && ok;
        ::close(fd);
    }
    // Syncing a file doesn't make its name in the directory durable, so the directory follows
    // once, after all the files.
    const int directory = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ok = directory >= 0 && ::fsync(directory) == 0 && ok;
    if (directory >= 0) ::close(directory);
    // After any failure the whole list stays, and the next call tries every file again.
    if (ok) unsynced_.clear();
    return ok;
}

bool DynamicStore::removeValue(const std::string& key) {
    if (fileNameFor(key).empty()) return false;
    if (resolver_ && key == globalDnsKey) {
        // The record goes only after the restore has succeeded; otherwise the stored entity stays
        // readable.
        if (!fileio::ensurePrivateDirectory(root_) || !synchronize() || !resolver_->restore()) return false;
    }
    return removeStored(key);
}

std::optional<DynamicStore::Value> DynamicStore::readStored(const std::string& key) const {
    auto name = fileNameFor(key);
    if (name.empty() || !fileio::isPrivateDirectory(root_)) return std::nullopt;
    auto bytes = fileio::readFile(root_ / name, false);
    if (!bytes) return std::nullopt;
    // The last argument turns off exceptions: malformed text gives a discarded value, which is
    // then reported as absent.
    auto value = Value::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

bool DynamicStore::writeStored(const std::string& key, const Value& value, Durability durability) {
    const auto path = root_ / fileNameFor(key);
    // Synced values are synced together, by synchronize().
    if (!writeFileAtomically(path, fileio::toBytes(value.dump()), 0600, nullptr, Durability::cached)) return false;
    // Each path is listed once, since one sync covers the latest contents however often the key
    // was written.
    if (durability == Durability::synced && std::find(unsynced_.begin(), unsynced_.end(), path) == unsynced_.end())
        unsynced_.push_back(path);
    return true;
}

bool DynamicStore::removeStored(const std::string& key) {
    // Without a directory there is nothing to remove, which counts as success and doesn't create
    // one.
    if (!fileio::exists(root_)) return true;
    if (!fileio::isPrivateDirectory(root_)) return false;
    return fileio::removeFile(root_ / fileNameFor(key));
}

}  // namespace zelk::platform
