#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkAppCore/database/AccountRecords.h"
#include "ZelkAppCore/database/DBHelperServerCategory.h"
#include "ZelkAppCore/database/DatabaseKey.h"
#include "ZelkAppCore/database/SearchPredicate.h"
#include "ZelkAppCore/database/ServerRecords.h"
#include "ZelkAppCore/servers/ServerDecodable.h"
#include "ZelkXPCDataStructures/VPNProtocol.h"
#include "platform/objectstore/ObjectStore.h"

namespace zelk::core {

struct AckMessage;
struct ServerLoad;
class ConnectionIntent;
class ConnectionIntentItem;
class MQTTCredentialsItem;
class NotificationItem;

/// Owner of the store configuration and opener of the store. Construction carries
/// files of earlier versions over into the current file and prepares the container
/// folder; it does not open the current file. Every query and write begins with
/// `realm()`, which opens the store on the calling thread.
///
/// Files live in `applicationSupportDirectory()/<bundle identifier>/`, a folder of
/// mode 0700 that holds them with mode 0600. A folder or store file that is a link
/// or belongs to another user is not used: the store is then unavailable.
class RealmHelper {
public:
    using Ptr = std::shared_ptr<RealmHelper>;
    static constexpr std::uint64_t schemaVersion = 53;

    /// A failed step of a transaction sequence; `what()` is its message.
    class TransactionError : public std::runtime_error {
    public:
        enum class Kind { replaceServers };
        static TransactionError replaceServers(const std::string& text) { return {Kind::replaceServers, text}; }
        Kind kind() const { return kind_; }

    private:
        TransactionError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
        Kind kind_;
    };

    /// Carries the earlier store files over into the current file.
    struct EncryptionMigrator {
        /// The main bundle's info-dictionary entry that holds the older key: a 64-character text.
        static constexpr const char* olderKeyInfoKey = "AppCoreOlderDatabaseKey";

        class Error : public std::runtime_error {
        public:
            enum class Kind { writeCopy, findOldSchema, filePathUnknown };
            static Error writeCopy(const std::exception& underlying) {
                return {Kind::writeCopy, std::string("Failed to write copy of new realm: ") + underlying.what()};
            }
            static Error findOldSchema(const std::exception& underlying) {
                return {Kind::findOldSchema, std::string("Failed to find oldSchemaVersion: ") + underlying.what()};
            }
            static Error filePathUnknown() { return {Kind::filePathUnknown, "Failed to get realm file path"}; }
            Kind kind() const { return kind_; }

        private:
            Error(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
            Kind kind_;
        };

        std::string newEncryptedDBFileName;
        std::string oldEncryptedDBFileName;
        std::string oldDbFileName;
        LoggerDescriber::Ptr logger;

        /// Copies "default.realm" (schema version 18 or higher; deleted otherwise) or else
        /// "default.encrypted.realm" (older key), migrated and encrypted with `key`, to `to`,
        /// then deletes the source. Failures are logged, never raised.
        void migrate(const std::filesystem::path& to, const std::vector<std::uint8_t>& key) const;
    };

    RealmHelper(std::vector<std::string> supportedProtocols, const std::string& encryptionKey,
                LoggerDescriber::Ptr logger = nullptr);
    /// With the key as start-up found it (see ensureAvailableRealm).
    RealmHelper(std::vector<std::string> supportedProtocols, const DatabaseKey& key,
                LoggerDescriber::Ptr logger = nullptr);
    ~RealmHelper();
    RealmHelper(const RealmHelper&) = delete;
    RealmHelper& operator=(const RealmHelper&) = delete;

    /// The store opened with `realmConfig` on the calling thread, or none (logged) when it
    /// cannot be opened. Every call tries anew: a store that could not be opened (no room
    /// on the disk, say) is used again as soon as it opens.
    platform::ObjectStore::Ptr realm() const;
    /// realm(), throwing the error that kept the store from opening.
    platform::ObjectStore::Ptr openedRealm() const;

