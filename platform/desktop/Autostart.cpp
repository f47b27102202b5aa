/*
 * Reads and writes desktop entries and uses them to switch programs on or off at login.
 * DesktopEntry turns file text into a map of unescaped values and back, and separately splits or
 * builds the command line in Exec. Autostart looks a file name up in the user's folder first and
 * then in the system folders, and changes only the user's folder. Exec text therefore passes two
 * layers of escaping: execLine() quotes the arguments, then text() escapes the whole value for the
 * file.
 */
#include "platform/desktop/Autostart.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

#include "platform/bundle/UserDirectories.h"
#include "platform/files/AtomicFile.h"

namespace zelk::platform {

namespace {

constexpr std::string_view kGroup = "[Desktop Entry]";
// A file of exactly 65536 bytes is still read; a larger one is treated as absent.
constexpr std::uintmax_t kMaxEntrySize = 64 * 1024;

// Applied on top of the quoting in Exec: the argument a$b is "a\$b" after execLine() and "a\\$b"
// in the file.
std::string escapeValue(const std::string& value) {
    std::string out;
    for (const char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    // Leading blanks would be taken for the blanks around '='.
    if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
    return out;
}

// An unknown escape keeps its backslash, so "\;" stays "\;", and a lone backslash at the end is
// kept as well.
std::string unescapeValue(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (value[++i]) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            default: out += '\\'; out += value[i];
        }
    }
    return out;
}

/// Keys are letters, digits and '-' (localized keys are not written).
bool isKey(std::string_view key) {
    if (key.empty()) return false;
    for (const char c : key) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    return true;
}

// The result points into the caller's text and is valid only as long as that text is unchanged.
// Stripping '\r' at the end lets files with Windows line ends parse.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
    std::error_code error;
    // Checked before opening, because opening something like a named pipe could block.
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    const auto size = std::filesystem::file_size(path, error);
    if (error || size > kMaxEntrySize) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::optional<std::string> DesktopEntry::value(const std::string& key) const {
    const auto found = values.find(key);
    if (found == values.end()) return std::nullopt;
    return found->second;
}

std::string DesktopEntry::text() const {
    std::string out(kGroup);
    out += '\n';
    // Type and Name first, as readers expect; the rest in key order.
    for (const char* key : {"Type", "Name"}) {
        if (const auto found = value(key)) out += std::string(key) + "=" + escapeValue(*found) + "\n";
    }
    for (const auto& [key, content] : values) {
        // A key holding a newline or '=' would otherwise change the structure of the file.
        if (key == "Type" || key == "Name" || !isKey(key)) continue;
        out += key + "=" + escapeValue(content) + "\n";
    }
    return out;
}

std::optional<DesktopEntry> DesktopEntry::parse(const std::string& text) {
    DesktopEntry entry;
    bool inGroup = false;
    bool found = false;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string_view view = trim(line);
        if (view.empty() || view.front() == '#') continue;
        if (view.front() == '[') {
            // The first "[Desktop Entry]" group counts; a later copy would be invalid.
            inGroup = view == kGroup && !found;
            found = found || inGroup;
            continue;
        }
        if (!inGroup) continue;
        // Only the first '=' separates, so "Exec=env A=b app" gives the value "env A=b app".
        const auto equals = view.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string key(trim(view.substr(0, equals)));
        // This also skips localized keys such as "Name[de]", whose brackets are not key
        // characters.
        if (!isKey(key)) continue;
        // emplace() does not overwrite, so the first of several equal keys wins.
        entry.values.emplace(key, unescapeValue(trim(view.substr(equals + 1))));
    }
    // A group without keys is still a valid, empty entry; only a missing group gives none.
    if (!found) return std::nullopt;
    return entry;
}

