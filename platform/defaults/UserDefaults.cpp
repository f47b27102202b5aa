/*
 * Keeps one suite of user defaults in memory, backed by a JSON file that is loaded on construction
 * and rewritten after changes. Reads take the stored value first and fall back to the registered
 * defaults, which are not saved. A change is made under mutex_, then written by flush() and
 * announced to observers with that lock released. Generation counters tell flush() whether the
 * file is behind memory. When the existing file can be neither read nor moved aside, writable_
 * turns false and changes stay in memory.
 */
#include "platform/defaults/UserDefaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "platform/bundle/Bundle.h"
#include "platform/bundle/UserDirectories.h"
#include "platform/defaults/DefaultsJSON.h"
#include "platform/files/AtomicFile.h"
#include "platform/json/BoundedJSON.h"

namespace zelk::platform {

namespace {

using Json = nlohmann::json;

// A file that does not hold a store.
using CorruptFile = DefaultsJSONError;

// A store of preferences is a few KB; a larger file was not written here.
constexpr std::size_t maxFileBytes = std::size_t{16} * 1024 * 1024;

std::string errnoText(int error) { return std::strerror(error); }

// Number text in the shortest form that reads back the same.
std::string numberText(double value) {
    // The shortest form of a double needs at most 24 characters, as in "-1.7976931348623157e+308",
    // so the conversion cannot run out of room.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// std::from_chars accepts neither leading blanks nor a plus sign, so both are stripped here. The
// view points into `text`, which must outlive it.
std::string_view trimmedNumberText(const std::string& text) {
    std::string_view view(text);
    while (!view.empty() && (view.front() == ' ' || view.front() == '\t' || view.front() == '\n')) {
        view.remove_prefix(1);
    }
    if (!view.empty() && view.front() == '+') view.remove_prefix(1);
    return view;
}

std::int64_t clampToInteger(double value) {
    if (std::isnan(value)) return 0;
    // As a double this literal rounds to 2^63, the first value too large for the integer. Casting
    // an out-of-range double is undefined, so both ends are clamped before the cast, which drops
    // the fraction: -2.7 gives -2.
    if (value >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

// Reads the longest number at the start and ignores what follows: "12.5 ms" gives 12.5. Gives none
// when there is no number or it does not fit a double.
std::optional<double> parseDouble(const std::string& text) {
    const std::string_view view = trimmedNumberText(text);
    double value = 0;
    const auto result = std::from_chars(view.data(), view.data() + view.size(), value);
    if (result.ec != std::errc()) return std::nullopt;
    return value;
}

// Takes the leading digits, so "42abc" gives 42 and "3.9" gives 3. Text without digits gives 0,
// and a number too large for 64 bits is clamped towards its sign.
std::int64_t parseInteger(const std::string& text) {
    const std::string_view view = trimmedNumberText(text);
    std::int64_t value = 0;
    const auto result = std::from_chars(view.data(), view.data() + view.size(), value);
    if (result.ec == std::errc()) return value;
    if (result.ec == std::errc::result_out_of_range) {
        return view.front() == '-' ? std::numeric_limits<std::int64_t>::min()
                                   : std::numeric_limits<std::int64_t>::max();
    }
    return 0;
}

// Skips blanks, one sign and leading zeros, then judges a single character. "007" is true through
// its 7 and "yes" through its y, while "000", "no" and "0.5" are false, the last because '.'
// follows the zero.
bool textIsTrue(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    while (i < text.size() && text[i] == '0') ++i;
    if (i >= text.size()) return false;
    const char c = text[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// Creates each missing component of `directory` with mode 0700.
bool makeDirectories(const std::filesystem::path& directory, std::string& error) {
    std::filesystem::path current;
    for (const auto& part : directory) {
        current /= part;
        // EEXIST is the normal answer for components already there, and their mode is left alone.
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot create " + current.string() + ": " + errnoText(errno);
            return false;
        }
    }
    // A plain file in the way also answers EEXIST above, so only this check proves that the result
    // is a directory.
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        error = directory.string() + " is not a directory";
        return false;
    }
    return true;
}

std::string timestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &utc);
    return buffer;
}

// Guards the slot below, both its lazy filling and its replacement.
std::mutex gStandardMutex;
UserDefaults::Ptr& standardSlot() {
    static UserDefaults::Ptr defaults;
    return defaults;
}

}  // namespace

// ---------------------------------------------------------------------------
// Observations

DefaultsObservation& DefaultsObservation::operator=(DefaultsObservation&& other) noexcept {
    // The registration held so far is ended first, or its observer would stay registered with no
    // handle to remove it. Without the self test, assigning an object to itself would end its own
    // registration.
    if (this != &other) {
        invalidate();
        remove_ = std::exchange(other.remove_, {});
    }
    return *this;
}

void DefaultsObservation::invalidate() {
    // Emptying remove_ before the call makes a second or nested invalidate() do nothing.
    if (auto remove = std::exchange(remove_, {})) remove();
}

// The observers of one store, under a mutex of their own. The store shares ownership and
// observations hold weak references, so an observation may outlive its store.
struct UserDefaults::Registry {
    struct Entry {
        std::uint64_t id;
        ObservingOptions options;
        Observer observer;
        // Cleared on invalidation, so that a notification already working from a copied list skips
        // this entry. A call that is already running is not waited for.
        std::atomic<bool> active{true};
    };

