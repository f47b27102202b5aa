#pragma once

#include <QImage>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ZelkVPN/analytics/PresetEventsTracker.h"
#include "ZelkVPN/base/PresetsProvider.h"
#include "ZelkVPN/presets/IconTheme.h"
#include "platform/http/URL.h"

namespace zelk::app {

/// Opens a preset's shortcuts: an application's desktop entry is started from its Exec
/// as an argument list (never through a shell), a web link goes to the desktop's opener
/// as one argument, a mail link to the user's mail program. Every open is reported to
/// the tracker, whether or not it started.
class ShortcutOpener final : public ShortcutOpening {
public:
    /// How programs and links leave the application.
    struct Launcher {
        std::function<bool(const std::filesystem::path& program, const std::vector<std::string>& arguments)>
            launchApplication;
        std::function<bool(const std::string& url)> openURL;
        std::function<bool(const std::string& mailtoURL)> composeEmail;
    };
    /// The desktop's: DesktopServices::launchApplication, DesktopServices::openURL and
    /// DesktopServices::composeEmail.
    static Launcher desktop();

    /// Whether a link shortcut of `url` opens anything: a web link ("http", "https") or a
    /// mail link ("mailto"), whatever the letter case of the scheme. Other links are refused
    /// where they are typed.
    static bool canOpenLink(const platform::URL& url);

    /// Made on the main thread: it takes the icon theme there.
    explicit ShortcutOpener(PresetEventsTracker::Ptr presetEventsTracker = nullptr, Launcher launcher = desktop());

    void open(const core::Shortcut& shortcut, const core::Preset& preset) override;
    /// Callable from any thread: the sidebar builds its preset rows on a worker.
    QImage iconImage(const core::Shortcut& shortcut) const override;

    /// The program and arguments an application shortcut starts: its desktop entry's
    /// Exec, the program looked up on the PATH when it is no absolute path. None when the
    /// file is gone, is no desktop entry, or its Exec gives nothing to start.
    static std::optional<std::vector<std::string>> commandLine(const std::filesystem::path& desktopFile);

    const PresetEventsTracker::Ptr presetEventsTracker;

private:
    Launcher launcher_;
    IconTheme iconTheme_;
};

/// The icon of a shortcut: its stored icon data when they form an image; else, for an
/// application, its desktop entry's Icon (a file, else the theme's); else a 16 by 16 circle
/// with the first letter of the link's site. Reads files and draws into images only, so it
/// runs on any thread.
QImage shortcutIconImage(const core::Shortcut& shortcut, const IconTheme& iconTheme);

}  // namespace zelk::app
