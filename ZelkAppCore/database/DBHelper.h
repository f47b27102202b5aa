#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ZelkAppCore/account/Breach.h"
#include "ZelkAppCore/account/ZelkUser.h"
#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkAppCore/api/UserAuthDataProvider.h"
#include "ZelkAppCore/connection/ConnectionIntent.h"
#include "ZelkAppCore/connection/Preset.h"
#include "ZelkAppCore/database/AuthFlowRecords.h"
#include "ZelkAppCore/database/AutoConnectConfig.h"
#include "ZelkAppCore/database/RealmHelper.h"
#include "ZelkAppCore/notifications/AckMessage.h"
#include "ZelkAppCore/notifications/MQTTCredentials.h"
#include "ZelkAppCore/notifications/MQTTNotification.h"
#include "ZelkAppCore/servers/Country.h"
#include "ZelkAppCore/servers/Server.h"

namespace zelk::core {

/// The one object through which the system reads and writes stored data. Each
/// operation opens the store on the calling thread through its RealmHelper, turns
/// records into value models and value models into records, and never throws.
/// A write that fails is rolled back; the operation says whether it logs.
class DBHelper final : public DBProviding, public UserAuthDataStoring {
public:
    using Ptr = std::shared_ptr<DBHelper>;

    /// `supportedProtocols`: raw values of the protocols the application offers;
    /// `databaseEncryptionKey`: the key text, whose UTF-8 bytes (64 of them) are the store's key.
    DBHelper(std::vector<std::string> supportedProtocols, const std::string& databaseEncryptionKey,
             LoggerDescriber::Ptr logger = nullptr);
    /// With the key as start-up found it: see RealmHelper::ensureAvailableRealm.
    DBHelper(std::vector<std::string> supportedProtocols, const DatabaseKey& databaseEncryptionKey,
             LoggerDescriber::Ptr logger = nullptr);

    /// Makes sure the store can be opened, deleting and recreating it when it cannot;
    /// `databaseDeleteHandler` is called only when the store file was deleted. False when
    /// the store still cannot be opened. With `opened`, the store it opened is handed over
    /// there (see RealmHelper::ensureAvailableRealm).
    bool initiliazeRealm(const std::function<void()>& databaseDeleteHandler = {},
                         platform::ObjectStore::Ptr* opened = nullptr);

    // ---- the signed-in user

    /// The stored user, or none.
    std::optional<ZelkUser> getUser() const;
    /// The user of the answers; stores nothing.
    ZelkUser createUser(const CurrentUser& currentUser, const ServiceCredentials& userCredentials) const;
    /// Replaces the stored user and its services.
    void saveUser(const ZelkUser& user);
    void removeUser();
    /// Sets the stored user's country code; nothing without a user.
    void updateUserCountryCode(const std::string& countryCode);

    // ---- tokens

    /// The stored pair; none (logged) when there is none or it lacks a token.
    std::optional<UserAuthData> userAuthData() const override;
    /// Replaces every stored pair by this one.
    void setUserAuthData(const UserAuthData& userAuthData);
    /// A pair is stored as setUserAuthData(const UserAuthData&) does, none as clearAuthData().
    void setUserAuthData(const std::optional<UserAuthData>& userAuthData) override;
    void clearAuthData() override;

    // ---- an unfinished browser sign-in

    /// The kept attempt, or none.
    std::optional<ZelkAuthFlowInfo> zelkAuthFlowInfo() const;
    /// Keeps the attempt in place of any other; none deletes it. A failed write is
    /// logged ("Failed to save ZelkAuthFlowInfo") and leaves what was kept.
    void setZelkAuthFlowInfo(const std::optional<ZelkAuthFlowInfo>& info);

    // ---- auto-connect

    AutoConnectConfig autoConnectConfig() override;
    void updateAutoConnectConfig(const AutoConnectConfig& config) override;
    /// Always gives an observation (on the calling thread's store; delivered on the main queue).
    std::optional<DatabaseObservation> observeAutoConnectChanges(
        std::function<void(const AutoConnectConfig&)> changed) override;
    /// Calls `changed` with the trusted Wi-Fi names once at once and after each change;
    /// a later registration ends this one.
    void observeSSIDExceptionChanges(std::function<void(const std::vector<std::string>&)> changed);

    // ---- breaches

