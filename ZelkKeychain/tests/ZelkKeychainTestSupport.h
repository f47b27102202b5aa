#pragma once

// Shared pieces of the keychain store's tests.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ZelkKeychain/ZelkKeychain.h"
#include "ZelkLogger/Logger.h"
#include "platform/bundle/Bundle.h"
#include "platform/keychain/tests/KeychainTestSupport.h"
#include "tests/support/TestSupport.h"

namespace zelk::keychain::testing {

using platform::ItemClass;
using platform::KeychainQuery;
using platform::KeychainResult;
using platform::OSStatusError;
using KeychainError = ZelkKeychain::KeychainError;

/// The main bundle of the keychain tests: every item's service.
inline constexpr const char* kMainBundleIdentifier = "com.zelkvpn.KeychainTests";

/// The internet-password item an earlier version kept its credentials in.
inline KeychainQuery legacyItem(std::optional<std::string> account, std::optional<Bytes> data,
                                std::string server = ZelkKeychain::kLegacyServer) {
    KeychainQuery item{.itemClass = ItemClass::internetPassword};
    item.attributes.generic = "Password";
    item.attributes.server = std::move(server);
    item.attributes.accessible = platform::Accessibility::always;
    item.attributes.service = ZelkKeychain::serviceName();
    item.attributes.account = std::move(account);
    item.attributes.data = std::move(data);
    return item;
}

/// Runs before the first test, in the process that runs them: the main bundle,
/// and file logging of every level so that the tests can read what is logged.
inline void prepareKeychainTests() {
    platform::Bundle::setMain(platform::Bundle::make({.identifier = kMainBundleIdentifier, .name = "KeychainTests"}));
    logger::Logger::setDefaultFileZelkLogLevel(platform::LogLevel::verbose);
}

/// Runs after the last test: every line handed to the loggers is written before the
/// test's directories are removed.
inline void finishKeychainTests() {
    ZelkKeychain::logger()->proxy()->flush();
    logger::Logger::logger()->proxy()->flush();
}

inline constexpr const char* kGroup = "QX7RMB2TWD.group.com.zelkvpn.tunnel";

inline Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

/// The log text written from now on.
class LogWatch {
public:
    LogWatch() : start_(text().size()) {}
    std::string added() const { return text().substr(start_); }
    static std::string text() {
        ZelkKeychain::logger()->proxy()->flush();
        return testsupport::readFile(logger::Logger::currentLogFileURL());
    }

private:
    std::size_t start_;
};

inline bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

template <class F>
KeychainError keychainErrorOf(F&& call) {
    try {
        call();
    } catch (const ZelkKeychain::KeychainErrorException& error) {
        return error.error();
    }
    ADD_FAILURE() << "no KeychainError thrown";
    return KeychainError::runtimeError;
}

template <class F>
std::optional<OSStatusError> statusErrorOf(F&& call) {
    try {
        call();
    } catch (const OSStatusError& error) {
        return error;
    }
    ADD_FAILURE() << "no status error thrown";
    return std::nullopt;
}

/// A store over a fresh backend of the test's kind.
class ZelkKeychainTest : public platform::testing::KeychainBackendTest {
protected:
    void SetUp() override {
        KeychainBackendTest::SetUp();
        if (IsSkipped()) return;
        store = std::make_shared<ZelkKeychain>(std::nullopt, kGroup, backend);
    }
    void TearDown() override {
        store.reset();
        KeychainBackendTest::TearDown();
    }

    /// The raw item of a password account, with data and attributes.
    std::optional<KeychainResult> rawItem(ItemClass itemClass, platform::KeychainAttributes match) {
        KeychainQuery query{.itemClass = itemClass,
                            .attributes = std::move(match),
                            .returnData = true,
                            .returnAttributes = true,
                            .returnPersistentRef = true};
        KeychainResult result;
        if (backend->copyMatching(query, &result) != platform::errSecSuccess) return std::nullopt;
        return result;
    }

    /// Adds a password-shaped item directly, as an earlier version or a damaged entry would leave it.
    void addRawPassword(const std::string& account, std::optional<Bytes> data) {
        auto item = store->baseQuery(account);
        item.attributes.data = std::move(data);
        ASSERT_EQ(backend->add(item, nullptr), platform::errSecSuccess);
    }

    void addLegacyItem(std::optional<std::string> account, std::optional<Bytes> data,
                       std::string server = ZelkKeychain::kLegacyServer) {
        ASSERT_EQ(backend->add(legacyItem(std::move(account), std::move(data), std::move(server)), nullptr),
                  platform::errSecSuccess);
    }

    bool legacyItemExists() {
        return rawItem(ItemClass::internetPassword, {.service = ZelkKeychain::serviceName()}).has_value();
    }

    ZelkKeychain::Ptr store;
};

}  // namespace zelk::keychain::testing
