/*
 * Saves, reads and deletes the state of one unfinished browser sign-in. Saving turns the plain
 * struct into a record and stores it in writeIn, reading copies the first record back into a
 * struct, and passing nullopt to the setter deletes what is stored.
 */
#include "ZelkAppCore/database/AuthFlowRecords.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkAppCore/database/StoreWrite.h"
#include "platform/objectstore/Schema.h"

namespace zelk::core {

namespace {

const platform::ObjectSchemaRegistration zelkAuthFlowInfoItemType{
    platform::ObjectSchema{ZelkAuthFlowInfoItem::className,
                           "id",
                           {platform::Property::integer("id"), platform::Property::date("startedAt").makeOptional(),
                            platform::Property::string("attemptId"), platform::Property::string("challenge")}}};

}  // namespace

std::optional<ZelkAuthFlowInfo> DBHelper::zelkAuthFlowInfo() const {
    auto store = realmHelper_->realm();
    if (!store) return std::nullopt;
    auto first = store->objects(ZelkAuthFlowInfoItem::className).first();
    // None means either that there is no store or that no sign-in is pending; the caller can't
    // tell which.
    if (!first) return std::nullopt;
    const ZelkAuthFlowInfoItem item(*first);
    return ZelkAuthFlowInfo{item.startedAt(), item.attemptId(), item.challenge()};
}

void DBHelper::setZelkAuthFlowInfo(const std::optional<ZelkAuthFlowInfo>& info) {
    auto store = realmHelper_->realm();
    std::optional<std::string> error;
    if (!info) {
        error = writeIn(store, [&] { store->removeAll(ZelkAuthFlowInfoItem::className); });
    } else {
        ZelkAuthFlowInfoItem item;
        // The fixed key makes addOrUpdate overwrite the previous attempt, so zelkAuthFlowInfo
        // finds the latest one.
        item.setId(0);
        item.setStartedAt(info->startedAt);
        item.setAttemptId(info->attemptId);
        item.setChallenge(info->challenge);
        error = writeIn(store, [&] { realmHelper_->addOrUpdate(item); });
    }
    // The message leaves out the error's text; the record being written holds the secret verifier.
    if (error) realmHelper_->logger->error("Failed to save ZelkAuthFlowInfo");
}

}  // namespace zelk::core