    /// Makes sure the store opens. When the file itself is unusable (it does not decrypt
    /// with the key, it is no store or a damaged one, or of a schema this version cannot
    /// take), deletes it and its companions, calls the handler (only after a deletion)
    /// and opens the new, empty store. When it fails for any other reason (no room on
    /// the disk, an I/O error, no access, a lock held elsewhere) the file is kept and
    /// later operations try to open it again. False when the store still cannot be
    /// opened: `startUpFailure()` tells why. Before that, a store that opens
    /// only with the key's `previous` is re-encrypted with the current key (when that
    /// fails, it is opened with the previous key for this run); a store that opens
    /// with neither is deleted only when the current key is authoritative. With `opened`,
    /// the store it opened is handed over there (none when it returns false), so that a
    /// caller reading on this thread next does not open the file a second time.
    bool ensureAvailableRealm(const std::function<void()>& databaseDeleteHandler = {},
                              platform::ObjectStore::Ptr* opened = nullptr);
    /// Whether ensureAvailableRealm has been called: the start-up step after which the store may be used.
    bool isStoreInitialized() const { return storeInitialized_.load(); }
    /// Why ensureAvailableRealm could not open the store; none when it could (or has not run).
    /// Set on the thread that runs it, read by start-up on the same thread.
    std::optional<platform::ObjectStoreErrorCode> startUpFailure() const { return startUpFailure_; }

    /// The configuration of a store file of this layer: schema version 53, every record
    /// type of the process, the migration steps; encrypted with `key` when one is given.
    static platform::StoreConfiguration storeConfiguration(const std::filesystem::path& path,
                                                           const std::optional<std::vector<std::uint8_t>>& key,
                                                           const LoggerDescriber::Ptr& logger);

    // ---- account and auto-connect records. Those that say so run inside the caller's write transaction.

    /// The stored auto-connect record, stored first with the defaults when missing
    /// (a new, unstored one when the store cannot be opened).
    AutoConnectConfigItem autoConnectConfigItem();
    /// Adds the record, replacing the stored one with its primary key. In the caller's transaction.
    void addOrUpdate(const Record& record);
    /// Deletes every user and service, then adds the user with its services. In the caller's transaction.
    void replaceUser(const User& user);
    /// Deletes every stored token pair. In the caller's transaction.
    void clearAuthData();
    /// Sets the first user's country code in a transaction of its own; nothing without a user.
    void updateUserCountryCode(const std::string& countryCode);

    /// Stores the acknowledgement with the stored notification of its message identifier,
    /// in a transaction of its own. Stores nothing when no such notification is stored or
    /// an acknowledgement with the same primary key is. Every outcome is logged.
    void add(const AckMessage& ackMessage);

    // ---- notifications and broker credentials (NotificationStorage.cpp)

    /// The first stored notification, in store order, whose message identifier equals the text.
    std::optional<NotificationItem> notification(const std::string& byID) const;
    /// Each sets its one flag of the notification, in a transaction of its own; nothing
    /// when there is no such notification. Failures are dropped.
    void markNotificationAsPrompted(const std::string& with);
    void markNotificationAsUserRead(const std::string& with);
    void markNotificationAsClosed(const std::string& with);
    /// The first stored credentials record, or none.
    std::optional<MQTTCredentialsItem> mqttCredentials() const;
    /// storeMQTTCredentials(credentials).
    void setMqttCredentials(const std::optional<MQTTCredentialsItem>& credentials) {
        storeMQTTCredentials(credentials);
    }
    /// Replaces the stored credentials by the record (none: deletes them), in one write
    /// transaction; a failure is logged ("Store MQTT credentials error: ") and keeps the old ones.
    void storeMQTTCredentials(const std::optional<MQTTCredentialsItem>& credentials);

    // ---- recents and favourites (ConnectionHistoryStorage.cpp). Completions are called
    // once, on the calling thread, before the operation returns: true when the change was written.

