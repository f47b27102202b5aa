/*
 * Finds the OpenVPN template file for a version and transport, and keeps the local copies seeded
 * and refreshed. A request looks in the templates folder first, then downloads, and finally falls
 * back to the default version, which ends the chain. Seeding fills the folder only when nothing is
 * there, while the periodic check downloads again the files already stored. The folder layout is
 * shared by all of these paths: one subfolder per version, with a separate file name for the xor
 * template.
 */
#include "ZelkAppCore/connection/ConfigTemplateManager.h"

#include <chrono>
#include <system_error>
#include <vector>

#include "ZelkAppCore/api/CoreBundle.h"
#include "ZelkAppCore/api/CoreLogger.h"
#include "ZelkAppCore/database/ApplicationSupport.h"
#include "platform/bundle/Bundle.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/Clock.h"

namespace fs = std::filesystem;

namespace zelk::core {

namespace {

bool isObfuscated(xpc::VPNProtocol::CommunicationProtocol transport) {
    return transport == xpc::VPNProtocol::CommunicationProtocol::xorTCP ||
           transport == xpc::VPNProtocol::CommunicationProtocol::xorUDP;
}

// The error_code overload makes a missing or unreachable path answer false instead of throwing.
bool isRegularFile(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

std::chrono::system_clock::duration seconds(double value) {
    return std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(value));
}

}  // namespace

ConfigTemplateDownloadRequest::ConfigTemplateDownloadRequest(std::string version, bool isXor)
    : version_(std::move(version)), isXor_(isXor) {}

// Version "1.0.0" with isXor gives "/configs/templates/ovpn_xor/1.0.0/template.xslt". The remote
// file name is the same for both kinds and the folder tells them apart, whereas the local file
// names differ.
std::string ConfigTemplateDownloadRequest::path() const {
    return std::string("/configs/templates/") + (isXor_ ? "ovpn_xor" : "ovpn") + "/" + version_ + "/template.xslt";
}

ConfigTemplateManager::Ptr ConfigTemplateManager::make(ConfigTemplatesDownloader templatesDownloader) {
    auto manager = std::make_shared<ConfigTemplateManager>(std::move(templatesDownloader));
    // The block holds a strong reference, so the manager lives at least until the seeding has run.
    // Since it is queued, make returns without waiting for the copy.
    platform::DispatchQueue::main()->async([manager] { manager->copyFilesFromBundleIfNeeded(); });
    return manager;
}

ConfigTemplateManager::ConfigTemplateManager(ConfigTemplatesDownloader templatesDownloader)
    : templatesDownloader_(std::move(templatesDownloader)) {}

ConfigTemplateManager::~ConfigTemplateManager() {
    // The timer's block holds the manager only weakly, so the destructor can be reached while the
    // timer is still scheduled.
    if (timer_) timer_->cancel();
}

std::optional<ConfigTemplateManager::URL> ConfigTemplateManager::templatesFolder() {
    fs::path folder = applicationSupportDirectory();
    if (folder.empty()) return std::nullopt;
    const std::string& identifier = platform::Bundle::main()->bundleIdentifier();
    // Without a bundle identifier this level is left out and the folder sits directly in the
    // application support directory.
    if (!identifier.empty()) folder /= identifier;
    return folder / templatesFolderName;
}

bool ConfigTemplateManager::isPlainVersion(std::string_view version) {
    // Refusing a leading dot rules out "." and "..", and the character set below has no slash, so
    // the name stays a single path segment. "1.0.0" passes, while "../x" and "1/2" do not.
    if (version.empty() || version.size() > 64 || version.front() == '.') return false;
    for (const char c : version) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '-';
        if (!plain) return false;
    }
    return true;
}

void ConfigTemplateManager::copyFilesFromBundleIfNeeded() {
    const auto source = bundle()->path(templatesFolderName);
    if (!source) return;
    const auto folder = templatesFolder();
    if (!folder) return;
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link counts as present. An existing
    // folder is never seeded again, not even an empty one, and a failed status query stops the
    // copy too.
    if (fs::symlink_status(*folder, ec).type() != fs::file_type::not_found) return;
    // Copied beside the folder and renamed into place, so a failed copy leaves nothing behind.
    const fs::path partial = folder->parent_path() / (std::string(".") + templatesFolderName + ".partial");
    // Clears what an interrupted earlier run may have left under this name.
    fs::remove_all(partial, ec);
    fs::create_directories(folder->parent_path(), ec);
    if (!ec) fs::copy(*source, partial, fs::copy_options::recursive, ec);
    if (!ec) fs::rename(partial, *folder, ec);
    if (ec) {
        // A separate code for the cleanup keeps `ec` intact for the log message below.
        std::error_code ignored;
        fs::remove_all(partial, ignored);
        coreLogger()->debug("Error copying templates from bundle: " + ec.message());
    }
}

