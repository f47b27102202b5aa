#pragma once

// The key the application gives its store, for the benchmarks that fill the store
// before the application starts on it.

#include <memory>
#include <optional>
#include <utility>

#include "ZelkAppCore/database/DatabaseKeyProvider.h"
#include "ZelkKeychain/ZelkKeychain.h"
#include "ZelkVPN/analytics/DeviceKeyProvider.h"
#include "ZelkVPN/base/SharedServices.h"

namespace zelk::bench {

/// The store's key as the application's start-up reads it from its keychain store
/// over `backend` (made there when missing), so that the runs time no one-time
/// re-encryption of a store of the device key. The main bundle must be set first.
inline core::DatabaseKey applicationStoreKey(platform::KeychainBackend::Ptr backend) {
    auto keychain = std::make_shared<keychain::ZelkKeychain>(
        std::nullopt, app::SharedServices::Options{}.keychainAccessGroup, std::move(backend));
    return core::DatabaseKeyProvider(std::move(keychain), app::DeviceKeyProvider().databaseKey()).databaseKey();
}

}  // namespace zelk::bench