    /// Stores the intent's target among the favourites (one record per target key, shared
    /// with the recents), stamped now and linked to the records the target names.
    void add(const ConnectionIntent& favorite, const std::function<void(bool)>& completion = {});
    /// Drops the favourites' entry of the target; false when there is none. The record stays.
    void remove(const ConnectionIntent& favorite, const std::function<void(bool)>& completion = {});
    /// Whether the favourites hold the target's key; neither the protocol nor the links count.
    bool isFavorite(const ConnectionIntent& intent) const;
    /// The intents of the records, in their order, whose targets the protocol can reach.
    std::vector<ConnectionIntent> connectionIntents(const std::vector<ConnectionIntentItem>& from,
                                                    const xpc::VPNProtocol& supporting) const;
    /// Links every stored intent record to the records its key names (absent: cleared).
    /// A step of the caller's write transaction: throws the failure for the caller to roll back.
    void relinkConnectionIntents();
    /// Links each favourite with a server to the record of the same id among `in`, and
    /// flags that record as favourite. A step of the caller's write transaction; throws.
    void markFavouriteServers(const std::vector<ServerItem>& in);

    // ---- servers (ServerStorage.cpp). Queries answer records in store order unless they say otherwise.

    /// Replaces the stored servers by the entries that offer a supported technology, in
    /// one write transaction; a failure is logged ("Replace servers error: ") and leaves
    /// the previous servers, categories and locations as they were.
    void replaceServers(const std::vector<ServerDecodable>& servers);
    /// replaceServers as a step of the caller's write transaction: throws the failure
    /// (a TransactionError or the store's error) for the caller to roll back.
    void replaceServersInTransaction(const std::vector<ServerDecodable>& servers);
    /// Adds or overwrites the records by id in chunks of `chunkSize`, all in one write
    /// transaction; a failure is logged ("Save server error: ") and stores none.
    void saveServers(const std::vector<ServerItem>& servers);
    /// Sets the loads of the stored servers the list names and deletes those it does not
    /// name, then the categories no server lists, in one write transaction. An empty list
    /// changes nothing. Failures are dropped.
    void updateServersLoad(const std::vector<ServerLoad>& loads);
    /// The first server, by country then country number, whose text equals the argument exactly.
    std::optional<ServerItem> findServerWith(const std::string& ipAddress) const;
    std::optional<ServerItem> findServer(const std::string& name) const;
    std::optional<ServerItem> findServerByDomain(const std::string& domain) const;
    std::optional<ServerItem> findServer(std::int64_t id) const;
    /// servers(withVPNProtocol:categories:searchText:): the category filter, the protocol
    /// filter, then the search text as one term of `kind` (none when empty).
    std::vector<ServerItem> servers(const std::optional<xpc::VPNProtocol>& withVPNProtocol,
                                    const std::vector<DBHelperServerCategory>& categories,
                                    const std::string& searchText, SearchPredicate kind) const;
    /// The different flags of the servers `servers` answers for the same arguments, in no
    /// set order, read without loading the servers.
    std::vector<std::string> serverFlags(const std::optional<xpc::VPNProtocol>& withVPNProtocol,
                                         const std::vector<DBHelperServerCategory>& categories,
                                         const std::string& searchText, SearchPredicate kind) const;
    /// servers(withVPNProtocol:countryCode:category:): a category title part and a code part, each when given.
    std::vector<ServerItem> serversWithCountryCode(const std::optional<xpc::VPNProtocol>& withVPNProtocol,
                                                   const std::optional<std::string>& countryCode,
                                                   const std::optional<std::string>& category) const;
    /// servers(withVPNProtocol:cityName:category:): the city name part always applies.
    std::vector<ServerItem> serversWithCityName(const std::optional<xpc::VPNProtocol>& withVPNProtocol,
                                                const std::string& cityName,
                                                const std::optional<DBHelperServerCategory>& category) const;

    // ---- countries, cities and categories (LocationStorage.cpp)

