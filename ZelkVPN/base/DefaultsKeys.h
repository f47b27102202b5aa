#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ZelkXPCDataStructures/VPNProtocol.h"
#include "platform/defaults/UserDefaults.h"

namespace zelk::app {

template <class T>
class DefaultsKey;

/// The user-defaults keys of the application, each made on first use and
/// kept for the process. Readers and writers name a key through these objects.
class DefaultsKeys {
public:
    /// The standard defaults object every accessor here uses.
    static platform::UserDefaults::Ptr userDefaults() { return platform::UserDefaults::standard(); }

    /// Values of "appIcon": where the application shows its icon (the taskbar stands for the dock).
    enum class AppIconButton : std::int64_t { dock = 0, menuBar = 1, both = 2 };
    /// The value of a raw "appIcon" number; none outside 0-2.
    static std::optional<AppIconButton> appIconButton(std::int64_t rawValue);

    static const DefaultsKey<bool>& appDataCollectionAccepted();
    static const DefaultsKey<bool>& shouldInformAboutKeychain();
    static const DefaultsKey<bool>& appPreviouslyOpened();
    static const DefaultsKey<std::int64_t>& automaticUpdates();
    static const DefaultsKey<bool>& sentrel();
    static const DefaultsKey<platform::DefaultsDictionary>& connectOnLaunch();
    static const DefaultsKey<platform::DefaultsDictionary>& autoConnectOnLaunchConnectionTarget();
    static const DefaultsKey<std::int64_t>& connectOnDemand();
    static const DefaultsKey<xpc::VPNProtocol>& vpnProtocol();
    /// The protocol stored under "vpnProtocol"; OpenVPN over UDP when none is stored.
    static xpc::VPNProtocol currentVPNProtocol();
    static const DefaultsKey<std::int64_t>& startOnBoot();
    static const DefaultsKey<AppIconButton>& appIcon();
    static const DefaultsKey<bool>& appRated();
    static const DefaultsKey<platform::DefaultsDate>& ratingPopupShowed();
    static const DefaultsKey<bool>& isMigrationToNewCredentialsAccomplished();
    static const DefaultsKey<std::int64_t>& enableCustomDNS();
    static const DefaultsKey<std::vector<std::string>>& customDNS();
    static const DefaultsKey<std::vector<std::string>>& appPathsToBeKilled();
    static const DefaultsKey<bool>& killSwitchEnabled();
    static const DefaultsKey<bool>& superKillSwitchEnabled();
    static const DefaultsKey<std::optional<std::string>>& prebundledServersLatestUsedVersion();
    static const DefaultsKey<std::int64_t>& quitAlertSuppressionState();
    static const DefaultsKey<bool>& helpUsImprove();
    static const DefaultsKey<std::optional<std::string>>& eventCID();
    static const DefaultsKey<std::int64_t>& vpnSnoozedUntil();
    static const DefaultsKey<std::int64_t>& vpnSnoozedStart();
    static const DefaultsKey<std::optional<std::string>>& vpnSnoozedName();
    static const DefaultsKey<bool>& isDefaultPresetsUsed();
    static const DefaultsKey<bool>& didShowPresetsIntro();
    static const DefaultsKey<platform::DefaultsDate>& lastServerDownloadTimeKey();
    static const DefaultsKey<std::string>& lastMapLocation();
    static const DefaultsKey<bool>& didShowMFAOnboarding();
    static const DefaultsKey<bool>& isDWMEnabledForUser();

    /// Every key text, in declaration order.
    static std::vector<std::string> allKeyPaths();

    /// Installs the registered defaults and carries settings of earlier
    /// versions over. Called once at start-up before any key is read; a second
    /// call changes nothing stored.
    static void registerDefaults();

protected:
    DefaultsKeys() = default;
};

/// Values the preferences panes store.
namespace PreferencesTypes {
using AppIconButton = DefaultsKeys::AppIconButton;
}  // namespace PreferencesTypes

/// A key whose value is promised to be a T.
template <class T>
class DefaultsKey : public DefaultsKeys {
public:
    explicit DefaultsKey(std::string keyPath_) : keyPath(std::move(keyPath_)) {}
    const std::string keyPath;
};

namespace detail {
template <class T>
struct StoredForm {
    using Type = T;
};
template <class T>
struct StoredForm<std::optional<T>> {
    using Type = T;
};
}  // namespace detail

/// The stored value of the key as the key's type; none when absent or of
/// another kind. The subscript of the defaults object by key.
template <class T>
std::optional<typename detail::StoredForm<T>::Type> subscript(const platform::UserDefaults& defaults,
                                                              const DefaultsKey<T>& key) {
    return defaults.value<typename detail::StoredForm<T>::Type>(key.keyPath);
}

/// Reads the Boolean of the key and answers what `then` makes of it.
template <class F>
auto readBool(const platform::UserDefaults& defaults, const DefaultsKey<bool>& key, F&& then) {
    return std::forward<F>(then)(defaults.bool_(key.keyPath));
}

/// Observes one key of one defaults object: the callback runs once while the
/// observation is made, then after every change of the key's value, on the
/// thread that changed it. Releasing the observation ends it.
class UserDefaultsObservation {
public:
    using Callback = std::function<void(platform::UserDefaults&)>;

    UserDefaultsObservation(std::string key, platform::UserDefaults::Ptr object, Callback callback);
    UserDefaultsObservation(const UserDefaultsObservation&) = delete;
    UserDefaultsObservation& operator=(const UserDefaultsObservation&) = delete;

    const std::string& key() const { return key_; }
    const platform::UserDefaults::Ptr& object() const { return object_; }

private:
    std::string key_;
    platform::UserDefaults::Ptr object_;
    Callback callback_;
    platform::DefaultsObservation observation_;
};

/// A value that a view model owns and a view follows: setting the value calls
/// the listener with it.
template <class T>
class Observable {
public:
    using Listener = std::function<void(const T&)>;

    explicit Observable(T wrappedValue = T()) : wrappedValue_(std::move(wrappedValue)) {}

    const T& wrappedValue() const { return wrappedValue_; }
    void setWrappedValue(T value) {
        wrappedValue_ = std::move(value);
        if (listener) listener(wrappedValue_);
    }

    Listener listener;

private:
    T wrappedValue_;
};

}  // namespace zelk::app