std::optional<std::string> DesktopEntry::execProgram() const {
    const std::string exec = value("Exec").value_or("");
    std::size_t at = exec.find_first_not_of(" \t");
    if (at == std::string::npos) return std::nullopt;
    const bool quoted = exec[at] == '"';
    std::string program;
    // The loop stops on the closing quote or the blank without consuming it. An opening quote is
    // skipped first.
    for (at += quoted ? 1 : 0; at < exec.size(); ++at) {
        const char c = exec[at];
        if (quoted ? c == '"' : c == ' ' || c == '\t') break;
        if (c == '\\' && at + 1 < exec.size()) ++at;
        program += exec[at];
    }
    // Reaching the end means that no closing quote was met, since the break above leaves the
    // position before the end.
    if (quoted && at == exec.size()) return std::nullopt;
    // A literal percent sign is written twice.
    for (auto percent = program.find("%%"); percent != std::string::npos; percent = program.find("%%", percent + 1)) {
        // The search goes on behind the percent sign that stays, so "%%%%" becomes "%%" and not
        // "%".
        program.erase(percent, 1);
    }
    if (program.empty()) return std::nullopt;
    return program;
}

// A single pass with three flags. With Icon set to zelk, the line app %f "a b" %i gives app, a b,
// --icon and zelk: %f opens a word but adds no text, so endWord() drops it.
std::optional<std::vector<std::string>> DesktopEntry::execArguments(const std::string& desktopFile) const {
    const auto exec = value("Exec");
    if (!exec) return std::nullopt;
    std::vector<std::string> arguments;
    std::string word;
    bool inWord = false;   // a word has begun, even an empty quoted one
    bool literal = false;  // the word holds text that is not a field code
    bool quoted = false;
    const auto endWord = [&] {
        if (inWord && (literal || !word.empty())) arguments.push_back(word);
        word.clear();
        inWord = literal = false;
    };
    for (std::size_t at = 0; at < exec->size(); ++at) {
        const char c = (*exec)[at];
        // Inside quotes blanks do not split and "%%" is the only code expanded; "%f" there stays
        // as text.
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\' && at + 1 < exec->size()) {
                word += (*exec)[++at];
            } else if (c == '%' && at + 1 < exec->size() && (*exec)[at + 1] == '%') {
                word += '%';
                ++at;
            } else {
                word += c;
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n') {
            endWord();
        } else if (c == '"') {
            // Marking the word as literal keeps an empty pair of quotes as an empty argument.
            quoted = inWord = literal = true;
        } else if (c == '%' && at + 1 < exec->size()) {
            inWord = true;
            switch (const char code = (*exec)[++at]) {
                case '%':
                    word += '%';
                    literal = true;
                    break;
                case 'i':
                    // Text directly before the code becomes an argument of its own. The icon is
                    // left in word, so characters that follow are appended to it and endWord()
                    // stores it.
                    if (const auto icon = value("Icon"); icon && !icon->empty()) {
                        if (!word.empty()) arguments.push_back(word);
                        arguments.push_back("--icon");
                        word = *icon;
                    }
                    break;
                case 'c': word += value("Name").value_or(""); break;
                case 'k': word += desktopFile; break;
                default:
                    // Files, links and the deprecated codes: nothing to hand over here.
                    if (std::string_view("fFuUdDnNvm").find(code) == std::string_view::npos) {
                        // An unknown code is kept as written, percent sign included.
                        word += '%';
                        word += code;
                        literal = true;
                    }
                    break;
            }
        } else {
            // A percent sign at the very end and a backslash outside quotes also land here and
            // stay as they are.
            word += c;
            inWord = literal = true;
        }
    }
    if (quoted) return std::nullopt;
    endWord();
    // An empty first argument names no program to start.
    if (arguments.empty() || arguments.front().empty()) return std::nullopt;
    return arguments;
}

// The arguments app and "50% off" give app "50%% off", which execArguments() reads back as the
// same two.
std::string DesktopEntry::execLine(const std::vector<std::string>& arguments) {
    std::string line;
    for (const auto& argument : arguments) {
        if (!line.empty()) line += ' ';
        const bool quote = argument.empty() || argument.find_first_of(" \t\n\"'\\><~|&;$*?#()`=") != std::string::npos;
        std::string word;
        for (const char c : argument) {
            // Doubled whether or not the argument is quoted, because execArguments() reads "%%" as
            // one percent sign in both places.
            if (c == '%') {
                word += "%%";
            } else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
                word += '\\';
                word += c;
            } else {
                word += c;
            }
        }
        line += quote ? "\"" + word + "\"" : word;
    }
    return line;
}

