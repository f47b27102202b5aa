#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ZelkAppCore/api/DomainRotation.h"
#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkAppCore/api/ReachabilityNotifying.h"
#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkAppCore/database/AutoConnectConfig.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkAppCore/servers/AppStateReading.h"
#include "ZelkVPN/analytics/DeviceKeyProvider.h"
#include "ZelkVPN/analytics/TalpaEventApple.h"
#include "ZelkVPN/base/UserLocatorProviding.h"
#include "platform/defaults/UserDefaults.h"

namespace zelk::app {

/// The calls the service makes of the events library; the application's forward to the
/// library's own calls, tests record them.
class TalpaEventsLibraryCalling {
public:
    using Ptr = std::shared_ptr<TalpaEventsLibraryCalling>;
    using Parameter = TalpaEvents::Parameter;
    virtual ~TalpaEventsLibraryCalling() noexcept = default;

    /// The library's calls (`TalpaEventsZelkVPN`, `TalpaEventsWorker`).
    static Ptr library();
    /// The same calls on an instance of the library of its own (which must outlive the result).
    static Ptr library(TalpaEventLibrary& instance);

    virtual void boot(const std::string& databasePath, const std::string& appName, const std::string& appVersion,
                      bool isDebug) = 0;
    virtual void setDeviceContextParameters(const std::vector<Parameter>& parameters) = 0;
    virtual void setApplicationConfigParameter(const Parameter& parameter) = 0;
    virtual void setApplicationConfigParameters(const std::vector<Parameter>& parameters) = 0;
    virtual void sendUserInterfaceEvent(TalpaEvents::EventType eventType, const std::string& formReference,
                                        const std::string& itemName, ZelkvpnappUserInterfaceItemType itemType,
                                        const std::string& itemValue) = 0;
    virtual void startWorker(const std::string& databasePath, const std::string& endpointDomain,
                             int singleEventInterval, int eventsSequenceInterval, bool printDebugMessages,
                             bool sendEvents) = 0;
    virtual void setSendEvents(bool sendEvents) = 0;
    virtual void setEndpointDomain(const std::string& endpointDomain) = 0;
};

/// The forwarder of device-context parameters.
class TalpaEventsContextProviding {
public:
    using Ptr = std::shared_ptr<TalpaEventsContextProviding>;
    virtual ~TalpaEventsContextProviding() noexcept = default;
    virtual void setDeviceContext(const std::vector<TalpaEvents::DeviceContextParameter>& parameters) = 0;
};

class TalpaEventsContextProvider final : public TalpaEventsContextProviding {
public:
    enum class ContextReceiver { zelkVPN };

    TalpaEventsContextProvider(std::vector<ContextReceiver> receivers, TalpaEventsLibraryCalling::Ptr library)
        : contextReceivers(std::move(receivers)), library_(std::move(library)) {}

    /// Passes the list to the library once for each receiver.
    void setDeviceContext(const std::vector<TalpaEvents::DeviceContextParameter>& parameters) override;

