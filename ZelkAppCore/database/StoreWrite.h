#pragma once

#include <optional>
#include <string>

#include "platform/objectstore/ObjectStore.h"

namespace zelk::core {

/// "the store cannot be opened", followed by why the last opening of the store on
/// this thread (RealmHelper::realm) failed.
std::string unopenedStoreText();

/// Runs `block` in one write transaction of `store`: committed when it returns, rolled
/// back when it or the commit throws. Answers the error's text when the write did not
/// go through (also when there is no store: why it could not be opened), none when it did.
template <class Block>
std::optional<std::string> writeIn(const platform::ObjectStore::Ptr& store, Block&& block) {
    if (!store) return unopenedStoreText();
    try {
        store->write(std::forward<Block>(block));
        return std::nullopt;
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
}

}  // namespace zelk::core
