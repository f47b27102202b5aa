/*
 * Derives the title of a shortcut's URL and converts shortcuts to and from their database records.
 * Reading a record parses its uuid and url text, then goes through `Shortcut::init`, which asks
 * `shortcutTitle` for a title and gives up without one. File URLs lead on to the disk, where a
 * desktop entry is parsed for the user's locale. The record does not hold the title, so it is
 * worked out again on each read and follows the file as it is then.
 */
#include "ZelkAppCore/connection/Shortcut.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/objectstore/Schema.h"

namespace zelk::core {

namespace {

using platform::ObjectSchema;
using platform::ObjectSchemaRegistration;
using platform::Property;

// The property names must match the strings that the accessors of `ShortcutItem` pass to `get` and
// `set`. The icon is optional because `setIcon` stores a null value for none.
const ObjectSchemaRegistration shortcutItemType{
    ObjectSchema{ShortcutItem::className,
                 "uuid",
                 {Property::string("uuid"), Property::string("url"), Property::data("icon").makeOptional()}}};

/// A desktop entry larger than this is not read.
constexpr std::size_t maximumDesktopEntrySize = 1 << 20;

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

/// A localestring value with its escapes (\s \n \t \r \\) resolved.
std::string unescaped(const std::string& value) {
    std::string result;
    result.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            result += value[i];
            continue;
        }
        // The increment consumes the character after the backslash, so an escaped backslash
        // followed by n gives a backslash and an n, not a line break. An unknown escape keeps both
        // characters.
        switch (value[++i]) {
            case 's': result += ' '; break;
            case 'n': result += '\n'; break;
            case 't': result += '\t'; break;
            case 'r': result += '\r'; break;
            case '\\': result += '\\'; break;
            default: result += '\\'; result += value[i];
        }
    }
    return result;
}

/// The locale keys to try, best first: lang_COUNTRY@MODIFIER, lang_COUNTRY, lang@MODIFIER, lang.
std::vector<std::string> localeKeys(const std::string& locale) {
    if (locale.empty() || locale == "C" || locale == "POSIX") return {};
    std::string rest = locale;
    std::string modifier;
    // The parts are cut from the right, as cutting at the dot first would lose the modifier.
    // sr_RS.UTF-8@latin yields the modifier latin and the country RS, and so the keys sr_RS@latin,
    // sr_RS, sr@latin and sr.
    if (const auto at = rest.find('@'); at != std::string::npos) {
        modifier = rest.substr(at + 1);
        rest.erase(at);
    }
    if (const auto dot = rest.find('.'); dot != std::string::npos) rest.erase(dot);
    std::string country;
    if (const auto underscore = rest.find('_'); underscore != std::string::npos) {
        country = rest.substr(underscore + 1);
        rest.erase(underscore);
    }
    const std::string& lang = rest;
    if (lang.empty()) return {};
    std::vector<std::string> keys;
    if (!country.empty() && !modifier.empty()) keys.push_back(lang + "_" + country + "@" + modifier);
    if (!country.empty()) keys.push_back(lang + "_" + country);
    if (!modifier.empty()) keys.push_back(lang + "@" + modifier);
    keys.push_back(lang);
    return keys;
}

/// The file's contents, or none when it is no regular file (a pipe could block), is
/// larger than the limit or cannot be read.
std::optional<std::string> regularFileContents(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    // One byte more than the limit lets the read itself show that a file is too long: 1048576
    // bytes pass, 1048577 do not.
    std::string contents(maximumDesktopEntrySize + 1, '\0');
    file.read(contents.data(), static_cast<std::streamsize>(contents.size()));
    // Reaching the end of a shorter file sets the fail bit but not the bad bit, so a short read is
    // accepted here.
    if (file.bad() || static_cast<std::size_t>(file.gcount()) > maximumDesktopEntrySize) return std::nullopt;
    contents.resize(static_cast<std::size_t>(file.gcount()));
    return contents;
}

std::optional<std::string> fileTitle(const platform::URL& url) {
    const std::string pathText = url.path();
    if (pathText.empty() || pathText.front() != '/' || pathText.find('\0') != std::string::npos) return std::nullopt;
    const std::filesystem::path path(pathText);
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return std::nullopt;
    // A desktop entry that cannot be read or has no usable name falls through to its file name.
    if (path.extension() == ".desktop") {
        if (const auto contents = regularFileContents(path)) {
            if (auto name = desktopEntryName(*contents, messagesLocale())) return name;
        }
    }
    // Normalizing leaves an empty last component for a directory path: /opt/app/ and /opt/app/.
    // both take their name from the parent path, giving app. The root has no name there either and
    // becomes "/".
    const auto normal = path.lexically_normal();
    auto name = normal.filename().string();
    if (name.empty()) name = normal.parent_path().filename().string();
    if (name.empty()) return "/";
    return name;
}

}  // namespace