    std::int64_t activeBreachCount(std::int64_t subscriptionId) const;
    std::int64_t clearedBreachCount(std::int64_t subscriptionId) const;
    std::vector<Breach> activeBreaches(std::int64_t subscriptionId) const;
    std::vector<Breach> clearedBreaches(std::int64_t subscriptionId) const;
    /// Stores the breach, replacing the one of the same source id.
    void updateBreach(const Breach& breach);
    /// updateBreach for each, in order, one write each.
    void updateBreaches(const std::vector<Breach>& breaches);
    /// Marks the stored breach of the source id as cleared; nothing when there is none.
    void markBreachAsCleared(std::int64_t sourceId);
    std::optional<BreachScannerSubscription> breachScannerSubscription(std::int64_t userId) const;
    void updateBreachScannerSubscription(const BreachScannerSubscription& subscription);

    // ---- servers. Servers are mapped with the position the session keeps, read once per call.

    /// Replaces the stored servers (logged on failure; see RealmHelper::replaceServers).
    void replaceServers(const std::vector<ServerDecodable>& servers);
    /// Adds or overwrites the records, all in one write.
    void saveServers(const std::vector<ServerItem>& servers);
    /// Sets the loads and drops the servers the list does not name; an empty list changes nothing.
    void updateServersLoad(const std::vector<ServerLoad>& loads);
    std::optional<Server> findServer(std::int64_t id) const;
    /// The first server, by country then country number, with exactly this name.
    std::optional<Server> findServer(const std::string& name) const;
    /// The first server, by country then country number, with exactly this IP address.
    std::optional<Server> findServerWith(const std::string& ipAddress) const;
    std::optional<Server> findServerByDomain(const std::string& domain) const;
    /// servers(withVPNProtocol:countryCode:category:); `isFavourite` says whether the favourites name the server.
    std::vector<Server> serversWithCountryCode(const std::optional<xpc::VPNProtocol>& withVPNProtocol,
                                               const std::optional<std::string>& countryCode,
                                               const std::optional<std::string>& category) const;
    /// servers(withVPNProtocol:cityName:category:); `isFavourite` says whether the favourites name the server.
    std::vector<Server> serversWithCityName(const std::optional<xpc::VPNProtocol>& withVPNProtocol,
                                            const std::string& cityName,
                                            const std::optional<DBHelperServerCategory>& category) const;
    /// Whether any server is stored (counted by the store, none read).
    bool hasServers() const;
    /// servers(withVPNProtocol:categories:searchText:): the text matches a name or a country code part.
    std::vector<Server> servers(const std::optional<xpc::VPNProtocol>& withVPNProtocol,
                                const std::vector<DBHelperServerCategory>& categories,
                                const std::string& searchText) const;
    /// The different flags, in lower case, of the servers `servers` answers for the same
    /// arguments, in no set order, read without loading the servers.
    std::vector<std::string> serverFlags(const std::optional<xpc::VPNProtocol>& withVPNProtocol,
                                         const std::vector<DBHelperServerCategory>& categories,
                                         const std::string& searchText) const;

    // ---- countries, cities and categories

    std::vector<ZelkServerCategory> categoriesWith(const std::string& searchText) const;
    std::vector<ZelkServerCategory> supportedCategoriesForCountry(const std::string& countryCode) const;
    std::vector<ZelkServerCategory> supportedCategoriesForCity(const std::string& cityName) const;
    std::optional<ZelkServerCategory> category(std::int64_t withID) const;
    std::vector<ZelkServerCategory> categoriesFrom(const std::vector<DBHelperServerCategory>& categories) const;
    std::vector<City> citiesByCountryName(const std::string& countryName) const;
    std::vector<City> citiesBySearchText(const std::string& searchText,
                                         const std::optional<xpc::VPNProtocol>& vpnProtocol) const;
    std::vector<City> citiesWithVPNProtocol(const std::optional<xpc::VPNProtocol>& withVPNProtocol,
                                            const std::optional<DBHelperServerCategory>& category,
                                            const std::optional<std::string>& countryCode) const;
    std::vector<City> cities() const;
    std::optional<Country> country(const std::string& byCode) const;
    std::vector<Country> countries(const xpc::VPNProtocol& withVPNProtocol,
                                   const std::vector<DBHelperServerCategory>& categories,
                                   const std::string& searchText) const;
    std::vector<Country> allAvailableCountries() const;
    /// Replaces the stored countries and cities (logged on failure).
    void replaceLocations(const std::vector<ServerDecodable>& servers);

    // ---- recents and favourites (ConnectionHistoryStorage.cpp)

    /// The recents: recorded, removed and listed through the store of its helper.
    class ConnectionHistory {
    public:
        explicit ConnectionHistory(RealmHelper::Ptr helper) : realmHelper(std::move(helper)) {}

