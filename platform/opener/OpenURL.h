#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelk::platform {

/// Opens http and https links in the user's web browser through xdg-open, found
/// on the caller's PATH and started directly, the link as its only argument (no
/// shell). Any other link (file:, a program's scheme, text without a scheme)
/// starts nothing.
class OpenURL {
public:
    /// Called once xdg-open has ended, on the thread that reaps it: true when it
    /// exited 0, false when it found nothing to open the link with.
    using Finished = std::function<void(bool opened)>;

    /// True when xdg-open was started with the link. It is reaped in the
    /// background; `finished`, when given, hears how it ended.
    static bool open(const std::string& link, Finished finished = {});

    /// Whether `link` is one this opener hands on: "http://" or "https://" in any letter case.
    static bool isWebLink(const std::string& link);

    /// The xdg-open executable on the PATH, or none.
    static std::optional<std::string> findOpener();
    /// An executable of that name on the PATH (absolute entries only), or none.
    static std::optional<std::string> findOnPath(const std::string& program);

    /// Starts xdg-open with `link` whatever its scheme: for callers that checked
    /// the link themselves. True when it was started; it is reaped in the background.
    static bool startOpener(const std::string& link, Finished finished = {});

    /// Hands a "mailto:" link to the user's mail program through xdg-open, only when
    /// the desktop names a handler of that scheme (xdg-mime): without
    /// one nothing starts, not even a browser. Any other link starts nothing and
    /// answers false. True when the check was started; `finished` hears, on the
    /// checking thread, whether the link was handed on and opened.
    static bool openMailto(const std::string& link, Finished finished = {});
    /// Whether `link` is a "mailto:" link (any letter case) without a NUL.
    static bool isMailtoLink(const std::string& link);

    /// Starts a program of the user's session: `arguments` begin with its absolute
    /// path; it gets the caller's environment. True when it was started; it is
    /// reaped in the background.
    static bool startDetached(const std::vector<std::string>& arguments, Finished finished = {});
};

}  // namespace zelk::platform
