#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ZelkAppCore/api/APIRequestConvertible.h"
#include "ZelkAppCore/api/ZelkAPI.h"
#include "ZelkXPCDataStructures/VPNProtocol.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::core {

/// GET "/configs/templates/<ovpn|ovpn_xor>/<version>/template.xslt" on the download host.
/// The version must be plain (ConfigTemplateManager::isPlainVersion): it becomes a path segment.
class ConfigTemplateDownloadRequest final : public APIRequestConvertible {
public:
    ConfigTemplateDownloadRequest(std::string version, bool isXor);

    std::string path() const override;
    platform::HTTPMethod method() const override { return platform::HTTPMethod::get; }
    std::optional<std::map<std::string, std::string>> headers() const override { return std::nullopt; }
    std::optional<platform::Parameters> params() const override { return std::nullopt; }
    DomainRotation baseRotation() const override { return DomainRotation::cdn; }

private:
    std::string version_;
    bool isXor_;
};

/// The template store's handle on the API client.
struct ConfigTemplatesDownloader {
    API::Ptr api;
    explicit ConfigTemplatesDownloader(API::Ptr api_) : api(std::move(api_)) {}
};

/// Keeps the OpenVPN templates in `$XDG_DATA_HOME/<bundle id>/Templates/<version>/`,
/// seeds that folder once from the core's resource folder "Templates", fetches a
/// missing template on demand and refreshes the stored ones weekly (checked hourly).
/// Used from the main queue.
class ConfigTemplateManager : public std::enable_shared_from_this<ConfigTemplateManager> {
public:
    using Ptr = std::shared_ptr<ConfigTemplateManager>;
    using URL = std::filesystem::path;
    using CompletionHandler = std::function<void(std::optional<URL>)>;

    static constexpr const char* templatesFolderName = "Templates";
    static constexpr const char* configTemplateName = "config_template.xslt";
    static constexpr const char* configTemplateXorName = "config_template_xor.xslt";
    static constexpr const char* defaultTemplateVersion = "1.0.0";
    static constexpr const char* lastTemplatesUpdateTimeKey = "lastTemplatesUpdateTimeKey";
    static constexpr double updateCheckInterval = 3600.0;
    static constexpr double templatesAge = 604800.0;

    /// Makes the manager and schedules the seeding (copyFilesFromBundleIfNeeded) on the main queue.
    static Ptr make(ConfigTemplatesDownloader templatesDownloader);
    explicit ConfigTemplateManager(ConfigTemplatesDownloader templatesDownloader);
    virtual ~ConfigTemplateManager();
    ConfigTemplateManager(const ConfigTemplateManager&) = delete;
    ConfigTemplateManager& operator=(const ConfigTemplateManager&) = delete;

    /// Completes with the file of the template of `version` for the transport (the
    /// obfuscated one for xorTCP and xorUDP), downloading it when it is missing; a
    /// failed download falls back to version "1.0.0", which is never downloaded.
    /// A version that is not plain is handled like a failed download, without a request.
    /// Synchronous when no download is needed; otherwise on the main queue.
    virtual void requestTemplateUrl(const std::string& version, xpc::VPNProtocol::CommunicationProtocol for_,
                                    CompletionHandler completionHandler);

    /// Checks now, then every `updateCheckInterval` on a repeating timer of the
    /// calling queue (the main queue outside one). A second call replaces the timer.
    void startPeriodicTemplateUpdateObserving();
    /// Refreshes when no refresh time is stored or it is more than `templatesAge` ago.
    void checkForTemplateUpdates();
    /// Copies the core's "Templates" resource folder when nothing is at the templates folder yet.
    void copyFilesFromBundleIfNeeded();
    /// Downloads every stored template again (plain-named version folders only) and
    /// records the time at once.
    void updateTemplates();

    /// `$XDG_DATA_HOME/<main bundle id>/Templates`.
    static std::optional<URL> templatesFolder();
    /// 1 to 64 characters of [A-Za-z0-9._-], not starting with ".": safe as a folder
    /// name and as a path segment of a request.
    static bool isPlainVersion(std::string_view version);

    const ConfigTemplatesDownloader& templatesDownloader() const { return templatesDownloader_; }

private:
    void download(const std::string& version, bool isXor, const URL& destination, std::function<void(bool)> done);

    ConfigTemplatesDownloader templatesDownloader_;
    platform::DispatchTimer::Ptr timer_;
};

}  // namespace zelk::core
