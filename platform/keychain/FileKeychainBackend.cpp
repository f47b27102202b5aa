/*
 * Keeps keychain items in one file encrypted with AES-256-GCM, whose key lies in a second file. A
 * change takes a mutex and then a lock between processes, loads and decrypts the store, edits the
 * item list in memory, and encrypts and replaces the whole file; a lookup stops after loading. The
 * plain text is written by writeItem and read by readItem, which must agree on order and sizes.
 * Folders and files are checked before use, and failures travel up as OSStatus values.
 */
#include "platform/keychain/FileKeychainBackend.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/bundle/UserDirectories.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/PrivateFiles.h"
#include "platform/keychain/detail/ItemRecords.h"

namespace zelk::platform {

using keychain_detail::StoredItem;

namespace {

constexpr std::array<std::uint8_t, 4> kMagic = {'Z', 'K', 'C', 'S'};
// decrypt refuses a file with another number, so raising it makes existing stores unreadable
// unless decrypt learns to read both.
constexpr std::uint8_t kFormatVersion = 1;
// Five bytes. encrypt and decrypt both authenticate exactly this stretch, so it has to cover the
// same bytes in both.
constexpr std::size_t kHeaderSize = kMagic.size() + 1;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// ---------------------------------------------------------------------------
// Secrets in memory are wiped when they are no longer needed.

struct SecretBytes {
    KeychainBytes bytes;
    SecretBytes() = default;
    explicit SecretBytes(KeychainBytes value) : bytes(std::move(value)) {}
    // One owner per buffer; a secret is handed on by moving it.
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept : bytes(std::move(other.bytes)) {}
    ~SecretBytes() {
        // Unlike a plain memset before freeing, this call is not removed by the optimizer.
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

// ---------------------------------------------------------------------------
// The plain text of the store: a count of items, then per item its class, its
// persistent identifier and a list of tagged fields.

enum class Field : std::uint8_t {
    // These numbers are stored in the file. A number in use must keep its meaning, and a new field
    // needs a new one.
    label = 1,
    service = 2,
    account = 3,
    accessGroup = 4,
    generic = 5,
    server = 6,
    accessible = 7,
    accessDescriptor = 8,
    trustedApplication = 9,
    data = 10,
};

// Appends big-endian numbers and tagged fields to a buffer that it refers to but does not own.
class Writer {
public:
    explicit Writer(KeychainBytes& out) : out_(out) {}
    void u8(std::uint8_t value) { out_.push_back(value); }
    void u16(std::uint16_t value) {
        u8(static_cast<std::uint8_t>(value >> 8));
        u8(static_cast<std::uint8_t>(value));
    }
    void u32(std::uint32_t value) {
        // The highest byte goes first: 258 becomes 00 00 01 02.
        for (int shift = 24; shift >= 0; shift -= 8) u8(static_cast<std::uint8_t>(value >> shift));
    }
    void raw(const std::uint8_t* data, std::size_t size) { out_.insert(out_.end(), data, data + size); }
    // One byte of tag, four of length, then the content: the label "ab" becomes 01 00 00 00 02 61
    // 62.
    void field(Field tag, const std::uint8_t* data, std::size_t size) {
        u8(static_cast<std::uint8_t>(tag));
        u32(static_cast<std::uint32_t>(size));
        raw(data, size);
    }
    void field(Field tag, const std::string& text) {
        field(tag, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }

private:
    KeychainBytes& out_;
};

// Reads what Writer wrote from memory it does not own. A read that would pass the end answers
// false, possibly after consuming some bytes, so callers give up at the first failure.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool u8(std::uint8_t& value) {
        if (left() < 1) return false;
        value = data_[offset_++];
        return true;
    }
    bool u16(std::uint16_t& value) {
        std::uint8_t a = 0, b = 0;
        if (!u8(a) || !u8(b)) return false;
        value = static_cast<std::uint16_t>((a << 8) | b);
        return true;
    }
    bool u32(std::uint32_t& value) {
        value = 0;
        for (int i = 0; i < 4; ++i) {
            std::uint8_t byte = 0;
            if (!u8(byte)) return false;
            value = (value << 8) | byte;
        }
        return true;
    }
    // Hands out a pointer into the buffer instead of a copy; it is valid as long as that buffer
    // is.
    bool bytes(std::size_t count, const std::uint8_t*& start) {
        // Comparing with what is left, rather than adding to the offset, cannot overflow for a
        // huge count.
        if (left() < count) return false;
        start = data_ + offset_;
        offset_ += count;
        return true;
    }
    // The offset moves only after a check against this value, so it never passes the size and the
    // subtraction cannot wrap.
    std::size_t left() const { return size_ - offset_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

void writeItem(Writer& out, const StoredItem& item) {
    const auto& a = item.attributes;
    out.u8(static_cast<std::uint8_t>(item.itemClass));
    // Written without a length: readItem expects exactly kPersistentIdSize bytes here.
    out.raw(item.persistentId.data(), item.persistentId.size());

    // The number of fields precedes them in the file, so it is worked out first. It must match the
    // fields written below, or the reader takes the next item for a field or a field for the next
    // item.
    std::uint16_t count = 0;
    for (const auto* text : {&a.label, &a.service, &a.account, &a.accessGroup, &a.generic, &a.server}) {
        if (*text) ++count;
    }
    if (a.accessible) ++count;
    // One for the descriptor and one per application: two texts, an access list with two
    // applications and the data give 2 + 3 + 1 = 6.
    if (a.access) count = static_cast<std::uint16_t>(count + 1 + a.access->trustedApplications.size());
    if (a.data) ++count;
    out.u16(count);

    if (a.label) out.field(Field::label, *a.label);
    if (a.service) out.field(Field::service, *a.service);
    if (a.account) out.field(Field::account, *a.account);
    if (a.accessGroup) out.field(Field::accessGroup, *a.accessGroup);
    if (a.generic) out.field(Field::generic, *a.generic);
    if (a.server) out.field(Field::server, *a.server);
    if (a.accessible) {
        auto value = static_cast<std::uint8_t>(*a.accessible);
        out.field(Field::accessible, &value, 1);
    }
    if (a.access) {
        // The descriptor has to come before the applications, because readItem accepts an
        // application only once the access list exists.
        out.field(Field::accessDescriptor, a.access->descriptor);
        for (const auto& application : a.access->trustedApplications) {
            out.field(Field::trustedApplication, application.path);
        }
    }
    if (a.data) out.field(Field::data, a.data->data(), a.data->size());
}

SecretBytes encodeItems(const std::vector<StoredItem>& items) {
    SecretBytes plain;
    Writer out(plain.bytes);
    // An empty store is therefore four zero bytes, not an empty text.
    out.u32(static_cast<std::uint32_t>(items.size()));
    for (const auto& item : items) writeItem(out, item);
    return plain;
}

bool readText(const std::uint8_t* start, std::uint32_t length, std::optional<std::string>& target) {
    if (target) return false;  // each field at most once
    // A length of zero gives a present but empty text, which stays distinct from a field that was
    // absent.
    target.emplace(reinterpret_cast<const char*>(start), length);
    return true;
}

bool readItem(Reader& in, StoredItem& item) {
    std::uint8_t itemClass = 0;
    const std::uint8_t* id = nullptr;
    std::uint16_t count = 0;
    if (!in.u8(itemClass) || !in.bytes(keychain_detail::kPersistentIdSize, id) || !in.u16(count)) return false;
    // The byte is compared with the known classes before the cast, so no other value gets into an
    // item.
    if (itemClass != static_cast<std::uint8_t>(ItemClass::genericPassword) &&
        itemClass != static_cast<std::uint8_t>(ItemClass::internetPassword)) {
        return false;
    }
    item.itemClass = static_cast<ItemClass>(itemClass);
    item.persistentId.assign(id, id + keychain_detail::kPersistentIdSize);

    auto& a = item.attributes;
    for (std::uint16_t i = 0; i < count; ++i) {
        std::uint8_t tag = 0;
        std::uint32_t length = 0;
        const std::uint8_t* start = nullptr;
        // The length is checked against the bytes left before anything is copied, so a false
        // length ends the read instead of causing a large allocation.
        if (!in.u8(tag) || !in.u32(length) || !in.bytes(length, start)) return false;
        bool ok = true;
        switch (static_cast<Field>(tag)) {
            case Field::label: ok = readText(start, length, a.label); break;
            case Field::service: ok = readText(start, length, a.service); break;
            case Field::account: ok = readText(start, length, a.account); break;
            case Field::accessGroup: ok = readText(start, length, a.accessGroup); break;
            case Field::generic: ok = readText(start, length, a.generic); break;
            case Field::server: ok = readText(start, length, a.server); break;
            case Field::accessible:
                // The length is tested before the first byte is looked at, since an empty field
                // may have no byte there.
                ok = !a.accessible && length == 1 &&
                     (start[0] == static_cast<std::uint8_t>(Accessibility::always) ||
                      start[0] == static_cast<std::uint8_t>(Accessibility::alwaysThisDeviceOnly));
                if (ok) a.accessible = static_cast<Accessibility>(start[0]);
                break;
            case Field::accessDescriptor:
                ok = !a.access;
                if (ok) a.access = AccessList{.descriptor = std::string(reinterpret_cast<const char*>(start), length)};
                break;
            case Field::trustedApplication:
                // The one field that may repeat; it needs the descriptor before it.
                ok = a.access.has_value();
                if (ok) {
                    a.access->trustedApplications.push_back(
                        {std::string(reinterpret_cast<const char*>(start), length)});
                }
                break;
            case Field::data:
                ok = !a.data;
                if (ok) a.data = KeychainBytes(start, start + length);
                break;
            // An unknown tag fails the whole read. If it were skipped, the next save would write
            // the item back without that field.
            default: ok = false;
        }
        if (!ok) return false;
    }
    return true;
}

// Gives the complete list or nothing, so a partly read store can never be saved over the full one.
std::optional<std::vector<StoredItem>> decodeItems(const KeychainBytes& plain) {
    Reader in(plain.data(), plain.size());
    std::uint32_t count = 0;
    if (!in.u32(count)) return std::nullopt;
    std::vector<StoredItem> items;
    // The count is not used to reserve memory; one that is too large simply fails at the first
    // item that is not there.
    for (std::uint32_t i = 0; i < count; ++i) {
        StoredItem item;
        if (!readItem(in, item)) return std::nullopt;
        items.push_back(std::move(item));
    }
    // Bytes after the last item mean that count and content disagree.
    if (in.left() != 0) return std::nullopt;
    return items;
}

// ---------------------------------------------------------------------------
// Encryption: header (magic, version) | nonce | cipher text | tag; the header is
// authenticated as associated data.

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Builds the complete file image in one buffer; a failure in the random source or the cipher gives
// no value.
std::optional<KeychainBytes> encrypt(const SecretBytes& key, const SecretBytes& plain) {
    KeychainBytes out(kMagic.begin(), kMagic.end());
    out.push_back(kFormatVersion);
    // A fresh random nonce for each write, since using one twice under the same key breaks GCM.
    std::array<std::uint8_t, kNonceSize> nonce{};
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) return std::nullopt;
    out.insert(out.end(), nonce.begin(), nonce.end());

    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int length = 0;
    // The order matters: the cipher is chosen first, then the nonce length is set, and only then
    // are key and nonce given. The update without an output buffer feeds the header in as
    // associated data.
    if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.bytes.data(), nonce.data()) != 1 ||
        EVP_EncryptUpdate(context.get(), nullptr, &length, out.data(), kHeaderSize) != 1) {
        return std::nullopt;
    }
    std::size_t cipherStart = out.size();
    // GCM cipher text is as long as its plain text. For an empty store this makes 17 bytes of
    // header and nonce, 4 of content and 16 of tag, 37 in all.
    out.resize(cipherStart + plain.bytes.size() + kTagSize);
    int written = 0;
    if (EVP_EncryptUpdate(context.get(), out.data() + cipherStart, &written, plain.bytes.data(),
                          static_cast<int>(plain.bytes.size())) != 1) {
        return std::nullopt;
    }
    int finalLength = 0;
    if (EVP_EncryptFinal_ex(context.get(), out.data() + cipherStart + written, &finalLength) != 1) return std::nullopt;
    std::size_t tagStart = cipherStart + static_cast<std::size_t>(written + finalLength);
    // The tag exists only after the final step, so it is fetched last and placed directly behind
    // the cipher text.
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + tagStart) != 1) {
        return std::nullopt;
    }
    out.resize(tagStart + kTagSize);
    return out;
}

