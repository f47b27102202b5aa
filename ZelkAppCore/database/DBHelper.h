#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkAppCore/database/RealmHelper.h"

namespace zelk::core {

/// The one object through which the system reads and writes stored data. Each
/// operation opens the store on the calling thread through its RealmHelper, turns
/// records into value models and value models into records, and never throws.
class DBHelper final {
public:
    using Ptr = std::shared_ptr<DBHelper>;

    /// `supportedProtocols`: raw values of the protocols the application offers;
    /// `databaseEncryptionKey`: the key text, whose UTF-8 bytes (64 of them) are the store's key.
    DBHelper(std::vector<std::string> supportedProtocols, const std::string& databaseEncryptionKey,
             LoggerDescriber::Ptr logger = nullptr);

    /// Makes sure the store can be opened, deleting and recreating it when it cannot;
    /// `databaseDeleteHandler` is called only when the store file was deleted.
    void initiliazeRealm(const std::function<void()>& databaseDeleteHandler = {});

    const RealmHelper::Ptr& realmHelper() const { return realmHelper_; }
    const LoggerDescriber::Ptr& logger() const { return logger_; }

private:
    RealmHelper::Ptr realmHelper_;
    LoggerDescriber::Ptr logger_;
};

}  // namespace zelk::core
