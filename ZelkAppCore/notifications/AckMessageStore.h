#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkAppCore/notifications/AckMessage.h"

namespace zelk::core {

/// Keeps published acknowledgements beside their stored notification. One that is
/// published before its notification is stored (the application loads a message's
/// images before it stores it) waits here until `notificationStored` names its
/// message, and is forgotten with `notificationDropped` when the message is not to
/// be stored. At most `maxWaitingMessages` messages wait; beyond, the oldest goes.
/// Main queue.
class AckMessageStore {
public:
    using Ptr = std::shared_ptr<AckMessageStore>;
    static constexpr std::size_t maxWaitingMessages = 1024;

    explicit AckMessageStore(DBHelper::Ptr dbHelper) : dbHelper_(std::move(dbHelper)) {}

    /// Stores it now when its notification is stored, else keeps it waiting.
    void add(const AckMessage& ackMessage);
    /// Stores what waits for this message, in the order it was published.
    void notificationStored(const std::string& messageID);
    void notificationDropped(const std::string& messageID);

    std::size_t waitingMessages() const { return waiting_.size(); }

private:
    DBHelper::Ptr dbHelper_;
    std::map<std::string, std::vector<AckMessage>> waiting_;
    /// The waiting message ids, oldest first.
    std::deque<std::string> order_;
};

}  // namespace zelk::core
