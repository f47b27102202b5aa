/*
 * Starts what a preset's shortcut points to and finds the icon to show for it. `open` sorts a
 * shortcut by its URL: a file URL is read as a desktop entry and turned into a command line, while
 * mail and web links go to their own launcher functions. The launchers are injected, and
 * `desktop()` provides the real ones. Icons are looked up separately, from the stored bytes
 * through the desktop entry to a drawn letter.
 */
#include "ZelkVPN/presets/ShortcutOpener.h"

#include <fstream>
#include <sstream>

#include "ZelkVPN/base/AppLogger.h"
#include "ZelkVPN/sidebar/SidebarItems.h"
#include "platform/desktop/Autostart.h"
#include "platform/desktop/DesktopServices.h"
#include "platform/opener/OpenURL.h"

namespace zelk::app {

namespace {

using Action = Constants::Analytics::Event::Action;

// Reads the whole file on each call, with no cache. None means either that the file could not be
// opened or that its text did not parse as an entry.
std::optional<platform::DesktopEntry> readEntry(const std::filesystem::path& file) {
    std::ifstream stream(file);
    if (!stream) return std::nullopt;
    std::ostringstream text;
    text << stream.rdbuf();
    return platform::DesktopEntry::parse(text.str());
}

}  // namespace

ShortcutOpener::Launcher ShortcutOpener::desktop() {
    // Order matters: the link and mail functions have the same signature, so swapping them would
    // still compile.
    return {[](const std::filesystem::path& program, const std::vector<std::string>& arguments) {
                return platform::DesktopServices::launchApplication(program, arguments);
            },
            [](const std::string& url) { return platform::DesktopServices::openURL(url); },
            [](const std::string& url) { return platform::DesktopServices::composeEmail(url); }};
}

// Accepts the same two link kinds that `open` dispatches; a kind added here needs a branch there
// too, or its shortcuts would be accepted and then open nothing.
bool ShortcutOpener::canOpenLink(const platform::URL& url) {
    const auto& text = url.absoluteString();
    return platform::OpenURL::isWebLink(text) || platform::OpenURL::isMailtoLink(text);
}

ShortcutOpener::ShortcutOpener(PresetEventsTracker::Ptr presetEventsTracker_, Launcher launcher)
    : presetEventsTracker(std::move(presetEventsTracker_)),
      launcher_(std::move(launcher)),
      iconTheme_(IconTheme::current()) {}

// The first element of the result is the absolute program path, the rest are its arguments.
// "/opt/tool/run" stays as it is, "editor" becomes the path found for it, such as
// "/usr/bin/editor", and "bin/editor" gives none.
std::optional<std::vector<std::string>> ShortcutOpener::commandLine(const std::filesystem::path& desktopFile) {
    const auto entry = readEntry(desktopFile);
    if (!entry) return std::nullopt;
    auto arguments = entry->execArguments(desktopFile.string());
    if (!arguments) return std::nullopt;
    if (!std::filesystem::path(arguments->front()).is_absolute()) {
        // A bare name is looked up as the desktop does; a relative path is not started.
        if (arguments->front().find('/') != std::string::npos) return std::nullopt;
        const auto found = platform::OpenURL::findOnPath(arguments->front());
        if (!found) return std::nullopt;
        arguments->front() = *found;
    }
    return arguments;
}

void ShortcutOpener::open(const core::Shortcut& shortcut, const core::Preset& preset) {
    const auto& url = shortcut.url();
    // Stays false for an unusable desktop entry, an unset launcher function, a link of another
    // scheme or a launcher that reports failure; all of these end in the same log line.
    bool started = false;
    if (shortcut.isFileURL()) {
        if (const auto command = commandLine(url.path()); command && launcher_.launchApplication) {
            // The program is passed apart from its arguments: {"/usr/bin/editor", "--new"}
            // launches "/usr/bin/editor" with {"--new"}.
            started = launcher_.launchApplication(command->front(),
                                                  std::vector<std::string>(command->begin() + 1, command->end()));
        }
    } else if (platform::OpenURL::isMailtoLink(url.absoluteString())) {
        if (launcher_.composeEmail) started = launcher_.composeEmail(url.absoluteString());
    } else if (platform::OpenURL::isWebLink(url.absoluteString())) {
        // Links of other schemes, stored before the editor refused them, open nothing.
        if (launcher_.openURL) started = launcher_.openURL(url.absoluteString());
    }
    if (!started) applicationLogger()->info("Could not open the shortcut " + shortcut.localizedTitle());
    if (presetEventsTracker) {
        // Sent whether or not anything started, so the event counts attempts. Mail links are
        // reported as links.
        presetEventsTracker->trackShortcutEvent(
            shortcut.isFileURL() ? Action::presetShortcutOpenApp : Action::presetShortcutOpenLink,
            preset.usedSuggestion, std::nullopt);
    }
}

QImage ShortcutOpener::iconImage(const core::Shortcut& shortcut) const {
    return shortcutIconImage(shortcut, iconTheme_);
}

// Tries the sources in order and takes the first that yields an image. Stored bytes that do not
// decode are skipped like missing ones, so a damaged icon still leaves the later sources to try.
QImage shortcutIconImage(const core::Shortcut& shortcut, const IconTheme& iconTheme) {
    if (shortcut.iconData && !shortcut.iconData->empty()) {
        const QImage stored = QImage::fromData(shortcut.iconData->data(), static_cast<int>(shortcut.iconData->size()));
        if (!stored.isNull()) return stored;
    }
    if (shortcut.isFileURL()) {
        // Reached only without a usable stored icon, and then the desktop entry is read from disk
        // on each call.
        if (const auto entry = readEntry(shortcut.url().path())) {
            const QImage image = iconTheme.image(QString::fromStdString(entry->value("Icon").value_or("")), 32);
            if (!image.isNull()) return image;
        }
    }
    // The last resort for links and applications alike, drawn from the URL text rather than the
    // shortcut's title.
    return SidebarPresetItem::Shortcut::drawLetterIcon(shortcut.url().absoluteString(), 16, 10);
}

}  // namespace zelk::app
