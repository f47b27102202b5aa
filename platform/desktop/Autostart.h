#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelk::platform {

/// The "[Desktop Entry]" group of a desktop file: its keys with their values
/// unescaped. Other groups and localized keys are not kept.
struct DesktopEntry {
    std::map<std::string, std::string> values;

    std::optional<std::string> value(const std::string& key) const;
    /// A boolean key: true only for the text "true".
    bool flag(const std::string& key) const { return value(key) == "true"; }

    /// The file's text: the group header and every key, escaped; a key of
    /// other characters than letters, digits and '-' is left out.
    std::string text() const;
    /// Reads the text of a desktop file; none when it has no "[Desktop Entry]" group.
    static std::optional<DesktopEntry> parse(const std::string& text);

    /// An Exec value that runs `arguments` as given: each argument quoted
    /// where it needs to be, '%' doubled.
    static std::string execLine(const std::vector<std::string>& arguments);
    /// The program its Exec starts: the first argument, unquoted (a backslash
    /// takes the next character as it is, "%%" reads as "%"). None without
    /// one, or when its quote is not closed.
    std::optional<std::string> execProgram() const;
    /// The argument list its Exec starts with no files or links, as the Desktop Entry
    /// specification reads it: split at blanks outside double quotes (inside them a
    /// backslash takes the next character as it is); field codes expanded: "%%" a
    /// percent sign, "%i" the arguments "--icon" and the Icon (nothing without one), "%c"
    /// the Name, "%k" `desktopFile`, the file and link codes and the deprecated ones
    /// nothing. An argument that was a field code alone and gives nothing is dropped.
    /// Every other character (";", "$(" ...) is literal text: nothing reads the line as a
    /// shell would. None without Exec, when a quote is not closed, or when nothing is left.
    std::optional<std::vector<std::string>> execArguments(const std::string& desktopFile = {}) const;
};

/// The XDG autostart entries of the user: written under
/// $XDG_CONFIG_HOME/autostart, read from there and from the autostart folders
/// of $XDG_CONFIG_DIRS (the user's entry of a name wins).
class Autostart {
public:
    struct Directories {
        std::filesystem::path user;                 ///< where entries are written
        std::vector<std::filesystem::path> system;  ///< read only, most important first
    };

    /// The folders from the environment.
    static Directories defaultDirectories();

    explicit Autostart(Directories directories = defaultDirectories());

    /// The entry in effect for `fileName` ("<id>.desktop") and where it lies; none when no folder has one.
    struct Found {
        DesktopEntry entry;
        std::filesystem::path path;
        bool isUserEntry = false;
    };
    std::optional<Found> find(const std::string& fileName) const;

    /// Whether an entry is in effect and starts something: present, not
    /// Hidden, and not switched off by X-GNOME-Autostart-enabled=false.
    bool isEnabled(const std::string& fileName) const;

    /// Writes the user's entry atomically (the folder is made when missing).
    bool write(const std::string& fileName, const DesktopEntry& entry) const;

    /// Stops the entry: removes the user's file and, when a system folder
    /// still has one of that name, writes a user entry with Hidden=true over
    /// it. True when nothing of that name starts any more.
    bool remove(const std::string& fileName) const;

private:
    static bool isPlainFileName(const std::string& fileName);

    Directories directories_;
};

}  // namespace zelk::platform