std::string messagesLocale() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') return value;
    }
    return {};
}

std::optional<std::string> desktopEntryName(const std::string& contents, const std::string& locale) {
    const auto wanted = localeKeys(locale);
    std::optional<std::string> plainName;
    std::optional<std::string> bestName;
    // The rank is an index into `wanted`, lower being better; its size means no localized match
    // yet. With de_AT and de wanted, Name[de] sets rank 1 and a later Name[de_AT] rank 0, after
    // which no other line can replace it.
    std::size_t bestRank = wanted.size();
    bool inEntryGroup = false;
    std::istringstream lines(contents);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string text = trimmed(line);
        if (text.empty() || text.front() == '#') continue;
        if (text.front() == '[') {
            inEntryGroup = text == "[Desktop Entry]";
            continue;
        }
        if (!inEntryGroup) continue;
        const auto equals = text.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = trimmed(text.substr(0, equals));
        // Trimming comes before unescaping, so that a blank written as \s at either end of the
        // value survives.
        const std::string value = unescaped(trimmed(text.substr(equals + 1)));
        if (key == "Name") {
            if (!plainName) plainName = value;
            continue;
        }
        // Seven characters are the least that leave a locale between the brackets. Name[de] has
        // eight, and the next line takes 8 - 6 = 2 of them from index 5.
        if (key.size() < 7 || key.compare(0, 5, "Name[") != 0 || key.back() != ']') continue;
        const std::string keyLocale = key.substr(5, key.size() - 6);
        for (std::size_t rank = 0; rank < bestRank; ++rank) {
            if (wanted[rank] == keyLocale) {
                bestRank = rank;
                bestName = value;
                break;
            }
        }
    }
    // An empty localized name falls back to the plain one, not to the next best locale.
    if (bestName && !bestName->empty()) return bestName;
    if (plainName && !plainName->empty()) return plainName;
    return std::nullopt;
}

std::optional<std::string> shortcutTitle(const platform::URL& url) {
    if (url.isFileURL()) return fileTitle(url);
    std::string title = url.absoluteString();
    for (const std::string prefix : {"https://", "http://"}) {
        if (title.compare(0, prefix.size(), prefix) == 0) {
            title.erase(0, prefix.size());
            break;
        }
    }
    const bool emptyQuery = !url.query() || url.query()->empty();
    const bool emptyFragment = !url.fragment() || url.fragment()->empty();
    // The last character is tested as well as the path, because a text ending in a bare "?" or "#"
    // has the root path too but no slash to remove.
    if (url.path() == "/" && !title.empty() && title.back() == '/' && emptyQuery && emptyFragment) title.pop_back();
    return title;
}

// `isFileURL_` reads the member `url_`, since the parameter has been moved from by then. This
// relies on `url_` being declared before `isFileURL_`.
Shortcut::Shortcut(UUID uuid, platform::URL url, std::string localizedTitle, std::optional<Data> icon)
    : iconData(std::move(icon)),
      uuid_(uuid),
      url_(std::move(url)),
      isFileURL_(url_.isFileURL()),
      localizedTitle_(std::move(localizedTitle)) {}

std::optional<Shortcut> Shortcut::init(const std::optional<UUID>& uuid, platform::URL url,
                                       std::optional<Data> iconData) {
    // The title has to be taken before the URL is moved into the shortcut.
    auto title = shortcutTitle(url);
    if (!title) return std::nullopt;
    return Shortcut(uuid.value_or(UUID()), std::move(url), std::move(*title), std::move(iconData));
}

std::optional<Shortcut> ShortcutFactory::createShortcut(const ShortcutItem& from) {
    const auto uuid = UUID::fromString(from.uuid());
    if (!uuid) return std::nullopt;
    auto url = platform::URL::makeAbsolute(from.url());
    if (!url) return std::nullopt;
    return Shortcut::init(uuid, std::move(*url), from.icon());
}

ShortcutItem ShortcutFactory::createShortcutItem(const Shortcut& from) {
    ShortcutItem item;
    // `UUID::fromString` accepts either letter case, so writing a single one gives the same UUID
    // the same primary key text.
    item.setUuid(from.uuid().lowercasedString());
    item.setUrl(from.url().absoluteString());
    item.setIcon(from.iconData);
    return item;
}

}  // namespace zelk::core