        /// Records the target as recent: one entry per target, counted and stamped now.
        void add(const ConnectionIntent& historyItem, const std::function<void(bool)>& completion = {});
        /// Drops the recents' entry of the target (false when there is none); a favourite stays.
        void remove(const ConnectionIntent& connectionHistory, const std::function<void(bool)>& completion = {});
        /// The recents usable with the protocol, newest first (equal times in list order),
        /// at most `itemCount` of them; none for a count of zero or below.
        std::vector<ConnectionIntent> getRecentHistory(const xpc::VPNProtocol& withVPNProtocol,
                                                       std::int64_t itemCount) const;

        RealmHelper::Ptr realmHelper;
    };

    std::vector<ConnectionIntent> getRecentHistory(const xpc::VPNProtocol& withVPNProtocol,
                                                   std::int64_t itemCount) const;
    void update(const ConnectionIntent& connectionHistory);
    void remove(const ConnectionIntent& connectionHistory, const std::function<void(bool)>& completion = {});
    /// The favourites usable with the protocol, in the order they were added.
    std::vector<ConnectionIntent> getUserFavourites(const xpc::VPNProtocol& withVPNProtocol) const;
    void favoriteAdd(const ConnectionIntent& connection);
    void favoriteRemove(const ConnectionIntent& connection);
    bool isFavorite(const ConnectionIntent& connection) const;

    // ---- presets, shortcuts and website icons (PresetStorage.cpp)

    /// Calls `changed` (on this thread's queue) after each change of the stored presets;
    /// a later registration ends this one.
    void observePresetsChanges(std::function<void()> changed);
    /// Stores the preset with its shortcuts. `update`: a stored preset of the same uuid is
    /// updated and the shortcuts it no longer lists are deleted; otherwise the preset and its
    /// shortcuts must be new. Answers whether it was stored; a failure is logged.
    bool write(const Preset& preset, bool update);
    /// Deletes the preset and its shortcuts; false when there is none or the write failed.
    bool remove(const UUID& presetUUID);
    /// Every preset, newest first; with shortcuts as getPreset(from:includeShortcuts:) gives them.
    std::vector<Preset> presets(bool includeShortcuts);
    /// The preset with its shortcuts, or none.
    std::optional<Preset> preset(const UUID& by);
    /// The preset of a record; with shortcuts, those that still have a title, and the
    /// others are deleted from the store (logged when that fails).
    Preset getPreset(const PresetItem& from, bool includeShortcuts);
    /// The first web link, in store order, of a shortcut without an icon.
    std::optional<platform::URL> shortcutURLNeedingIcon() const;
    /// Sets the icon of every shortcut of exactly this URL text. No data changes nothing.
    /// Answers false only when the write failed (logged).
    bool updateShortcutsIconData(const std::optional<Data>& iconData, const platform::URL& for_);

    // ---- notifications and broker credentials (NotificationStorage.cpp). "Live": expiring
    // now or later; a notification without an expiry date is never live nor expired.

    /// Stores the notification in place of the one of its message identifier (logged on failure).
    void add(const MQTTNotification& notification);
    void add(const AckMessage& ackMessage);
    /// The stored notification, or none (also when it does not decode).
    std::optional<MQTTNotification> notification(const std::string& byID) const;
    /// Purges the expired ones, then the live ones newest received first; those that do not decode are left out.
    std::vector<MQTTNotification> activeNotifications();
    /// Purges the expired ones, then the live ones neither closed, prompted nor read, in store order.
    std::vector<MQTTNotification> awaitingNotifications();
    /// The live ones neither prompted nor read (closed ones and undecodable ones too).
    std::int64_t unpromptedAndUnreadNotificationsCount() const;
    /// Flags as prompted every live notification neither prompted nor read.
    void markAllNotificationsAsPrompted();
    void markNotificationAsPrompted(const std::string& with);
    void markNotificationAsUserRead(const std::string& with);
    void markNotificationAsClosed(const std::string& with);
    /// The acknowledgements stored for the notification, in order (unknown topics skipped,
    /// unknown track types read as none); none when the notification is not stored.
    std::optional<std::vector<AckMessage>> ackMessages(const std::string& for_) const;
    std::optional<MQTTCredentials> mqttCredentials() const;
    /// Replaces the stored credentials; none deletes them. A failure keeps the old ones.
    void setMqttCredentials(const std::optional<MQTTCredentials>& credentials);

    /// The store, opened on the calling thread. While the answer lives, the operations on
    /// this thread share that opening rather than open and decrypt the file each: for a
    /// run of reads on a queue's thread. None when it cannot be opened (logged).
    platform::ObjectStore::Ptr openStore() const { return realmHelper_->realm(); }

    const RealmHelper::Ptr& realmHelper() const { return realmHelper_; }
    const LoggerDescriber::Ptr& logger() const { return logger_; }

private:
    RealmHelper::Ptr realmHelper_;
    LoggerDescriber::Ptr logger_;
};

}  // namespace zelk::core