std::optional<SecretBytes> decrypt(const SecretBytes& key, const KeychainBytes& file) {
    // At least 5 + 12 + 16 = 33 bytes. Without this check the subtraction for the cipher size
    // below could wrap around.
    if (file.size() < kHeaderSize + kNonceSize + kTagSize) return std::nullopt;
    if (!std::equal(kMagic.begin(), kMagic.end(), file.begin()) || file[kMagic.size()] != kFormatVersion) {
        return std::nullopt;
    }
    const std::uint8_t* nonce = file.data() + kHeaderSize;
    const std::uint8_t* cipher = nonce + kNonceSize;
    std::size_t cipherSize = file.size() - kHeaderSize - kNonceSize - kTagSize;
    // A copy, because the control call takes a pointer to memory that is not const, while the file
    // is const here.
    KeychainBytes tag(cipher + cipherSize, cipher + cipherSize + kTagSize);

    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int length = 0;
    // Mirrors the set-up in encrypt, including the header as associated data; any difference makes
    // the tag check fail.
    if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.bytes.data(), nonce) != 1 ||
        EVP_DecryptUpdate(context.get(), nullptr, &length, file.data(), kHeaderSize) != 1) {
        return std::nullopt;
    }
    // The room for a tag keeps the buffer from being empty when there is no cipher text; the real
    // length is set at the end.
    SecretBytes plain{KeychainBytes(cipherSize + kTagSize)};
    int written = 0;
    if (EVP_DecryptUpdate(context.get(), plain.bytes.data(), &written, cipher, static_cast<int>(cipherSize)) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
        return std::nullopt;
    }
    int finalLength = 0;
    // This step compares the tag. Until it succeeds the decrypted bytes are unverified, so they
    // are returned only afterwards, and on failure they are wiped as the function leaves.
    if (EVP_DecryptFinal_ex(context.get(), plain.bytes.data() + written, &finalLength) != 1) return std::nullopt;
    plain.bytes.resize(static_cast<std::size_t>(written + finalLength));
    return plain;
}

