/*
 * Reads and writes the user, the token pair and the auto-connect configuration. DBHelper turns
 * plain values into records, gets the store through RealmHelper and runs changes in writeIn, which
 * yields an error text on failure. RealmHelper's addOrUpdate, replaceUser and clearAuthData begin
 * no write themselves, so they are to be called from inside one. Reading the auto-connect
 * configuration may also write, since a missing one is first stored with its defaults.
 */
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkAppCore/database/DatabaseDefaultLogger.h"
#include "ZelkAppCore/database/StoreWrite.h"

namespace zelk::core {

using platform::ObjectStore;

namespace {

/// The pair of a stored record; none when a token is missing or empty.
std::optional<UserAuthData> makeUserAuthData(const AuthData& record) {
    auto token = record.token();
    auto renewToken = record.renewToken();
    // An empty token counts as missing, so a token "abc" with an empty renewToken gives no pair. A
    // missing expiresAt is no obstacle and is passed on as none.
    if (!token || token->empty() || !renewToken || renewToken->empty()) return std::nullopt;
    return UserAuthData{std::move(*token), std::move(*renewToken), record.expiresAt()};
}

}  // namespace

// Reading and then saving can change the stored number: 4 reads as onWiFiAndEthernet and goes back
// as 3, while 2 reads as unknown and goes back as 5, which again reads as unknown.
AutoConnectRule autoConnectRule(std::int64_t rawValue) {
    switch (rawValue) {
        case 0: return AutoConnectRule::off;
        case 1: return AutoConnectRule::onWifi;
        case 3:
        case 4: return AutoConnectRule::onWiFiAndEthernet;
        default: return AutoConnectRule::unknown;
    }
}

AutoConnectConfig AutoConnectConfig::mapModel(const AutoConnectConfigItem& item) {
    return AutoConnectConfig{autoConnectRule(item.connectRule()), item.wifiExceptionSSIDs(), item.isEthernetTrusted()};
}

// ---------------------------------------------------------------- RealmHelper

AutoConnectConfigItem RealmHelper::autoConnectConfigItem() {
    auto store = realm();
    if (!store) return AutoConnectConfigItem();
    if (auto first = store->objects(AutoConnectConfigItem::className).first()) return AutoConnectConfigItem(*first);
    // Nothing is stored yet, so a default record is added to give later reads and the observers a
    // record to work with.
    AutoConnectConfigItem item;
    // Not stored: the defaults all the same.
    if (writeIn(store, [&] { addOrUpdate(item); })) return AutoConnectConfigItem();
    return item;
}

// Overwrites the record with the same primary key, so it serves the keyed types; User, which has
// no key, goes through replaceUser.
void RealmHelper::addOrUpdate(const Record& record) {
    auto store = openedRealm();
    store->add(record.object(), ObjectStore::UpdatePolicy::all);
}

void RealmHelper::replaceUser(const User& user) {
    auto store = openedRealm();
    // Services are records of their own, so they are removed as well as the user. Both removals
    // come before user.services() is read, so `user` has to be a separate record and not the
    // stored one.
    store->removeAll(UserServiceItem::className);
    store->removeAll(User::className);
    for (const auto& service : user.services()) store->add(service.object());
    store->add(user.object());
}

void RealmHelper::clearAuthData() {
    auto store = openedRealm();
    store->removeAll(AuthData::className);
    databaseDefaultLogger()->verbose("Auth data cleared.");
}

void RealmHelper::updateUserCountryCode(const std::string& countryCode) {
    auto store = realm();
    if (!store) return;
    if (auto error = writeIn(store, [&] {
            // User(*user) is a temporary, but it shares the stored record, so the setter changes
            // the store. With no user stored, nothing changes.
            if (auto user = store->objects(User::className).first()) User(*user).setCountryCode(countryCode);
        })) {
        databaseDefaultLogger()->error("setUserCountryCode save countryCode error: " + *error);
    }
}

// ---------------------------------------------------------------- DBHelper: user

std::optional<ZelkUser> DBHelper::getUser() const {
    auto store = realmHelper_->realm();
    if (!store) return std::nullopt;
    auto first = store->objects(User::className).first();
    if (!first) return std::nullopt;
    return ZelkUser(User(*first));
}

ZelkUser DBHelper::createUser(const CurrentUser& currentUser, const ServiceCredentials& userCredentials) const {
    return ZelkUser(currentUser.dbObject(userCredentials));
}

void DBHelper::saveUser(const ZelkUser& user) {
    const User record = user.dbObject();
    writeIn(realmHelper_->realm(), [&] { realmHelper_->replaceUser(record); });
}

void DBHelper::removeUser() {
    auto store = realmHelper_->realm();
    writeIn(store, [&] {
        store->removeAll(UserServiceItem::className);
        store->removeAll(User::className);
    });
    databaseDefaultLogger()->verbose("User removed successfully.");
}

void DBHelper::updateUserCountryCode(const std::string& countryCode) {
    realmHelper_->updateUserCountryCode(countryCode);
}

// ---------------------------------------------------------------- DBHelper: tokens

std::optional<UserAuthData> DBHelper::userAuthData() const {
    auto store = realmHelper_->realm();
    std::optional<platform::Object> last;
    // Having no store and having no record both end in the "missing" message below; a record with
    // an absent or empty token gets the "invalid" one.
    if (store) last = store->objects(AuthData::className).last();
    if (!last) {
        databaseDefaultLogger()->error("AuthData entry is missing.");
        return std::nullopt;
    }
    auto value = makeUserAuthData(AuthData(*last));
    if (!value) databaseDefaultLogger()->error("AuthData entry is invalid.");
    return value;
}

void DBHelper::setUserAuthData(const UserAuthData& userAuthData) {
    AuthData record;
    record.setToken(userAuthData.token);
    record.setRenewToken(userAuthData.renewToken);
    record.setExpiresAt(userAuthData.expiresAt);
    auto store = realmHelper_->realm();
    writeIn(store, [&] {
        // The old pair goes and the new one comes in the same write, so last() in userAuthData has
        // a single record to find, whatever id an older one had.
        store->removeAll(AuthData::className);
        realmHelper_->addOrUpdate(record);
    });
}

void DBHelper::setUserAuthData(const std::optional<UserAuthData>& userAuthData) {
    if (userAuthData) {
        setUserAuthData(*userAuthData);
    } else {
        clearAuthData();
    }
}

void DBHelper::clearAuthData() {
    writeIn(realmHelper_->realm(), [&] { realmHelper_->clearAuthData(); });
}

// ---------------------------------------------------------------- DBHelper: auto-connect

AutoConnectConfig DBHelper::autoConnectConfig() {
    return AutoConnectConfig::mapModel(realmHelper_->autoConnectConfigItem());
}

void DBHelper::updateAutoConnectConfig(const AutoConnectConfig& config) {
    // A new record is filled rather than the stored one, so names no longer in `config` drop out
    // instead of staying beside the appended ones.
    AutoConnectConfigItem record;
    record.setConnectRule(rawValue(config.connectRule));
    record.setEthernetTrusted(config.isEthernetTrusted);
    for (const auto& name : config.wifiExceptionSSIDs) record.appendWifiExceptionSSID(name);
    writeIn(realmHelper_->realm(), [&] { realmHelper_->addOrUpdate(record); });
}

std::optional<DatabaseObservation> DBHelper::observeAutoConnectChanges(
    std::function<void(const AutoConnectConfig&)> changed) {
    // This comes first because it stores the defaults when there is no record, and the check below
    // lets only a managed record be observed.
    const auto item = realmHelper_->autoConnectConfigItem();
    std::weak_ptr<RealmHelper> weakHelper = realmHelper_;
    auto notify = [weakHelper, changed = std::move(changed)](platform::ObservationChange) {
        // Whatever was reported, the stored configuration is read afresh.
        if (auto helper = weakHelper.lock()) changed(AutoConnectConfig::mapModel(helper->autoConnectConfigItem()));
    };
    auto store = realmHelper_->realm();
    if (!store || !item.object().isManaged()) return DatabaseObservation{};
    try {
        return DatabaseObservation{store->observe(item.object(), std::move(notify))};
    } catch (const std::exception& error) {
        logger_->error(std::string("Error observing auto-connect changes ") + error.what());
        return DatabaseObservation{};
    }
}

void DBHelper::observeSSIDExceptionChanges(std::function<void(const std::vector<std::string>&)> changed) {
    const auto item = realmHelper_->autoConnectConfigItem();
    // Only the latest registration stays.
    if (realmHelper_->wifiExceptionObservationToken) realmHelper_->wifiExceptionObservationToken->invalidate();
    realmHelper_->wifiExceptionObservationToken.reset();
    // The old registration has ended by now, so an early return below leaves no observer of the
    // exceptions at all.
    auto store = realmHelper_->realm();
    if (!store || !item.object().isManaged()) return;
    // The helper holds the token of this registration, so a shared pointer in the callback could
    // keep the helper alive through its own token.
    std::weak_ptr<RealmHelper> weakHelper = realmHelper_;
    auto autoConnectWiFiExceptions = [weakHelper, changed = std::move(changed)](platform::ObservationChange change) {
        auto helper = weakHelper.lock();
        // A deletion is passed over: reading the item at this point would store a new default
        // record, as autoConnectConfigItem does when it finds none.
        if (!helper || change == platform::ObservationChange::deleted) return;
        try {
            changed(helper->autoConnectConfigItem().wifiExceptionSSIDs());
        } catch (const std::exception& error) {
            databaseDefaultLogger()->error(std::string("Error while observing WiFi exceptions ") + error.what());
        }
    };
    try {
        realmHelper_->wifiExceptionObservationToken =
            store->observe(item.object(), "wifiExceptionSSIDs", std::move(autoConnectWiFiExceptions));
    } catch (const std::exception& error) {
        databaseDefaultLogger()->error(std::string("Error while observing WiFi exceptions ") + error.what());
    }
}

}  // namespace zelk::core
