/*
 * Sets up the database facade: its constructors build the RealmHelper that the storage operations
 * work through, and initiliazeRealm asks that helper to make the store available. The text-key
 * constructor wraps its key and delegates to the other.
 */
#include "ZelkAppCore/database/DBHelper.h"

#include "ZelkAppCore/database/DatabaseDefaultLogger.h"

namespace zelk::core {

namespace {

std::string describe(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out += ", ";
        out += "\"" + texts[i] + "\"";
    }
    return out + "]";
}

}  // namespace

DBHelper::DBHelper(std::vector<std::string> supportedProtocols, const std::string& databaseEncryptionKey,
                   LoggerDescriber::Ptr logger)
    : DBHelper(std::move(supportedProtocols), DatabaseKey{.text = databaseEncryptionKey}, std::move(logger)) {}

DBHelper::DBHelper(std::vector<std::string> supportedProtocols, const DatabaseKey& databaseEncryptionKey,
                   LoggerDescriber::Ptr logger) {
    // Logged first, because the list is moved away at the end of the constructor.
    databaseDefaultLogger()->debug("Initializing DBHelper with supportedProtocols: " + describe(supportedProtocols));
    logger_ = logger ? logger : databaseDefaultLogger();
    // The helper receives the logger as given, possibly null; only logger_ falls back to the
    // default.
    realmHelper_ = std::make_shared<RealmHelper>(supportedProtocols, databaseEncryptionKey, logger);
    realmHelper_->supportedProtocols = std::move(supportedProtocols);
}

bool DBHelper::initiliazeRealm(const std::function<void()>& databaseDeleteHandler, platform::ObjectStore::Ptr* opened) {
    return realmHelper_->ensureAvailableRealm(databaseDeleteHandler, opened);
}

}  // namespace zelk::core