// ---------------------------------------------------------------------------
// Files.

class FileDescriptor {
public:
    // Takes ownership of the descriptor; a negative value stands for none and is not closed.
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives up ownership: the caller must close the result, and the destructor then does nothing.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

/// Tells on standard error, once per process for each text, why the store cannot be used.
void reportOnce(const std::string& text) {
    static std::mutex mutex;
    static std::set<std::string> reported;
    std::lock_guard lock(mutex);
    // Inserting succeeds only for a text not seen before, which is what limits the output to once.
    if (reported.insert(text).second) std::fprintf(stderr, "FileKeychainBackend: %s\n", text.c_str());
}

std::filesystem::path directoryOf(const std::filesystem::path& file) {
    // A bare file name has no parent path; its folder is the current one.
    return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

/// The folder of one of the store's files must be the user's own, a real folder
/// that nobody else may enter: made so when `create`, else an absent one will do
/// (there is nothing in it to read). Anything else is refused and reported.
bool checkFolder(const std::filesystem::path& file, bool create) {
    const auto folder = directoryOf(file);
    std::error_code error;
    // errno is looked at only after access has failed, when it holds the reason. Reasons other
    // than absence go on to the full check.
    if (!create && ::access(folder.c_str(), F_OK) != 0 && errno == ENOENT) return true;
    if (ensurePrivateDirectory(folder, &error)) return true;
    reportOnce("refusing the folder " + folder.string() + ": " + error.message());
    return false;
}

/// One of the store's files, when present, must be the user's own regular file
/// that only the user may read: tightened so, else refused and reported.
bool checkFile(const std::filesystem::path& file) {
    std::error_code error;
    if (securePrivateFile(file, &error)) return true;
    reportOnce("refusing the file " + file.string() + ": " + error.message());
    return false;
}

enum class ReadOutcome { ok, missing, failed };

/// Reads one of the store's files, after checking its folder and itself.
ReadOutcome readWholeFile(const std::filesystem::path& path, KeychainBytes& out) {
    if (!checkFolder(path, false) || !checkFile(path)) return ReadOutcome::failed;
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link, even one put
    // there after the check above.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // A missing file is told apart from a failure because callers treat it as a store or key not
    // made yet.
    if (!fd) return errno == ENOENT ? ReadOutcome::missing : ReadOutcome::failed;
    struct stat info {};
    // Asks about the opened descriptor rather than the path, so the answer concerns the very file
    // that is read below.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return ReadOutcome::failed;
    out.clear();
    std::array<std::uint8_t, 16384> buffer{};
    for (;;) {
        ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
        if (count < 0) {
            // A signal interrupted the read before any data arrived; trying again loses nothing.
            if (errno == EINTR) continue;
            return ReadOutcome::failed;
        }
        if (count == 0) break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + count);
    }
    return ReadOutcome::ok;
}

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t count = ::write(fd, data, size);
        if (count < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // write may take fewer bytes than offered, so the loop goes on with the rest.
        data += count;
        size -= static_cast<std::size_t>(count);
    }
    return true;
}