    struct Locations {
        std::vector<CountryItem> countries;
        std::vector<CityItem> cities;
    };
    /// The countries and cities of a list, each name and each id once, the first entry
    /// deciding; entries without a location are skipped (logged).
    Locations makeLocations(const std::vector<ServerDecodable>& servers) const;
    /// Replaces every location, country and city in one write transaction; a failure is
    /// logged ("Replace locations error: ") and leaves the previous ones.
    void replaceLocations(const std::vector<ServerDecodable>& servers);
    /// replaceLocations as a step of the caller's write transaction; throws the store's error.
    void replaceLocationsInTransaction(const std::vector<ServerDecodable>& servers);
    /// Deletes the categories that no stored server lists: in the caller's write
    /// transaction when one runs, else in one of its own. Throws the store's error.
    void deleteOrphanedCategories();

    std::optional<ServerCategory> category(std::int64_t withID) const;
    std::optional<CityItem> city(const std::string& byName) const;
    std::optional<CountryItem> country(const std::string& byCode) const;
    /// Each category of the servers whose code contains the text (any case), once.
    std::vector<ServerCategory> supportedCategoriesForCountry(const std::string& countryCode) const;
    /// Each category of the servers whose city name contains the text (any case), once.
    std::vector<ServerCategory> supportedCategoriesForCity(const std::string& cityName) const;
    /// The categories whose name contains a word of the cases, sorted by name.
    std::vector<ServerCategory> categoriesFrom(const std::vector<DBHelperServerCategory>& categories) const;
    /// The categories whose name contains every word of the text; none for a blank text.
    std::vector<ServerCategory> categoriesWith(const std::string& searchText) const;
    std::vector<CityItem> citiesByCountryName(const std::string& countryName) const;
    std::vector<CityItem> citiesBySearchText(const std::string& searchText,
                                             const std::optional<xpc::VPNProtocol>& vpnProtocol) const;
    std::vector<CityItem> citiesWithVPNProtocol(const std::optional<xpc::VPNProtocol>& withVPNProtocol,
                                                const std::optional<DBHelperServerCategory>& category,
                                                const std::optional<std::string>& countryCode) const;
    std::vector<CityItem> citiesSupporting(const xpc::VPNProtocol& supporting) const;
    std::vector<CityItem> cities() const;
    /// The countries of the matching servers, each once, sorted by name (NFC, by code point).
    std::vector<CountryItem> countries(const xpc::VPNProtocol& withVPNProtocol,
                                       const std::vector<DBHelperServerCategory>& categories,
                                       const std::string& searchText) const;
    std::vector<CountryItem> allAvailableCountries() const;

    platform::StoreConfiguration realmConfig;
    const std::string newEncryptedDBFileName = "default.encrypted_v2.realm";
    const std::string oldEncryptedDBFileName = "default.encrypted.realm";
    const std::string oldDbFileName = "default.realm";
    std::string bundle;
    std::string containerPath;
    LoggerDescriber::Ptr logger;
    int chunkSize = 500;
    std::optional<platform::NotificationToken> wifiExceptionObservationToken;
    std::optional<platform::NotificationToken> presetsObservationToken;
    std::optional<std::vector<std::string>> supportedProtocols;
    std::vector<std::uint8_t> databaseEncryptionKey;

private:
    void createAppContainerFolder();
    void checkIfDBIsInHomePath();
    /// Tightens the store files and their companions to mode 0600; one that is a link
    /// or another user's makes the store unavailable.
    void secureStoreFiles();
    /// Re-encrypts a store made with the previous key; false when that key does not open it.
    bool reencryptFromPreviousKey();

    std::atomic<bool> storeInitialized_{false};
    std::optional<platform::ObjectStoreErrorCode> startUpFailure_;
    std::optional<std::vector<std::uint8_t>> previousEncryptionKey_;
    bool keyIsAuthoritative_ = true;
    /// Why the store's files are not used, set during construction; none when they are.
    std::optional<std::string> unavailable_;
};

}  // namespace zelk::core
