/*
 * Builds the key accessors and the list of key texts from one table of types and names, so the two
 * cannot drift apart. At start-up registerDefaults stores the few values that must persist, then
 * registers fallbacks for a number of keys. The observation class and the protocol reader work on
 * the same defaults through those key texts.
 */
#include "ZelkVPN/base/DefaultsKeys.h"

#include <QUuid>

namespace zelk::app {

// The accessor's name doubles as the stored key text: the row X(bool, appRated) gives appRated()
// with the text "appRated". Renaming a row therefore detaches the value already stored under the
// old name. A type with a comma outside parentheses would split into two macro arguments.
#define ZELK_DEFAULTS_KEY(Type, name)               \
    const DefaultsKey<Type>& DefaultsKeys::name() { \
        static const DefaultsKey<Type> key{#name};  \
        return key;                                 \
    }

// Declaration order is the order of allKeyPaths().
#define ZELK_DEFAULTS_KEYS(X)                                            \
    X(bool, appDataCollectionAccepted)                                   \
    X(bool, shouldInformAboutKeychain)                                   \
    X(bool, appPreviouslyOpened)                                         \
    X(std::int64_t, automaticUpdates)                                    \
    X(bool, sentrel)                                                     \
    X(platform::DefaultsDictionary, connectOnLaunch)                     \
    X(platform::DefaultsDictionary, autoConnectOnLaunchConnectionTarget) \
    X(std::int64_t, connectOnDemand)                                     \
    X(xpc::VPNProtocol, vpnProtocol)                                     \
    X(std::int64_t, startOnBoot)                                         \
    X(DefaultsKeys::AppIconButton, appIcon)                              \
    X(bool, appRated)                                                    \
    X(platform::DefaultsDate, ratingPopupShowed)                         \
    X(bool, isMigrationToNewCredentialsAccomplished)                     \
    X(std::int64_t, enableCustomDNS)                                     \
    X(std::vector<std::string>, customDNS)                               \
    X(std::vector<std::string>, appPathsToBeKilled)                      \
    X(bool, killSwitchEnabled)                                           \
    X(bool, superKillSwitchEnabled)                                      \
    X(std::optional<std::string>, prebundledServersLatestUsedVersion)    \
    X(std::int64_t, quitAlertSuppressionState)                           \
    X(bool, helpUsImprove)                                               \
    X(std::optional<std::string>, eventCID)                              \
    X(std::int64_t, vpnSnoozedUntil)                                     \
    X(std::int64_t, vpnSnoozedStart)                                     \
    X(std::optional<std::string>, vpnSnoozedName)                        \
    X(bool, isDefaultPresetsUsed)                                        \
    X(bool, didShowPresetsIntro)                                         \
    X(platform::DefaultsDate, lastServerDownloadTimeKey)                 \
    X(std::string, lastMapLocation)                                      \
    X(bool, didShowMFAOnboarding)                                        \
    X(bool, isDWMEnabledForUser)

ZELK_DEFAULTS_KEYS(ZELK_DEFAULTS_KEY)

std::optional<DefaultsKeys::AppIconButton> DefaultsKeys::appIconButton(std::int64_t rawValue) {
    // A plain cast would accept any number, so each value has its own case: 2 gives both, 3 or -1
    // gives none. A new enumerator needs a case here too.
    switch (rawValue) {
        case 0: return AppIconButton::dock;
        case 1: return AppIconButton::menuBar;
        case 2: return AppIconButton::both;
        default: return std::nullopt;
    }
}

std::vector<std::string> DefaultsKeys::allKeyPaths() {
// Drops the type and turns each row into one list element; the comma left after the last row is
// allowed in a braced list.
#define ZELK_KEY_PATH(Type, name) name().keyPath,
    return {ZELK_DEFAULTS_KEYS(ZELK_KEY_PATH)};
#undef ZELK_KEY_PATH
}

void DefaultsKeys::registerDefaults() {
    auto defaults = userDefaults();

    // Older versions kept the custom-DNS switch in one dictionary of settings.
    bool customDNSCarriedOver = false;
    // The old switch is only read here. It ends up as the registered value of enableCustomDNS, so
    // it is worked out again at each call: a stored true gives 1, while a missing dictionary, a
    // missing entry or a value that is not a bool gives 0.
    if (auto appSettings = defaults->dictionary("appSettings")) {
        if (auto it = appSettings->find("customDns"); it != appSettings->end()) {
            if (const bool* flag = it->second.getIf<bool>()) customDNSCarriedOver = *flag;
        }
    }

    // A fresh installation starts with on-demand connecting off; an earlier
    // version's installation (it stored the keychain flag) keeps the registered 1.
    if (!defaults->object(shouldInformAboutKeychain().keyPath) && !defaults->object(connectOnDemand().keyPath)) {
        // Written as a stored value, not a registered one, so the key exists from now on and a
        // later call skips this step.
        defaults->set(std::int64_t{0}, connectOnDemand().keyPath);
    }

    if (!defaults->string(eventCID().keyPath)) {
        // The identifier is 36 characters, upper case and without braces, and is made only while
        // no string is stored, so it stays the same across starts.
        defaults->set(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString(), eventCID().keyPath);
    }

    defaults->registerDefaults({
        {superKillSwitchEnabled().keyPath, false},
        {shouldInformAboutKeychain().keyPath, std::int64_t{1}},
        {connectOnDemand().keyPath, std::int64_t{1}},
        {enableCustomDNS().keyPath, std::int64_t{customDNSCarriedOver ? 1 : 0}},
        {appIcon().keyPath, static_cast<std::int64_t>(AppIconButton::both)},
        {helpUsImprove().keyPath, std::int64_t{1}},
        {autoConnectOnLaunchConnectionTarget().keyPath, platform::DefaultsDictionary{}},
    });
}

UserDefaultsObservation::UserDefaultsObservation(std::string key, platform::UserDefaults::Ptr object, Callback callback)
    : key_(std::move(key)), object_(std::move(object)), callback_(std::move(callback)) {
    // The callback already runs inside this call, so the three members it uses are initialised
    // first. The lambda holds this, which is why the object must not be copied; observation_ is
    // declared last and so is destroyed before the members the lambda reads.
    observation_ = object_->addObserver(key_, {.initial = true}, [this](const platform::DefaultsChange& change) {
        if (change.key == key_) callback_(*object_);
    });
}

xpc::VPNProtocol DefaultsKeys::currentVPNProtocol() {
    const auto stored = userDefaults()->value<std::string>(vpnProtocol().keyPath);
    // vpnProtocol has no registered default above, so the fallback is chosen here.
    return stored ? xpc::VPNProtocol(*stored) : xpc::VPNProtocol::ovpn(xpc::VPNProtocol::CommunicationProtocol::udp);
}

}  // namespace zelk::app
