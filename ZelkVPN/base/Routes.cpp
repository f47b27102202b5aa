/*
 * Builds the routes that carry data, and turns a remotely configured component id into an
 * `appstream:` link.
 */
#include "ZelkVPN/base/Routes.h"

#include <algorithm>
#include <cctype>

#include "ZelkVPN/base/RemoteConfigHelper.h"

namespace zelk::app {

namespace {

/// An AppStream component id: reverse-DNS letters, digits, dots, dashes and
/// underscores, starting with a letter or digit.
bool isPlainComponentID(const std::string& id) {
    // The casts keep isalnum defined for bytes above 127; the empty test must precede front().
    if (id.empty() || id.size() > 255 || !std::isalnum(static_cast<unsigned char>(id.front()))) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    });
}

}  // namespace

Route Route::preferences(std::optional<PreferencesToolbarItem> tab) { return {Kind::preferences, tab, {}}; }

Route Route::keychain(std::function<void()> closeAction) {
    return {Kind::keychain, std::nullopt, std::move(closeAction)};
}

std::optional<std::string> newAppStorePageURL() {
    const auto id = RemoteConfigHelper::make()->stringValue(RemoteConfigHelper::RemoteParam::newAccountAppId);
    // Checked before it joins the link, so '/', ':' and spaces cannot enter it: "org.example.App"
    // gives "appstream:org.example.App", while "a/b" gives none.
    if (!id || !isPlainComponentID(*id)) return std::nullopt;
    return "appstream:" + *id;
}

}  // namespace zelk::app
