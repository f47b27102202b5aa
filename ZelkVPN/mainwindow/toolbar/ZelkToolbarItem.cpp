/*
 * Maps toolbar items to their identifiers and texts, and decides which identifiers each
 * application state shows. One table serves the lookups in both directions and the localisation
 * keys. The configuration's lists all start from the same default items and differ only in the
 * buttons appended at the end. Both halves meet in rawValue(), whose strings fill the lists and
 * are turned back into items by zelkToolbarItem().
 */
#include "ZelkVPN/mainwindow/toolbar/ZelkToolbarItem.h"

#include <array>
#include <utility>

#include "ZelkVPN/base/AppLogger.h"
#include "ZelkVPN/base/LocalizedStrings.h"

namespace zelk::app {

namespace {

// A null key means that the item has no such text; `rawValue` must be set, as it is converted to
// std::string unchecked.
struct ItemTexts {
    ZelkToolbarItem item;
    const char* rawValue;
    const char* titleKey;
    const char* accessibilityKey;
};

// Rows must stand in the order of the enum's values, because textsOf() uses the value as an index.
// A new item needs its row at the matching place and a larger array size; swapped rows would
// compile and give items each other's texts.
constexpr std::array<ItemTexts, 13> itemTexts{{
    {ZelkToolbarItem::quickConnect, "quickConnect", "quickConnectButtonTitle", "accessibilityQuickConnect"},
    {ZelkToolbarItem::signup, "signup", "signUp", "accessibilitySignup"},
    {ZelkToolbarItem::tryAgain, "tryAgain", "tryAgain", "accessibilityTryAgain"},
    {ZelkToolbarItem::login, "login", "signInText", "accessibilityLogin"},
    {ZelkToolbarItem::cancel, "cancel", "cancel", "accessibilityCancel"},
    {ZelkToolbarItem::disconnect, "disconnect", "disconnect", "accessibilityDisconnect"},
    {ZelkToolbarItem::adjustAutoConnect, "adjustAutoConnect", "disable", "accessibilityDisable"},
    {ZelkToolbarItem::untrust, "untrust", "remove", "accessibilityUntrust"},
    {ZelkToolbarItem::preferences, "preferences", nullptr, "accessibilityPreferences"},
    {ZelkToolbarItem::snooze, "snooze", nullptr, "accessibilitySnooze"},
    {ZelkToolbarItem::unSnooze, "unSnooze", nullptr, "accessibilityUnSnooze"},
    {ZelkToolbarItem::statusView, "statusView", nullptr, nullptr},
    {ZelkToolbarItem::heightItem, "heightItem", nullptr, nullptr},
}};

// at() throws for a value beyond the table instead of reading past it.
const ItemTexts& textsOf(ZelkToolbarItem item) { return itemTexts.at(static_cast<std::size_t>(item)); }

}  // namespace

std::string rawValue(ZelkToolbarItem item) { return textsOf(item).rawValue; }

// The inverse of rawValue(): an exact, case-sensitive search, so "snooze" is found and "Snooze" is
// not.
std::optional<ZelkToolbarItem> zelkToolbarItem(const std::string& rawValue) {
    for (const auto& texts : itemTexts) {
        if (rawValue == texts.rawValue) return texts.item;
    }
    return std::nullopt;
}

// Empty for items drawn as an image or a custom view. The key need not resemble the item's name:
// adjustAutoConnect takes its title from "disable".
std::string title(ZelkToolbarItem item) {
    const auto* key = textsOf(item).titleKey;
    return key ? localizedString(key) : std::string();
}

std::string accessibilityLabel(ZelkToolbarItem item) {
    const auto& texts = textsOf(item);
    // Among the current rows this concerns statusView and heightItem, which log a warning and get
    // an empty label.
    if (!texts.accessibilityKey) {
        applicationLogger()->warning(std::string("no localization available for ") + texts.rawValue);
        return {};
    }
    return localizedString(texts.accessibilityKey);
}

ZelkToolbarItemConfiguration::ZelkToolbarItemConfiguration(std::shared_ptr<UserSessionHelper> userSession_,
                                                           SnoozeServicing::Ptr snoozeService_)
    : userSession(std::move(userSession_)),
      snoozeService(std::move(snoozeService_)),
      defaultItems{rawValue(ZelkToolbarItem::preferences), flexibleSpaceItemIdentifier,
                   rawValue(ZelkToolbarItem::heightItem), rawValue(ZelkToolbarItem::statusView),
                   flexibleSpaceItemIdentifier} {}

// Works on a copy, so defaultItems stays as built. For cancel the result is preferences, space,
// heightItem, statusView, space, cancel: the second space pushes the button to the right edge.
std::vector<std::string> ZelkToolbarItemConfiguration::withDefaults(
    std::initializer_list<ZelkToolbarItem> items) const {
    auto list = defaultItems;
    for (const auto item : items) list.push_back(rawValue(item));
    return list;
}

// Looks at the state alone. Trusted networks and active auto-connect rules have lists of their
// own, which ZelkToolbar::update() selects before it falls back to this one.
std::vector<std::string> ZelkToolbarItemConfiguration::items(const AppState& state) const {
    using Case = AppState::Case;
    switch (state.stateCase()) {
        case Case::error: {
            // Only a timeout offers tryAgain; any other error, or an error state that carries
            // none, offers quickConnect.
            const bool timeout =
                state.appCoreError() && state.appCoreError()->errorCase() == core::AppCoreError::Case::timeout;
            return withDefaults({timeout ? ZelkToolbarItem::tryAgain : ZelkToolbarItem::quickConnect});
        }
        case Case::connected: return connectedItems();
        case Case::connecting: return withDefaults({ZelkToolbarItem::cancel});
        case Case::disconnected:
        case Case::disconnecting: return withDefaults({ZelkToolbarItem::quickConnect});
        case Case::requireSession: return requireSessionItems();
        case Case::snoozed: return snoozedItems();
    }
    // Reached only by a value outside the cases above, and then shows the default items without a
    // button.
    return defaultItems;
}

std::vector<std::string> ZelkToolbarItemConfiguration::connectedItems() const {
    return withDefaults({ZelkToolbarItem::disconnect});
}
std::vector<std::string> ZelkToolbarItemConfiguration::requireSessionItems() const {
    return withDefaults({ZelkToolbarItem::login, ZelkToolbarItem::signup});
}
std::vector<std::string> ZelkToolbarItemConfiguration::snoozedItems() const {
    return withDefaults({ZelkToolbarItem::unSnooze, ZelkToolbarItem::disconnect});
}
std::vector<std::string> ZelkToolbarItemConfiguration::autoConnectItems() const {
    return withDefaults({ZelkToolbarItem::adjustAutoConnect});
}
std::vector<std::string> ZelkToolbarItemConfiguration::snoozedAutoConnectItems() const {
    return withDefaults({ZelkToolbarItem::unSnooze, ZelkToolbarItem::adjustAutoConnect});
}
std::vector<std::string> ZelkToolbarItemConfiguration::trustedNetworkItems() const {
    return withDefaults({ZelkToolbarItem::untrust});
}

}  // namespace zelk::app