// Flushes the folder's entry for a newly made file, which syncing the file alone need not do. This
// is best effort: the caller is not told of a failure.
void syncDirectory(const std::filesystem::path& directory) {
    FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

/// Replaces the store file (mode 0600) atomically, making its folder when missing.
bool replaceStoreFile(const std::filesystem::path& path, const KeychainBytes& bytes) {
    return checkFolder(path, true) && writeFileAtomically(path, bytes);
}

OSStatus readKey(const std::filesystem::path& path, std::optional<SecretBytes>& key) {
    SecretBytes bytes;
    switch (readWholeFile(path, bytes.bytes)) {
        // A missing key is a success with no key set. The caller decides: loadStore refuses,
        // saveStore makes a new one.
        case ReadOutcome::missing: key.reset(); return errSecSuccess;
        case ReadOutcome::failed: return errSecIO;
        case ReadOutcome::ok: break;
    }
    // The cipher reads 32 bytes from a bare pointer without knowing the buffer's size, so a key of
    // another length must not get past here.
    if (bytes.bytes.size() != kKeySize) return errSecAuthFailed;
    key.emplace(std::move(bytes));
    return errSecSuccess;
}

/// Makes a new key file; when another process made one first, reads that one.
OSStatus createKey(const std::filesystem::path& path, std::optional<SecretBytes>& key) {
    if (!checkFolder(path, true)) return errSecIO;
    // With O_EXCL just one process can create the file; the others get EEXIST and read the key
    // that is there.
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return errno == EEXIST ? readKey(path, key) : errSecIO;
    SecretBytes bytes{KeychainBytes(kKeySize)};
    if (RAND_bytes(bytes.bytes.data(), static_cast<int>(kKeySize)) != 1) {
        ::unlink(path.c_str());
        return errSecInternalComponent;
    }
    // The key must be on disk before a store encrypted with it is, as the store cannot be opened
    // without it.
    bool ok = writeAll(fd.get(), bytes.bytes.data(), kKeySize) && ::fsync(fd.get()) == 0;
    // The descriptor is released first so that the destructor does not close it again. The close
    // stands before ok in the condition, so it also runs after a failed write.
    ok = ::close(fd.release()) == 0 && ok;
    if (!ok) {
        ::unlink(path.c_str());
        return errSecIO;
    }
    syncDirectory(directoryOf(path));
    key.emplace(std::move(bytes));
    return errSecSuccess;
}

/// The store's items as they are on disk (none when there is no store file yet).
struct LoadedStore {
    std::vector<StoredItem> items;
    bool exists = false;
    // Kept from loading so that saving uses the same key without reading the file again; not set
    // when there was no store file.
    std::optional<SecretBytes> key;
};

OSStatus loadStore(const FileKeychainBackend::Settings& settings, LoadedStore& store) {
    KeychainBytes file;
    switch (readWholeFile(settings.storeFile, file)) {
        case ReadOutcome::missing: store.exists = false; return errSecSuccess;
        case ReadOutcome::failed: return errSecIO;
        case ReadOutcome::ok: store.exists = true; break;
    }
    if (auto status = readKey(settings.keyFile, store.key); status != errSecSuccess) return status;
    // A store without its key cannot be read. Stopping here also keeps saveStore from making a new
    // key and replacing items that the old key could still open.
    if (!store.key) return errSecAuthFailed;
    auto plain = decrypt(*store.key, file);
    // A wrong key, changed bytes, another format version and a cut-off file all end up here with
    // the same status.
    if (!plain) return errSecDecode;
    auto items = decodeItems(plain->bytes);
    if (!items) return errSecDecode;
    store.items = std::move(*items);
    return errSecSuccess;
}

OSStatus saveStore(const FileKeychainBackend::Settings& settings, LoadedStore& store) {
    // Reached without a key only for a new store. A key file may exist all the same, so it is
    // tried before one is created.
    if (!store.key) {
        if (auto status = readKey(settings.keyFile, store.key); status != errSecSuccess) return status;
        if (!store.key) {
            if (auto status = createKey(settings.keyFile, store.key); status != errSecSuccess) return status;
        }
    }
    // The list is always written out whole, even when one item changed.
    auto plain = encodeItems(store.items);
    auto sealed = encrypt(*store.key, plain);
    if (!sealed) return errSecInternalComponent;
    return replaceStoreFile(settings.storeFile, *sealed) ? errSecSuccess : errSecIO;
}

/// An exclusive lock between processes that change the same store, held on a
/// file beside it (the store itself is replaced on every write).
class StoreLock {
public:
    // Blocks until the lock is free. The constructor reports no failure itself, so callers must
    // ask held() before they touch the store.
    explicit StoreLock(const std::filesystem::path& storeFile) {
        auto path = storeFile;
        path += ".lock";
        if (!checkFolder(storeFile, true) || !checkFile(path)) return;
        // Released from the temporary owner, which would otherwise close the descriptor at the end
        // of this statement.
        fd_ = FileDescriptor(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)).release();
        if (fd_ < 0) return;
        // A signal can interrupt the wait, which is then resumed; any other error leaves the lock
        // not held.
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(fd_);
                fd_ = -1;
                return;
            }
        }
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    ~StoreLock() {
        // Closing drops the lock. The lock file stays, because removing it would let one process
        // lock the old file while another locks a new one of the same name.
        if (fd_ >= 0) ::close(fd_);
    }
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