    std::mutex mutex;
    std::uint64_t nextId = 1;
    std::unordered_map<std::string, std::vector<std::shared_ptr<Entry>>> byKey;

    // Returns a copy, so observers run without the mutex and may add or remove observations
    // themselves.
    std::vector<std::shared_ptr<Entry>> entries(const std::string& key) {
        std::lock_guard lock(mutex);
        auto it = byKey.find(key);
        return it == byKey.end() ? std::vector<std::shared_ptr<Entry>>{} : it->second;
    }

    void remove(const std::string& key, std::uint64_t id) {
        std::lock_guard lock(mutex);
        auto it = byKey.find(key);
        if (it == byKey.end()) return;
        auto& list = it->second;
        list.erase(std::remove_if(list.begin(), list.end(), [id](const auto& e) { return e->id == id; }), list.end());
        // Dropping empty lists keeps the map from growing with keys that nobody observes any more.
        if (list.empty()) byKey.erase(it);
    }
};

// ---------------------------------------------------------------------------
// Store

UserDefaults::UserDefaults(std::string suiteName, std::filesystem::path rootDirectory)
    : suiteName_(std::move(suiteName)), registry_(std::make_shared<Registry>()) {
    // The name becomes a single directory below the root. A slash or ".." would lead elsewhere,
    // and a NUL would cut the path short in the system calls.
    if (suiteName_.empty() || suiteName_ == "." || suiteName_ == ".." || suiteName_.find('/') != std::string::npos ||
        suiteName_.find('\0') != std::string::npos) {
        throw std::invalid_argument("invalid user defaults suite name: " + suiteName_);
    }
    if (rootDirectory.empty()) rootDirectory = defaultRootDirectory();
    directory_ = rootDirectory / suiteName_;
    file_ = directory_ / fileName;
    load();
}

// Gives a change whose earlier write failed one more try; with nothing outstanding it writes
// nothing.
UserDefaults::~UserDefaults() { flush(); }

UserDefaults::Ptr UserDefaults::standard() {
    std::lock_guard lock(gStandardMutex);
    auto& slot = standardSlot();
    // Created while the lock is held, so threads asking at the same time share one store rather
    // than two writing the same file.
    if (!slot) slot = std::make_shared<UserDefaults>(Bundle::main()->bundleIdentifier());
    return slot;
}

void UserDefaults::setStandard(Ptr defaults) {
    // Must be declared before the lock: locals are destroyed in reverse order, so the mutex is
    // released before the old store goes.
    Ptr previous;
    std::lock_guard lock(gStandardMutex);
    previous = std::exchange(standardSlot(), std::move(defaults));
    // `previous` is released after the lock (its destructor writes the file).
}

std::filesystem::path UserDefaults::defaultRootDirectory() {
    if (auto config = userConfigDirectory()) return *config;
    // The user id in the name keeps the fallback directories of different users apart.
    return std::filesystem::temp_directory_path() / ("zelkvpn-config-" + std::to_string(::getuid()));
}

void UserDefaults::report(const std::string& message) const {
    std::cerr << "UserDefaults(" << suiteName_ << "): " << message << std::endl;
}

void UserDefaults::load() {
    const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is the normal first start: the store is empty and the first change
        // creates the file.
        if (errno == ENOENT) return;
        // Makes flush() refuse, so content that could not be read is not overwritten by a nearly
        // empty store.
        writable_ = false;
        report("cannot read " + file_.string() + ": " + errnoText(errno) +
               "; the file is kept and changes stay in memory");
        return;
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
            // Past the bound the parse refuses the file: no need to read the rest.
            if (text.size() > maxFileBytes) break;
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // Saved because close may change errno. An interrupted read does not get here and is
            // simply repeated.
            const int error = errno;
            ::close(fd);
            writable_ = false;
            report("cannot read " + file_.string() + ": " + errnoText(error) +
                   "; the file is kept and changes stay in memory");
            return;
        }
    }
    ::close(fd);