// An unset or empty XDG_CONFIG_DIRS falls back to /etc/xdg, and relative or empty parts are
// skipped: "/etc/xdg:conf:/opt/x" gives two folders. The user folder stays empty when no config
// directory is known, which makes write() and remove() return false.
Autostart::Directories Autostart::defaultDirectories() {
    Directories directories;
    if (const auto config = userConfigDirectory()) directories.user = *config / "autostart";
    const char* dirs = std::getenv("XDG_CONFIG_DIRS");
    std::istringstream list(dirs && *dirs ? dirs : "/etc/xdg");
    std::string dir;
    while (std::getline(list, dir, ':')) {
        if (!dir.empty() && dir.front() == '/')
            directories.system.emplace_back(std::filesystem::path(dir) / "autostart");
    }
    return directories;
}

Autostart::Autostart(Directories directories) : directories_(std::move(directories)) {}

// Keeps the joined path inside the autostart folder. The length 2 is needed because the string
// would otherwise end before its NUL character.
bool Autostart::isPlainFileName(const std::string& fileName) {
    return !fileName.empty() && fileName != "." && fileName != ".." &&
           fileName.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

// A file that is missing, too large or without the group is passed over and the next folder is
// tried. A user entry with Hidden=true does count as found, and that is how it masks a system
// entry.
std::optional<Autostart::Found> Autostart::find(const std::string& fileName) const {
    if (!isPlainFileName(fileName)) return std::nullopt;
    auto look = [&](const std::filesystem::path& dir, bool isUser) -> std::optional<Found> {
        if (dir.empty()) return std::nullopt;
        const auto path = dir / fileName;
        const auto text = readSmallFile(path);
        if (!text) return std::nullopt;
        auto entry = DesktopEntry::parse(*text);
        if (!entry) return std::nullopt;
        return Found{std::move(*entry), path, isUser};
    };
    if (auto user = look(directories_.user, true)) return user;
    for (const auto& dir : directories_.system) {
        if (auto system = look(dir, false)) return system;
    }
    return std::nullopt;
}

bool Autostart::isEnabled(const std::string& fileName) const {
    const auto found = find(fileName);
    // An absent X-GNOME-Autostart-enabled compares unequal to "false", so such an entry counts as
    // enabled.
    return found && !found->entry.flag("Hidden") && found->entry.value("X-GNOME-Autostart-enabled") != "false";
}

bool Autostart::write(const std::string& fileName, const DesktopEntry& entry) const {
    if (!isPlainFileName(fileName) || directories_.user.empty()) return false;
    std::error_code error;
    std::filesystem::create_directories(directories_.user, error);
    // The error is tested and not the return value, which is also false when the folder already
    // exists.
    if (error) return false;
    return writeFileAtomically(directories_.user / fileName, entry.text(), 0644);
}

bool Autostart::remove(const std::string& fileName) const {
    if (!isPlainFileName(fileName) || directories_.user.empty()) return false;
    std::error_code error;
    std::filesystem::remove(directories_.user / fileName, error);
    // A file that was not there sets no error, so removing an entry that exists only in a system
    // folder works.
    if (error) return false;
    // With the user's file gone, a match here comes from a system folder, which this class does
    // not write to; it can only be masked.
    const auto system = find(fileName);
    if (!system) return true;
    DesktopEntry hidden;
    hidden.values = {
        {"Type", "Application"}, {"Name", system->entry.value("Name").value_or(fileName)}, {"Hidden", "true"}};
    if (const auto exec = system->entry.value("Exec")) hidden.values.emplace("Exec", *exec);
    return write(fileName, hidden);
}

}  // namespace zelk::platform
