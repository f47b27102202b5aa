#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/defaults/DefaultsValue.h"

namespace zelk::platform {

/// What an observer of a key wants to be told.
struct ObservingOptions {
    /// Call the observer once at once, while it is added, with the current value.
    bool initial = false;
    /// Hand the value after the change in `DefaultsChange::newValue`.
    bool new_ = false;
    /// Hand the value before the change in `DefaultsChange::oldValue`.
    bool old = false;
};

/// One call of a key observer.
struct DefaultsChange {
    std::string key;
    /// The effective value after the change (none when the key is now absent); only with `new_`.
    std::optional<DefaultsValue> newValue;
    /// The effective value before the change; only with `old`, never in the initial call.
    std::optional<DefaultsValue> oldValue;
    /// True for the call made at once because of the `initial` option.
    bool isInitial = false;
};

/// Keeps a key observer registered. Destroying it, or `invalidate()`, removes
/// the observer; no call starts after that on the removing thread. It may
/// outlive its store.
class DefaultsObservation {
public:
    DefaultsObservation() = default;
    explicit DefaultsObservation(std::function<void()> remove) : remove_(std::move(remove)) {}
    DefaultsObservation(DefaultsObservation&& other) noexcept : remove_(std::exchange(other.remove_, {})) {}
    DefaultsObservation& operator=(DefaultsObservation&& other) noexcept;
    DefaultsObservation(const DefaultsObservation&) = delete;
    DefaultsObservation& operator=(const DefaultsObservation&) = delete;
    ~DefaultsObservation() { invalidate(); }

    void invalidate();
    bool isValid() const { return static_cast<bool>(remove_); }

private:
    std::function<void()> remove_;
};

/// A typed key-value store of settings for one suite (a bundle identifier),
/// persisted as JSON in `<root>/<suite>/defaults.json`, where root is
/// `$XDG_CONFIG_HOME` (or `$HOME/.config`) unless given.
///
/// Values answered for a key: its stored value, else its registered default,
/// else none. Registered defaults live in memory only. Every change is written
/// to the file before the call returns (atomically: temporary file, fsync,
/// rename). Safe to use from any thread; observers run on the thread that
/// made the change, after it, outside the store's locks.
class UserDefaults {
public:
    using Ptr = std::shared_ptr<UserDefaults>;
    using Observer = std::function<void(const DefaultsChange&)>;
    static constexpr const char* fileName = "defaults.json";

    /// Opens the store of `suiteName` under `rootDirectory` (empty: the
    /// default root). Throws std::invalid_argument when the suite name is not
    /// a single path component. A corrupt file is renamed aside and the store
    /// starts empty; an unreadable file is kept and the store then works in
    /// memory only. Both are reported on stderr.
    explicit UserDefaults(std::string suiteName, std::filesystem::path rootDirectory = {});
    /// Writes what is not written yet.
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    /// The store of the main bundle's identifier, made on first use.
    static Ptr standard();
    /// Replaces the standard store; none makes a new one on next use.
    static void setStandard(Ptr defaults);
    /// `$XDG_CONFIG_HOME` when set to an absolute path, else `$HOME/.config`.
    static std::filesystem::path defaultRootDirectory();

    const std::string& suiteName() const { return suiteName_; }
    const std::filesystem::path& fileURL() const { return file_; }

    /// The effective value of the key, or none.
    std::optional<DefaultsValue> object(const std::string& key) const;
    /// Text; a number is given as its decimal text.
    std::optional<std::string> string(const std::string& key) const;
    /// Integer; a double is truncated, a Boolean is 0 or 1, a text is parsed
    /// (its leading integer); absent or anything else gives 0.
    std::int64_t integer(const std::string& key) const;
    /// Double; integers and Booleans convert, a text is parsed; otherwise 0.
    double double_(const std::string& key) const;
    /// Boolean; numbers are true when not 0; a text is true when it starts
    /// (after blanks, sign and zeros) with Y, y, T, t or a digit 1 to 9.
    bool bool_(const std::string& key) const;
    std::optional<DefaultsData> data(const std::string& key) const;
    std::optional<DefaultsList> array(const std::string& key) const;
    /// A list whose entries are all texts.
    std::optional<std::vector<std::string>> stringArray(const std::string& key) const;
    std::optional<DefaultsDictionary> dictionary(const std::string& key) const;
    std::optional<DefaultsDate> date(const std::string& key) const;

    /// The value as T, or none when absent or of another kind. Numbers bridge
    /// where nothing is lost: a Boolean from 0 or 1, an integer from a
    /// Boolean or a whole double, a double from any number.
    template <class T>
    std::optional<T> value(const std::string& key) const;

    /// Stores the value; none removes the stored value.
    void set(std::optional<DefaultsValue> value, const std::string& key);
    void removeObject(const std::string& key) { set(std::nullopt, key); }

    /// Adds to the registered defaults (replacing values of the same keys).
    void registerDefaults(const DefaultsDictionary& defaults);

    /// Observes the effective value of one key. The observer is called after
    /// every change of that value (not when a write leaves it equal).
    [[nodiscard]] DefaultsObservation addObserver(const std::string& key, ObservingOptions options, Observer observer);

    /// Writes pending changes now. False when the file cannot be written
    /// (then the store keeps working in memory).
    bool synchronize();

private:
    struct Change {
        std::string key;
        std::optional<DefaultsValue> oldValue;
        std::optional<DefaultsValue> newValue;
    };
    struct Registry;

    std::optional<DefaultsValue> effectiveLocked(const std::string& key) const;
    void load();
    bool flush();
    bool writeFile(const DefaultsDictionary& values);
    void report(const std::string& message) const;
    void notify(const std::vector<Change>& changes);

    std::string suiteName_;
    std::filesystem::path directory_;
    std::filesystem::path file_;

    mutable std::mutex mutex_;  // guards the values and the generation
    DefaultsDictionary stored_;
    DefaultsDictionary registered_;
    std::uint64_t generation_ = 0;

    std::mutex fileMutex_;  // serialises writing; guards the fields below
    std::uint64_t writtenGeneration_ = 0;
    bool writable_ = true;

    std::shared_ptr<Registry> registry_;
};

}  // namespace zelk::platform