    std::string problem;
    try {
        const Json json = parseJSON(text, maxFileBytes);
        if (!json.is_object()) throw CorruptFile("the top level is not an object");
        // Filled apart from stored_, so a bad item halfway through leaves the store empty instead
        // of partly loaded.
        DefaultsDictionary values;
        // Top-level keys are taken as they are, without unescaping, because writeFile() writes
        // them that way. A top-level "$date" is therefore an ordinary key.
        for (const auto& [key, item] : json.items()) values.emplace(key, defaultsValueFromJSON(item));
        stored_ = std::move(values);
        return;
    } catch (const Json::exception& e) {
        problem = e.what();
    } catch (const CorruptFile& e) {
        problem = e.what();
    }

    // Keep the damaged file for inspection; start empty.
    const std::string base = file_.string() + ".corrupt-" + timestamp();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string aside = attempt == 0 ? base : base + "-" + std::to_string(attempt);
        // RENAME_NOREPLACE fails with EEXIST when the name is taken, so damaged files set aside
        // earlier survive. The names tried are the base, then base-1 up to base-99; other errors
        // end the loop.
        if (::renameat2(AT_FDCWD, file_.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            report("corrupt file " + file_.string() + " (" + problem + ") moved to " + aside +
                   "; starting with empty defaults");
            // writable_ is left alone here: the name is free again and the next change writes a
            // new file.
            return;
        }
        if (errno != EEXIST) break;
    }
    writable_ = false;
    report("corrupt file " + file_.string() + " (" + problem + ") cannot be moved aside: " + errnoText(errno) +
           "; the file is kept and changes stay in memory");
}

bool UserDefaults::writeFile(const DefaultsDictionary& values) {
    std::string error;
    if (!makeDirectories(directory_, error)) {
        report(error);
        return false;
    }
    Json json = Json::object();
    for (const auto& [key, value] : values) json[key] = defaultsValueToJSON(value);
    // With the replace handler, invalid UTF-8 in a string is written as the replacement character.
    // The default handler would throw, and one bad string would then stop the whole store from
    // being saved.
    const std::string text = json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";

    std::error_code writeError;
    if (!writeFileAtomically(file_, std::string_view(text), 0600, &writeError)) {
        report("cannot replace " + file_.string() + ": " + writeError.message());
        return false;
    }
    return true;
}

// Writers coalesce: whoever holds the file lock writes the newest state, and
// a writer whose change has already been written by another returns at once.
bool UserDefaults::flush() {
    // Held through the whole write, so an older snapshot cannot land on top of a newer one. The
    // order is fileMutex_ before mutex_; taking them the other way round could deadlock.
    std::lock_guard fileLock(fileMutex_);
    DefaultsDictionary snapshot;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        // Nothing is outstanding, yet a store that cannot be written still answers false.
        if (generation_ == writtenGeneration_) return writable_;
        if (!writable_) return false;
        // The copy lets the slow disk write run without mutex_, so readers and other setters are
        // not held up.
        snapshot = stored_;
        generation = generation_;
    }
    if (!writeFile(snapshot)) return false;
    // Records the generation of the snapshot, not the current one. If generation 5 was written
    // while a setter moved on to 6, the counters still differ and that setter's flush() writes 6.
    // A failed write leaves this behind, so a later flush() tries again.
    writtenGeneration_ = generation;
    return true;
}

bool UserDefaults::synchronize() { return flush(); }

// The caller must hold mutex_, as both maps are read here.
std::optional<DefaultsValue> UserDefaults::effectiveLocked(const std::string& key) const {
    if (auto it = stored_.find(key); it != stored_.end()) return it->second;
    if (auto it = registered_.find(key); it != registered_.end()) return it->second;
    return std::nullopt;
}

