#pragma once

#include <optional>
#include <string>

#include "ZelkAppCore/api/JSONCodable.h"
#include "ZelkAppCore/connection/UUID.h"
#include "ZelkAppCore/database/AccountRecords.h"
#include "platform/http/URL.h"

namespace zelk::core {

/// URL.shortcutTitle: the display title of a shortcut's URL, or none.
/// A file URL gives the localized `Name` of a desktop entry ("*.desktop") for the
/// user's locale, else the file's name; none when the file does not exist. Any other
/// URL gives its text without a leading "https://" or "http://" (letter case counts)
/// and without the final "/" of a root path when query and fragment are absent or empty.
std::optional<std::string> shortcutTitle(const platform::URL& url);

/// An application or web link opened with a preset. It exists only with a title.
class Shortcut {
public:
    /// None when the URL has no title; a missing uuid is a new random one.
    static std::optional<Shortcut> init(const std::optional<UUID>& uuid, platform::URL url,
                                        std::optional<Data> iconData);

    const UUID& uuid() const { return uuid_; }
    const platform::URL& url() const { return url_; }
    bool isFileURL() const { return isFileURL_; }
    const std::string& localizedTitle() const { return localizedTitle_; }

    /// The stored website icon, or none while none was obtained.
    std::optional<Data> iconData;

private:
    Shortcut(UUID uuid, platform::URL url, std::string localizedTitle, std::optional<Data> iconData);

    UUID uuid_;
    platform::URL url_;
    bool isFileURL_;
    std::string localizedTitle_;
};

/// The record of one shortcut. Primary key "uuid" (lower-case text); `url` is the
/// URL's absolute text; `icon` none means no icon was obtained yet (empty bytes differ).
class ShortcutItem final : public Record {
public:
    static constexpr const char* className = "ShortcutItem";
    ShortcutItem() : Record(platform::Object(className)) {}
    explicit ShortcutItem(platform::Object object) : Record(std::move(object)) {}

    std::string uuid() const { return get<std::string>("uuid"); }
    std::string url() const { return get<std::string>("url"); }
    std::optional<Data> icon() const { return get<std::optional<Data>>("icon"); }

    void setUuid(std::string value) { set("uuid", std::move(value)); }
    void setUrl(std::string value) { set("url", std::move(value)); }
    void setIcon(const std::optional<Data>& value) { set("icon", value ? platform::Value(*value) : platform::Value()); }
};

struct ShortcutFactory {
    /// None when the uuid text is no UUID, the url text no URL, or the URL has no title.
    static std::optional<Shortcut> createShortcut(const ShortcutItem& from);
    /// A new, unstored record of the shortcut.
    static ShortcutItem createShortcutItem(const Shortcut& from);
};

/// The `Name` of a desktop entry's "[Desktop Entry]" group that best matches the locale
/// (lang_COUNTRY.ENCODING@MODIFIER; "C", "POSIX" and empty match only `Name`), unescaped;
/// none without one.
std::optional<std::string> desktopEntryName(const std::string& contents, const std::string& locale);
/// The locale of messages: LC_ALL, else LC_MESSAGES, else LANG, the first that is set and not empty.
std::string messagesLocale();

}  // namespace zelk::core