void ConfigTemplateManager::requestTemplateUrl(const std::string& version, xpc::VPNProtocol::CommunicationProtocol for_,
                                               CompletionHandler completionHandler) {
    const auto folder = templatesFolder();
    if (!folder) {
        completionHandler(std::nullopt);
        return;
    }
    if (!isPlainVersion(version)) {
        // The version comes from the server list: as a folder name or a request path
        // it could point anywhere, so it is treated like a failed download.
        requestTemplateUrl(defaultTemplateVersion, for_, std::move(completionHandler));
        return;
    }
    const bool isXor = isObfuscated(for_);
    const URL file = *folder / version / (isXor ? configTemplateXorName : configTemplateName);
    if (isRegularFile(file)) {
        completionHandler(file);
        return;
    }
    // Ends the fallback. Without this stop, a missing default template would be requested, and
    // each failure would lead back here.
    if (version == defaultTemplateVersion) {
        completionHandler(std::nullopt);
        return;
    }
    // The strong reference keeps the manager alive until the download reports back, as the
    // fallback needs it. On success the caller gets the same path the download was told to write.
    download(version, isXor, file,
             [self = shared_from_this(), file, for_, completionHandler = std::move(completionHandler)](bool ok) {
                 if (ok) {
                     completionHandler(file);
                 } else {
                     self->requestTemplateUrl(defaultTemplateVersion, for_, completionHandler);
                 }
             });
}

void ConfigTemplateManager::startPeriodicTemplateUpdateObserving() {
    // Cancelling first keeps a repeated call from leaving two timers running.
    if (timer_) timer_->cancel();
    auto queue = platform::DispatchQueue::current();
    if (!queue) queue = platform::DispatchQueue::main();
    std::weak_ptr<ConfigTemplateManager> weakSelf = weak_from_this();
    timer_ = platform::DispatchTimer::scheduled(std::chrono::duration_cast<platform::DispatchClock::Duration>(
                                                    std::chrono::duration<double>(updateCheckInterval)),
                                                true, std::move(queue), [weakSelf] {
                                                    if (const auto self = weakSelf.lock())
                                                        self->checkForTemplateUpdates();
                                                });
    checkForTemplateUpdates();
}

void ConfigTemplateManager::checkForTemplateUpdates() {
    const auto last = platform::UserDefaults::standard()->date(lastTemplatesUpdateTimeKey);
    const auto now = platform::DispatchClock::current()->date();
    // The stored time must be more than 604800 seconds old; at exactly that age nothing happens.
    // With hourly checks, a refresh can therefore start up to about an hour after the week has
    // passed.
    if (!last || now > *last + seconds(templatesAge)) updateTemplates();
}

void ConfigTemplateManager::updateTemplates() {
    const auto folder = templatesFolder();
    if (!folder) return;
    std::vector<std::string> names;
    std::error_code ec;
    // The names are collected before any download starts. A failed increment sets `ec`, which ends
    // the loop, and the partial list is then dropped.
    for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    if (ec) {
        coreLogger()->debug("Error parsing templates folder  contents: " + ec.message());
        names.clear();
    }
    for (const auto& name : names) {
        // The name becomes a segment of the request path, so the rule for versions from the server
        // list applies to folder names as well.
        if (!isPlainVersion(name)) continue;
        const fs::path versionFolder = *folder / name;
        // A symbolic link to a directory is skipped too, because the link itself is examined and
        // not its target.
        if (fs::symlink_status(versionFolder, ec).type() != fs::file_type::directory) continue;
        for (const bool isXor : {false, true}) {
            const fs::path file = versionFolder / (isXor ? configTemplateXorName : configTemplateName);
            // Only kinds already on disk are fetched: a version with just the plain template
            // causes one request, one with both causes two.
            if (isRegularFile(file)) download(name, isXor, file, [](bool) {});
        }
    }
    // Recorded once the downloads are started, without waiting for their results, so the next
    // hourly check does not start them again. A failed one gets its next turn after another
    // `templatesAge`.
    platform::UserDefaults::standard()->set(platform::DefaultsValue(platform::DispatchClock::current()->date()),
                                            lastTemplatesUpdateTimeKey);
}

void ConfigTemplateManager::download(const std::string& version, bool isXor, const URL& destination,
                                     std::function<void(bool)> done) {
    templatesDownloader_.api->download(std::make_shared<ConfigTemplateDownloadRequest>(version, isXor), destination,
                                       std::move(done));
}

}  // namespace zelk::core