// No value means remove. File and observers are judged separately: storing a value equal to the
// registered default changes the file but not what readers see, so nobody is notified. Removing a
// stored 5 above a registered 3 is announced as a change from 5 to 3.
void UserDefaults::set(std::optional<DefaultsValue> value, const std::string& key) {
    std::vector<Change> changes;
    bool storedChanged = false;
    {
        std::lock_guard lock(mutex_);
        auto oldValue = effectiveLocked(key);
        auto it = stored_.find(key);
        if (value) {
            if (it == stored_.end()) {
                stored_.emplace(key, *value);
                storedChanged = true;
            } else if (!(it->second == *value)) {
                it->second = *value;
                storedChanged = true;
            }
        } else if (it != stored_.end()) {
            stored_.erase(it);
            storedChanged = true;
        }
        if (storedChanged) ++generation_;
        auto newValue = effectiveLocked(key);
        if (oldValue != newValue) changes.push_back({key, std::move(oldValue), std::move(newValue)});
    }
    // Must come after mutex_ is released, because flush() takes it again. The result is ignored:
    // after a failed write the new value still holds in memory and observers still hear of it.
    if (storedChanged) flush();
    notify(changes);
}

void UserDefaults::registerDefaults(const DefaultsDictionary& defaults) {
    std::vector<Change> changes;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, value] : defaults) {
            auto oldValue = effectiveLocked(key);
            // Replaces or adds the given keys and keeps other registered ones. Under a stored
            // value the effective value stays the same, so no change is recorded.
            registered_.insert_or_assign(key, value);
            auto newValue = effectiveLocked(key);
            if (oldValue != newValue) changes.push_back({key, std::move(oldValue), std::move(newValue)});
        }
    }
    notify(changes);
}

// Calls the observers on the thread that made the change, holding neither the store's nor the
// registry's lock, so they may read or set defaults. Setting a key from its own observer notifies
// again from inside the call.
void UserDefaults::notify(const std::vector<Change>& changes) {
    for (const auto& change : changes) {
        for (const auto& entry : registry_->entries(change.key)) {
            // Looked up just before each call, so an observer invalidated by one that ran earlier
            // in this loop is skipped.
            if (!entry->active.load()) continue;
            DefaultsChange record{.key = change.key};
            if (entry->options.new_) record.newValue = change.newValue;
            if (entry->options.old) record.oldValue = change.oldValue;
            entry->observer(record);
        }
    }
}

DefaultsObservation UserDefaults::addObserver(const std::string& key, ObservingOptions options, Observer observer) {
    auto entry = std::make_shared<Registry::Entry>();
    entry->options = options;
    entry->observer = std::move(observer);
    {
        std::lock_guard lock(registry_->mutex);
        entry->id = registry_->nextId++;
        // Registered before the initial call, so a change made in between is not missed, though
        // another thread's change may be delivered before the initial record.
        registry_->byKey[key].push_back(entry);
    }
    // Weak references keep the handle from prolonging the life of the store or the observer. The
    // flag is cleared before the removal, to stop notifications that already hold a copy of the
    // list.
    DefaultsObservation observation([weakRegistry = std::weak_ptr<Registry>(registry_),
                                     weakEntry = std::weak_ptr<Registry::Entry>(entry), key, id = entry->id] {
        if (auto e = weakEntry.lock()) e->active.store(false);
        if (auto registry = weakRegistry.lock()) registry->remove(key, id);
    });
    if (options.initial) {
        DefaultsChange record{.key = key, .isInitial = true};
        if (options.new_) record.newValue = object(key);
        // Runs before the caller has the observation in hand, so the observer cannot yet
        // invalidate it through that handle.
        entry->observer(record);
    }
    return observation;
}

// ---------------------------------------------------------------------------
// Reading

std::optional<DefaultsValue> UserDefaults::object(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return effectiveLocked(key);
}

// Converts numbers and Booleans to text: 42 gives "42" and true gives "1". Dates, data, lists and
// dictionaries give none.
std::optional<std::string> UserDefaults::string(const std::string& key) const {
    const auto value = object(key);
    if (!value) return std::nullopt;
    if (const auto* text = value->getIf<std::string>()) return *text;
    if (const auto* n = value->getIf<std::int64_t>()) return std::to_string(*n);
    if (const auto* d = value->getIf<double>()) return numberText(*d);
    if (const auto* b = value->getIf<bool>()) return std::string(*b ? "1" : "0");
    return std::nullopt;
}

