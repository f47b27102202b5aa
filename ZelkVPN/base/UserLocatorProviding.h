#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ZelkAppCore/api/ISPDetails.h"
#include "ZelkAppCore/api/WeakDelegatesContainer.h"

namespace zelk::app {

/// A listener of the user locator's answers.
class UserLocatorChangeDelegate {
public:
    virtual ~UserLocatorChangeDelegate() noexcept = default;
    /// Called on the main queue with each new answer of the service.
    virtual void userLocatorDidUpdate(const core::ISPDetails& ispDetails) = 0;
};

/// Where the user's connection comes from, as the service last saw it, and the
/// user's country (the user locator of the composition root).
class UserLocatorProviding {
public:
    using Ptr = std::shared_ptr<UserLocatorProviding>;
    using ChangeDelegates = core::WeakDelegatesContainer<UserLocatorChangeDelegate, std::mutex>;
    virtual ~UserLocatorProviding() noexcept = default;

    /// The last answer; none before the first one and after a failed request.
    virtual std::optional<core::ISPDetails> ispDetails() const = 0;
    /// The stored user's country code when it has two letters, else the Wi-Fi's
    /// regulatory country, else none.
    virtual std::optional<std::string> userCountryCode() const = 0;
    /// Told of every answer with details; held weakly.
    virtual ChangeDelegates& changeDelegates() = 0;
};

}  // namespace zelk::app