/// errSecNotAvailable (reported once) when the settings name no place for the store.
OSStatus checkSettings(const FileKeychainBackend::Settings& settings) {
    // Both paths are needed; having just one of them counts as having no place.
    if (!settings.storeFile.empty() && !settings.keyFile.empty()) return errSecSuccess;
    reportOnce(
        "no place for the keychain: the user's home folder is unknown (no HOME, no home in the password "
        "database) and " +
        std::string(FileKeychainBackend::kStoreFileSetting) + " or " + FileKeychainBackend::kKeyFileSetting +
        " is not set");
    return errSecNotAvailable;
}

}  // namespace

FileKeychainBackend::Settings FileKeychainBackend::defaultSettings() {
    Settings settings;
    // A variable that is set but empty counts as not set. If the data folder is unknown too, the
    // path stays empty and checkSettings turns that into errSecNotAvailable on use.
    if (const char* store = std::getenv(kStoreFileSetting); store && *store) {
        settings.storeFile = store;
    } else if (const auto data = userDataDirectory()) {
        settings.storeFile = *data / "zelkvpn" / "keychain" / "items.zkc";
    }
    // Chosen independently of the store path, so either file can be moved without the other.
    if (const char* key = std::getenv(kKeyFileSetting); key && *key) {
        settings.keyFile = key;
    } else if (const auto config = userConfigDirectory()) {
        settings.keyFile = *config / "zelkvpn" / "keychain.key";
    }
    return settings;
}