// The lenient reading: a missing key or a type without a number gives 0, which a caller cannot
// tell from a stored 0. value<std::int64_t>() keeps them apart.
std::int64_t UserDefaults::integer(const std::string& key) const {
    const auto value = object(key);
    if (!value) return 0;
    if (const auto* n = value->getIf<std::int64_t>()) return *n;
    if (const auto* d = value->getIf<double>()) return clampToInteger(*d);
    if (const auto* b = value->getIf<bool>()) return *b ? 1 : 0;
    if (const auto* text = value->getIf<std::string>()) return parseInteger(*text);
    return 0;
}

double UserDefaults::double_(const std::string& key) const {
    const auto value = object(key);
    if (!value) return 0;
    if (const auto* d = value->getIf<double>()) return *d;
    // Integers beyond 2^53 may be rounded, since a double cannot hold them all.
    if (const auto* n = value->getIf<std::int64_t>()) return static_cast<double>(*n);
    if (const auto* b = value->getIf<bool>()) return *b ? 1 : 0;
    if (const auto* text = value->getIf<std::string>()) return parseDouble(*text).value_or(0);
    return 0;
}

bool UserDefaults::bool_(const std::string& key) const {
    const auto value = object(key);
    if (!value) return false;
    if (const auto* b = value->getIf<bool>()) return *b;
    if (const auto* n = value->getIf<std::int64_t>()) return *n != 0;
    if (const auto* d = value->getIf<double>()) return *d != 0;
    if (const auto* text = value->getIf<std::string>()) return textIsTrue(*text);
    return false;
}

// These go through value<T>(), which has no conversions for such types: a value of another type
// gives none.
std::optional<DefaultsData> UserDefaults::data(const std::string& key) const { return value<DefaultsData>(key); }
std::optional<DefaultsList> UserDefaults::array(const std::string& key) const { return value<DefaultsList>(key); }
std::optional<DefaultsDictionary> UserDefaults::dictionary(const std::string& key) const {
    return value<DefaultsDictionary>(key);
}
std::optional<DefaultsDate> UserDefaults::date(const std::string& key) const { return value<DefaultsDate>(key); }

std::optional<std::vector<std::string>> UserDefaults::stringArray(const std::string& key) const {
    const auto list = array(key);
    if (!list) return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(list->size());
    for (const auto& item : *list) {
        const auto* text = item.getIf<std::string>();
        // One item that is not text voids the whole result instead of being left out. An empty
        // list gives an empty vector, not none.
        if (!text) return std::nullopt;
        texts.push_back(*text);
    }
    return texts;
}

template <class T>
std::optional<T> UserDefaults::value(const std::string& key) const {
    auto found = object(key);
    if (!found) return std::nullopt;
    if (auto* exact = std::get_if<T>(&*found)) return std::move(*exact);
    if constexpr (std::is_same_v<T, bool>) {
        if (const auto* n = found->getIf<std::int64_t>(); n && (*n == 0 || *n == 1)) return *n == 1;
        if (const auto* d = found->getIf<double>(); d && (*d == 0 || *d == 1)) return *d == 1;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        if (const auto* b = found->getIf<bool>()) return *b ? 1 : 0;
        // NaN fails the trunc comparison and infinities fail the range. The upper bound is
        // exclusive because 2^63 does not fit, while -2^63 does.
        if (const auto* d = found->getIf<double>();
            d && std::trunc(*d) == *d && *d >= -9223372036854775808.0 && *d < 9223372036854775808.0) {
            return static_cast<std::int64_t>(*d);
        }
    } else if constexpr (std::is_same_v<T, double>) {
        if (const auto* b = found->getIf<bool>()) return *b ? 1.0 : 0.0;
        if (const auto* n = found->getIf<std::int64_t>()) return static_cast<double>(*n);
    }
    return std::nullopt;
}

// The template body is in this source file, so other sources can link only against the types
// instantiated here. A new T needs its own line.
template std::optional<std::string> UserDefaults::value<std::string>(const std::string&) const;
template std::optional<std::int64_t> UserDefaults::value<std::int64_t>(const std::string&) const;
template std::optional<double> UserDefaults::value<double>(const std::string&) const;
template std::optional<bool> UserDefaults::value<bool>(const std::string&) const;
template std::optional<DefaultsDate> UserDefaults::value<DefaultsDate>(const std::string&) const;
template std::optional<DefaultsData> UserDefaults::value<DefaultsData>(const std::string&) const;
template std::optional<DefaultsList> UserDefaults::value<DefaultsList>(const std::string&) const;
template std::optional<DefaultsDictionary> UserDefaults::value<DefaultsDictionary>(const std::string&) const;

}  // namespace zelk::platform
