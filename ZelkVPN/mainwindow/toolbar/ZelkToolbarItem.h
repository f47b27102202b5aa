#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/connection/AppStateManagerConstants.h"
#include "ZelkVPN/connection/SnoozeManager.h"

namespace zelk::app {

class UserSessionHelper;

/// The toolbar's own items, in their declaration order; the raw value names the item
/// in the toolbar (the item's object name).
enum class ZelkToolbarItem : std::uint8_t {
    quickConnect,
    signup,
    tryAgain,
    login,
    cancel,
    disconnect,
    adjustAutoConnect,
    untrust,
    preferences,
    snooze,
    unSnooze,
    statusView,
    heightItem,
};

std::string rawValue(ZelkToolbarItem item);
/// The item of a raw value; none for any other text.
std::optional<ZelkToolbarItem> zelkToolbarItem(const std::string& rawValue);
/// The localized title of the eight items that show text; empty for the others.
std::string title(ZelkToolbarItem item);
/// The localized accessibility label; empty (with a warning in the log) for
/// `statusView` and `heightItem`.
std::string accessibilityLabel(ZelkToolbarItem item);

/// Which items the toolbar shows, as item identifiers: the fixed start followed by
/// the buttons of the state.
class ZelkToolbarItemConfiguration {
public:
    using AppState = core::AppStateManagerConstants::AppState;
    /// The identifier of an expanding spacer (no `ZelkToolbarItem`).
    static constexpr const char* flexibleSpaceItemIdentifier = "flexibleSpace";

    ZelkToolbarItemConfiguration(std::shared_ptr<UserSessionHelper> userSession, SnoozeServicing::Ptr snoozeService);

    const std::shared_ptr<UserSessionHelper> userSession;
    const SnoozeServicing::Ptr snoozeService;
    const std::vector<std::string> defaultItems;

    std::vector<std::string> items(const AppState& state) const;
    std::vector<std::string> connectedItems() const;
    std::vector<std::string> requireSessionItems() const;
    std::vector<std::string> snoozedItems() const;
    std::vector<std::string> autoConnectItems() const;
    std::vector<std::string> snoozedAutoConnectItems() const;
    std::vector<std::string> trustedNetworkItems() const;

private:
    std::vector<std::string> withDefaults(std::initializer_list<ZelkToolbarItem> items) const;
};

}  // namespace zelk::app