FileKeychainBackend::FileKeychainBackend(Settings settings) : settings_(std::move(settings)) {}

KeychainBackend::Ptr FileKeychainBackend::make(Settings settings) {
    return std::make_shared<FileKeychainBackend>(std::move(settings));
}

// Runs one cycle of loading, changing and saving. The function passed in edits the loaded list in
// place, and its status decides whether the result is saved.
template <class Change>
OSStatus FileKeychainBackend::modify(Change&& change) {
    // Checked before the lock, whose own path is derived from the store's.
    if (auto status = checkSettings(settings_); status != errSecSuccess) return status;
    // The mutex comes first and the file lock second; both are held until the save is done.
    std::lock_guard guard(mutex_);
    StoreLock lock(settings_.storeFile);
    if (!lock.held()) return errSecIO;
    LoadedStore store;
    // Loading happens under the lock. Otherwise two processes could start from the same list and
    // the later save would drop the earlier one's change.
    if (auto status = loadStore(settings_, store); status != errSecSuccess) return status;
    // A refused change returns before saving: the file stays as it was, and edits already made to
    // the list are discarded with it.
    if (auto status = change(store.items); status != errSecSuccess) return status;
    return saveStore(settings_, store);
}

OSStatus FileKeychainBackend::add(const KeychainQuery& item, KeychainResult* result) {
    // Collected locally so that the caller's result is filled only once the item is on disk, not
    // when saving fails after the item was added to the list.
    KeychainResult added;
    auto status = modify([&](std::vector<StoredItem>& items) { return keychain_detail::addItem(items, item, &added); });
    if (status == errSecSuccess && result) *result = std::move(added);
    return status;
}

OSStatus FileKeychainBackend::copyMatching(const KeychainQuery& query, KeychainResult* result) {
    if (auto status = checkSettings(settings_); status != errSecSuccess) return status;
    // Writers replace the file in one rename, so a reader needs no lock between processes.
    std::lock_guard guard(mutex_);
    LoadedStore store;
    if (auto status = loadStore(settings_, store); status != errSecSuccess) return status;
    return keychain_detail::copyMatchingItem(store.items, query, result);
}

OSStatus FileKeychainBackend::update(const KeychainQuery& query, const KeychainAttributes& changes) {
    // The status of updateItems passes through modify, so an update that fails leaves the store
    // file unwritten.
    return modify([&](std::vector<StoredItem>& items) { return keychain_detail::updateItems(items, query, changes); });
}

OSStatus FileKeychainBackend::deleteItems(const KeychainQuery& query) {
    // Deleting rewrites the store without the items; the key file stays and serves the next save.
    return modify([&](std::vector<StoredItem>& items) { return keychain_detail::deleteItems(items, query); });
}

}  // namespace zelk::platform