    const std::vector<ContextReceiver> contextReceivers;

private:
    TalpaEventsLibraryCalling::Ptr library_;
};

class TalpaContextUpdating {
public:
    using Ptr = std::shared_ptr<TalpaContextUpdating>;
    virtual ~TalpaContextUpdating() noexcept = default;
    virtual void startUpdating() = 0;
};

/// The service's operation the composition root calls.
class EventsServicing {
public:
    virtual ~EventsServicing() noexcept = default;
    /// Throws on a boot, worker or domain-rotation error.
    virtual void start() = 0;
};

/// Boots the events library, keeps its device context and application configuration
/// current, starts its worker and switches its sending with "helpUsImprove".
class TalpaEventsService final : public EventsServicing,
                                 public core::DomainRotationDelegate,
                                 public UserLocatorChangeDelegate,
                                 public std::enable_shared_from_this<TalpaEventsService> {
public:
    using Ptr = std::shared_ptr<TalpaEventsService>;
    class ApplicationConfigUpdater;
    class ConnectedConfigUpdater;

    class BootError : public std::runtime_error {
    public:
        enum class Code { missingDatabaseURL = 0, missingAppVersion = 1 };
        explicit BootError(Code code);
        Code code() const noexcept { return code_; }

    private:
        Code code_;
    };

    /// Where the service reads the machine, the screen, the time zone and the endpoint.
    struct Environment {
        std::function<std::optional<std::filesystem::path>()> databaseFile;
        /// The bundle's short version.
        std::function<std::optional<std::string>()> appVersion;
        std::function<std::string()> machineModel;
        std::function<std::string()> osVersionText;
        /// Width and height of the main screen; none without one.
        std::function<std::optional<std::pair<int, int>>()> mainScreenSize;
        std::function<std::string()> timeZone;
        /// The analytics role's current base URL text; throws when the rotation fails.
        std::function<std::string()> endpoint;
        /// Calls the handler after every change of the screens or of the system time zone.
        std::function<void(std::function<void()>)> observeScreenParameters;
        std::function<void(std::function<void()>)> observeSystemTimezone;

        /// The application's: the data folder, the main bundle, the firmware tables, the
        /// primary screen through Qt, the zone of timedate1, the domain rotation.
        static Environment system(core::LoggerDescriber::Ptr logger);
    };

    static constexpr const char* appName = "macos-zelkvpn-sideload";
    static constexpr int singleEventInterval = 1000;
    static constexpr int eventsSequenceInterval = 1000;

    struct Dependencies {
        TalpaEventsContextProviding::Ptr contextProvider;
        std::shared_ptr<DeviceKeyProviding> deviceKeyProvider;
        UserLocatorProviding::Ptr userLocator;
        std::vector<TalpaContextUpdating::Ptr> contextUpdaters;
        TalpaEventsLibraryCalling::Ptr library;
        Environment environment;
        core::LoggerDescriber::Ptr logger;
    };
    static Ptr make(Dependencies dependencies);
    explicit TalpaEventsService(Dependencies dependencies);

    /// Boot, device context, the updaters in order, then the worker. Throws BootError,
    /// the library's errors and the domain rotation's.
    void start() override;
    /// A user-interface event for the item ("appStart", "firstOpen"); nothing before boot.
    void sendUIEvent(const std::string& itemName);

    void screenParametersDidChange();
    void systemTimezoneDidChange();
    void domainSuffixDidChange(const std::string& suffix) override;
    void userLocatorDidUpdate(const core::ISPDetails& ispDetails) override;

    /// Ordinals 5 and 4 of located details: the country code when it has two characters,
    /// the city unless it is "Unknown".
    static std::vector<TalpaEvents::Parameter> locationParameters(const core::ISPDetails& ispDetails);

    const TalpaEventsContextProviding::Ptr contextProvider;
    const std::shared_ptr<DeviceKeyProviding> deviceKeyProvider;
    const UserLocatorProviding::Ptr userLocator;
    const std::vector<TalpaContextUpdating::Ptr> contextUpdaters;
    platform::DefaultsObservation helpUsImproveObservation;

private:
    std::filesystem::path boot();
    void setDeviceContext();
    void startWorker();
    void sendScreenSize();
    void sendTimeZone();

    TalpaEventsLibraryCalling::Ptr library_;
    Environment environment_;
    core::LoggerDescriber::Ptr logger_;
    bool booted_ = false;
};

/// Settings, network, location and multi-factor state.
class TalpaEventsService::ApplicationConfigUpdater final
    : public TalpaContextUpdating,
      public UserLocatorChangeDelegate,
      public std::enable_shared_from_this<TalpaEventsService::ApplicationConfigUpdater> {
public:
    using Ptr = std::shared_ptr<ApplicationConfigUpdater>;
    /// Installs the multi-factor service's status callback (true: enabled).
    using MFAStatusObservationSetter = std::function<void(std::function<void(bool)>)>;

    struct Dependencies {
        core::DBProviding::Ptr dbHelper;
        UserLocatorProviding::Ptr userLocator;
        MFAStatusObservationSetter mfaService;
        TalpaEventsLibraryCalling::Ptr library;
        std::function<core::ReachabilityNotifying::Ptr()> makeReachabilityNotifier;
        /// The system's language code ("fr", "pt_BR"); none when unknown.
        std::function<std::optional<std::string>()> systemLanguage;
        core::LoggerDescriber::Ptr logger;
    };
    static Ptr make(Dependencies dependencies);
    explicit ApplicationConfigUpdater(Dependencies dependencies) : d_(std::move(dependencies)) {}

    void startUpdating() override;
    void userLocatorDidUpdate(const core::ISPDetails& ispDetails) override;

    // What the updater sends, from the given values.
    static std::vector<TalpaEvents::Parameter> autoConnectParameters(const core::AutoConnectConfig& config);
    /// Ordinals 17 and 23 of a "vpnProtocol" text (none: no protocol chosen).
    static std::vector<TalpaEvents::Parameter> protocolParameters(const std::optional<std::string>& vpnProtocol);
    /// Ordinal 25: "en" 0, "fr" 1, "de" 2, "es" 3 in any letter case, a region or encoding
    /// after the code ignored; absent for any other.
    static TalpaEvents::Parameter languageParameter(const std::optional<std::string>& language);
    static TalpaEvents::Parameter networkTypeParameter(core::ConnectionType type);

    bool isMFAConfigSet = false;

private:
    void observe(const std::string& key, std::function<void(platform::UserDefaults&)> send);
    void send(std::vector<TalpaEvents::Parameter> parameters);

    Dependencies d_;
    std::optional<core::DatabaseObservation> autoConnectObservation_;
    std::vector<platform::DefaultsObservation> defaultsObservations_;
    core::ReachabilityNotifying::Ptr reachabilityObservation_;
};

/// The connection in progress.
class TalpaEventsService::ConnectedConfigUpdater final
    : public TalpaContextUpdating,
      public core::AppStateChangeDelegate,
      public std::enable_shared_from_this<TalpaEventsService::ConnectedConfigUpdater> {
public:
    using Ptr = std::shared_ptr<ConnectedConfigUpdater>;

    struct Dependencies {
        std::shared_ptr<core::AppStateReading> appStateManager;
        std::shared_ptr<core::AppStateManagerPresentable> appStateRegistration;
        core::DBHelper::Ptr dbHelper;
        TalpaEventsLibraryCalling::Ptr library;
    };
    static Ptr make(Dependencies dependencies);
    explicit ConnectedConfigUpdater(Dependencies dependencies) : d_(std::move(dependencies)) {}

    void startUpdating() override;
    void appStateChange(const core::AppStateManagerConstants::AppState& state,
                        const std::optional<core::Server>& server) override;

    bool isCurrentConnected() const { return isCurrentConnected_; }

private:
    void sendConnected(const core::Server& server);
    void clear();

    Dependencies d_;
    bool isCurrentConnected_ = false;
};

}  // namespace zelk::app
