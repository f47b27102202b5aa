/*
 * Writes an acknowledgement to the database at once or parks it under its message id until the
 * notification's fate is known. The map holds the parked acknowledgements and the deque their age;
 * both must contain the same ids, each once.
 */
#include "ZelkAppCore/notifications/AckMessageStore.h"

#include <algorithm>

#include "ZelkAppCore/notifications/NotificationRecords.h"

namespace zelk::core {

void AckMessageStore::add(const AckMessage& ackMessage) {
    const auto& messageID = ackMessage.payload.messageID;
    const auto waiting = waiting_.find(messageID);
    if (waiting == waiting_.end() && dbHelper_->realmHelper()->notification(messageID)) {
        dbHelper_->add(ackMessage);
        return;
    }
    if (waiting != waiting_.end()) {
        // Published twice before its notification was stored: stored once.
        const auto key = ackMessage.primaryKey();
        auto& acks = waiting->second;
        if (std::none_of(acks.begin(), acks.end(), [&](const AckMessage& ack) { return ack.primaryKey() == key; }))
            acks.push_back(ackMessage);
        return;
    }
    // The limit counts messages, not acknowledgements: another one for a message already waiting
    // returned above and evicts nothing.
    if (order_.size() == maxWaitingMessages) {
        waiting_.erase(order_.front());
        order_.pop_front();
    }
    waiting_[messageID].push_back(ackMessage);
    order_.push_back(messageID);
}

void AckMessageStore::notificationStored(const std::string& messageID) {
    const auto waiting = waiting_.find(messageID);
    if (waiting == waiting_.end()) return;
    // Taken out first, because the next call erases the map entry.
    const auto acks = std::move(waiting->second);
    notificationDropped(messageID);
    for (const auto& ack : acks) dbHelper_->add(ack);
}

void AckMessageStore::notificationDropped(const std::string& messageID) {
    // Returning here guarantees that the search below finds the id; erasing the end iterator would
    // be undefined.
    if (waiting_.erase(messageID) == 0) return;
    order_.erase(std::find(order_.begin(), order_.end(), messageID));
}

}  // namespace zelk::core
