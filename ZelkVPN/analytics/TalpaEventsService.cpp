/*
 * Collects facts about the machine, the user's location, the settings and the VPN connection and
 * hands them to the events library as parameters numbered by ordinal. The service's start() boots
 * the library, sends the device facts, lets the updaters send their current values and subscribe
 * to changes, and starts the worker last. Later changes arrive through observers and delegates and
 * go out by the same methods as the first values. Observer callbacks hold weak references to the
 * objects they call, so a subscription does not keep the service or an updater alive. An absent
 * optional stands for a fact that is unknown or no longer holds.
 */
#include "ZelkVPN/analytics/TalpaEventsService.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "ZelkAppCore/connection/ConnectionTarget.h"
#include "ZelkAppCore/connection/LastConnectionIntent.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::app {

using TalpaEvents::Parameter;

namespace {

std::string lowercased(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for bytes outside ASCII.
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string uppercased(std::string text) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

/// 1 for UDP-based transports (Tessel, OpenVPN over UDP, obfuscated or not), 2 for TCP-based ones and IKEv2.
std::int64_t transportCode(const xpc::VPNProtocol& protocol) {
    using Transport = xpc::VPNProtocol::CommunicationProtocol;
    // Paired with technologyCode(), which tells the protocols apart where this one merges them:
    // OpenVPN over xorUDP gives 1 here and 2 there, IKEv2 gives 2 here and 4 there.
    switch (protocol.kind()) {
        case xpc::VPNProtocol::Kind::wireguard: return 1;
        case xpc::VPNProtocol::Kind::ike: return 2;
        case xpc::VPNProtocol::Kind::ovpn: {
            const auto transport = protocol.communicationProtocol().value();
            return transport == Transport::udp || transport == Transport::xorUDP ? 1 : 2;
        }
    }
    // Reached only for a kind outside the cases above; it is then counted with the TCP-based ones.
    return 2;
}

/// 1 Tessel, 2 OpenVPN, 4 IKEv2.
std::int64_t technologyCode(const xpc::VPNProtocol& protocol) {
    switch (protocol.kind()) {
        case xpc::VPNProtocol::Kind::wireguard: return 1;
        case xpc::VPNProtocol::Kind::ovpn: return 2;
        case xpc::VPNProtocol::Kind::ike: return 4;
    }
    // A kind outside the cases above is reported like OpenVPN.
    return 2;
}

// The last resort of sendConnected(), used when neither the connection intent, its preset nor the
// stored setting names a protocol.
const xpc::VPNProtocol openVPNUDP = xpc::VPNProtocol::ovpn(xpc::VPNProtocol::CommunicationProtocol::udp);

}  // namespace

// ---- the library's calls

namespace {

/// The library's calls; with an instance, that instance's operations instead.
class LibraryCalls final : public TalpaEventsLibraryCalling {
public:
    // The instance is borrowed, not owned. Null selects the library's free functions, which work
    // on the shared instance.
    explicit LibraryCalls(TalpaEventLibrary* instance) : instance_(instance) {}

    void boot(const std::string& databasePath, const std::string& name, const std::string& appVersion,
              bool isDebug) override {
        // Returning the void call leaves the method here, so the free function below runs only
        // without an instance; the other methods follow the same pattern.
        if (instance_) return instance_->boot(databasePath, name, appVersion, isDebug);
        TalpaEventsZelkVPN::boot(databasePath, name, appVersion, isDebug);
    }
    void setDeviceContextParameters(const std::vector<Parameter>& parameters) override {
        if (instance_) return instance_->setDeviceParameters(parameters);
        TalpaEventsZelkVPN::DeviceContext::setParameters(parameters);
    }
    void setApplicationConfigParameter(const Parameter& parameter) override {
        // The instance takes lists only, so the single parameter is wrapped in a list of one.
        if (instance_) return instance_->setConfigParameters({parameter});
        TalpaEventsZelkVPN::ApplicationConfig::setParameter(parameter);
    }
    void setApplicationConfigParameters(const std::vector<Parameter>& parameters) override {
        if (instance_) return instance_->setConfigParameters(parameters);
        TalpaEventsZelkVPN::ApplicationConfig::setParameters(parameters);
    }
    void sendUserInterfaceEvent(TalpaEvents::EventType eventType, const std::string& formReference,
                                const std::string& itemName, ZelkvpnappUserInterfaceItemType itemType,
                                const std::string& itemValue) override {
        if (instance_)
            return instance_->sendUserInterfaceEvent(eventType, formReference, itemName, itemType, itemValue);
        TalpaEventsZelkVPN::UserInterfaceEvents::sendUserInterfaceEvent(eventType, formReference, itemName, itemType,
                                                                        itemValue);
    }
    void startWorker(const std::string& databasePath, const std::string& endpointDomain, int single, int sequence,
                     bool printDebugMessages, bool sendEvents) override {
        if (instance_) {
            return instance_->startWorker(databasePath, endpointDomain, single, sequence, printDebugMessages,
                                          sendEvents);
        }
        TalpaEventsWorker::start(databasePath, endpointDomain, single, sequence, printDebugMessages, sendEvents);
    }
    void setSendEvents(bool sendEvents) override {
        if (instance_) return instance_->setSendEvents(sendEvents);
        TalpaEventsWorker::setSendEvents(sendEvents);
    }
    void setEndpointDomain(const std::string& endpointDomain) override {
        if (instance_) return instance_->setEndpointDomain(endpointDomain);
        TalpaEventsWorker::setEndpointDomain(endpointDomain);
    }

private:
    TalpaEventLibrary* instance_;
};

}  // namespace

TalpaEventsLibraryCalling::Ptr TalpaEventsLibraryCalling::library() { return std::make_shared<LibraryCalls>(nullptr); }

// The caller keeps ownership: the instance has to outlive the returned pointer and its copies.
TalpaEventsLibraryCalling::Ptr TalpaEventsLibraryCalling::library(TalpaEventLibrary& instance) {
    return std::make_shared<LibraryCalls>(&instance);
}

// Passes the same list to the library once per entry in contextReceivers; with no receivers
// nothing is sent. The switch has no default, so a compiler can warn when a new receiver is added
// without a case here.
void TalpaEventsContextProvider::setDeviceContext(const std::vector<TalpaEvents::DeviceContextParameter>& parameters) {
    for (const auto receiver : contextReceivers) {
        switch (receiver) {
            case ContextReceiver::zelkVPN: library_->setDeviceContextParameters(parameters); break;
        }
    }
}

// ---- the service

TalpaEventsService::BootError::BootError(Code code)
    : std::runtime_error(code == Code::missingDatabaseURL ? "no data folder for the events database"
                                                          : "no application version"),
      code_(code) {}

// The service has to be held by a shared_ptr, because start() calls shared_from_this(), which
// throws std::bad_weak_ptr on an object that is not.
TalpaEventsService::Ptr TalpaEventsService::make(Dependencies dependencies) {
    return std::make_shared<TalpaEventsService>(std::move(dependencies));
}

TalpaEventsService::TalpaEventsService(Dependencies dependencies)
    : contextProvider(std::move(dependencies.contextProvider)),
      deviceKeyProvider(std::move(dependencies.deviceKeyProvider)),
      userLocator(std::move(dependencies.userLocator)),
      contextUpdaters(std::move(dependencies.contextUpdaters)),
      library_(std::move(dependencies.library)),
      environment_(std::move(dependencies.environment)),
      logger_(std::move(dependencies.logger)) {}

// The order matters. Booting comes first, and when it throws, nothing has been observed or
// registered yet. The facts come before the worker, so they are already in place when it starts
// and the consent becomes known.
void TalpaEventsService::start() {
    boot();
    setDeviceContext();
    for (const auto& updater : contextUpdaters) updater->startUpdating();
    startWorker();
}

// Returns the file it booted with. Both the path and the version are checked before the library is
// touched, so a BootError leaves no file opened by this call.
std::filesystem::path TalpaEventsService::boot() {
    const auto file = environment_.databaseFile ? environment_.databaseFile() : std::nullopt;
    if (!file) throw BootError(BootError::Code::missingDatabaseURL);
    const auto version = environment_.appVersion ? environment_.appVersion() : std::nullopt;
    // An empty version text is treated like a missing one.
    if (!version || version->empty()) throw BootError(BootError::Code::missingAppVersion);
    library_->boot(file->string(), appName, *version, false);
    // Reached only when the library's boot did not throw; until then sendUIEvent() drops its
    // events.
    booted_ = true;
    return *file;
}

void TalpaEventsService::setDeviceContext() {
    // These facts are sent once per start, as they are not observed for changes. A missing
    // environment function gives an empty text for ordinals 1 and 7, while contextProvider and
    // deviceKeyProvider are used without a check and must be set.
    contextProvider->setDeviceContext({
        {0, std::string("apple")},
        {1, environment_.machineModel ? environment_.machineModel() : std::string()},
        {3, std::int64_t{1}},
        {2, deviceKeyProvider->analyticsID()},
        {6, std::string("N/A")},
        {7, environment_.osVersionText ? environment_.osVersionText() : std::string()},
    });
    // The handlers may outlive the service; with a weak reference they neither keep it alive nor
    // touch it once it is gone.
    std::weak_ptr<TalpaEventsService> weak = weak_from_this();
    // Subscribing before the first reading means that a change between the two is still reported;
    // the time zone below follows the same order.
    if (environment_.observeScreenParameters) {
        environment_.observeScreenParameters([weak] {
            if (const auto self = weak.lock()) self->screenParametersDidChange();
        });
    }
    sendScreenSize();
    if (environment_.observeSystemTimezone) {
        environment_.observeSystemTimezone([weak] {
            if (const auto self = weak.lock()) self->systemTimezoneDidChange();
        });
    }
    sendTimeZone();
    // Without a locator, ordinals 4 and 5 are not sent at all.
    if (!userLocator) return;
    userLocator->changeDelegates().add(shared_from_this());
    // Full details set country and city together. With only a country code, ordinal 5 is sent in
    // upper case, for example "ch" as "CH", and the city in ordinal 4 is left alone.
    if (const auto details = userLocator->ispDetails()) {
        contextProvider->setDeviceContext(locationParameters(*details));
    } else if (const auto code = userLocator->userCountryCode()) {
        contextProvider->setDeviceContext({{5, std::optional<std::string>(uppercased(*code))}});
    }
}

void TalpaEventsService::startWorker() {
    // Asked for a second time, and it has to give the path boot() used: the library's startWorker
    // throws Error for another file.
    const auto file = environment_.databaseFile ? environment_.databaseFile() : std::nullopt;
    if (!file) throw BootError(BootError::Code::missingDatabaseURL);
    // Registered before the endpoint is read below, so a rotation that happens in between still
    // reaches domainSuffixDidChange().
    core::rotationDelegates().add(shared_from_this());
    const auto defaults = DefaultsKeys::userDefaults();
    const auto& key = DefaultsKeys::helpUsImprove().keyPath;
    std::weak_ptr<TalpaEventsLibraryCalling> library = library_;
    // Registered without the initial option, because the current value goes along with the
    // worker's start below. The callback reads the setting afresh and does not use the change it
    // is given, and it holds the library weakly.
    helpUsImproveObservation =
        defaults->addObserver(key, {}, [library, defaults, key](const platform::DefaultsChange&) {
            if (const auto calls = library.lock()) calls->setSendEvents(defaults->bool_(key));
        });
    std::string endpoint;
    try {
        endpoint = environment_.endpoint();
    } catch (...) {
        // No worker this run; the library still learns the consent, which decides what its file keeps.
        library_->setSendEvents(defaults->bool_(key));
        // Passed on so that the caller of start() learns of the failure; the consent observer
        // above stays registered and keeps forwarding changes.
        throw;
    }
    library_->startWorker(file->string(), endpoint, singleEventInterval, eventsSequenceInterval, false,
                          defaults->bool_(key));
}

void TalpaEventsService::sendUIEvent(const std::string& itemName) {
    // Events before a successful boot are dropped, not kept for later.
    if (!booted_) return;
    // Only the item name varies; form reference and item value are empty and the item type is 0.
    library_->sendUserInterfaceEvent(TalpaEvents::EventType::UserInterface, "", itemName,
                                     ZelkvpnappUserInterfaceItemType{0}, "");
}

void TalpaEventsService::sendScreenSize() {
    const auto size = environment_.mainScreenSize ? environment_.mainScreenSize() : std::nullopt;
    // With no size known nothing is sent, so a size sent earlier stays as it was.
    if (!size) return;
    // A width of 2560 and a height of 1440 become the text "2560x1440".
    contextProvider->setDeviceContext({{8, std::to_string(size->first) + "x" + std::to_string(size->second)}});
}

void TalpaEventsService::sendTimeZone() {
    if (!environment_.timeZone) return;
    contextProvider->setDeviceContext({{9, environment_.timeZone()}});
}

void TalpaEventsService::screenParametersDidChange() { sendScreenSize(); }

void TalpaEventsService::systemTimezoneDidChange() { sendTimeZone(); }

void TalpaEventsService::domainSuffixDidChange(const std::string& /*suffix*/) {
    std::string endpoint;
    try {
        // The announced suffix is ignored and the whole endpoint is asked for again. When that
        // throws, the library keeps the address it has.
        endpoint = environment_.endpoint();
    } catch (const std::exception&) {
        return;  // the next rotation tries again
    }
    // Rotations are announced on the thread that fetched; the library lives on the main queue.
    platform::DispatchQueue::main()->async([weak = weak_from_this(), endpoint] {
        if (const auto self = weak.lock()) self->library_->setEndpointDomain(endpoint);
    });
}

void TalpaEventsService::userLocatorDidUpdate(const core::ISPDetails& ispDetails) {
    contextProvider->setDeviceContext(locationParameters(ispDetails));
}

std::vector<Parameter> TalpaEventsService::locationParameters(const core::ISPDetails& ispDetails) {
    // A country code that is not two characters long and the city "Unknown" are sent as absent.
    // For example "CHE" with "Unknown" gives null for both ordinals, while "CH" with "Geneva"
    // passes through unchanged. Unlike the country-only path in setDeviceContext(), the code is
    // not put in upper case.
    return {
        {5, ispDetails.countryCode.size() == 2 ? std::optional(ispDetails.countryCode) : std::nullopt},
        {4, ispDetails.city == "Unknown" ? std::nullopt : std::optional(ispDetails.city)},
    };
}

// ---- the application configuration

TalpaEventsService::ApplicationConfigUpdater::Ptr TalpaEventsService::ApplicationConfigUpdater::make(
    Dependencies dependencies) {
    return std::make_shared<ApplicationConfigUpdater>(std::move(dependencies));
}

void TalpaEventsService::ApplicationConfigUpdater::send(std::vector<Parameter> parameters) {
    // A list of one goes through the single-parameter call; longer lists, and an empty one, go
    // through the list call.
    if (parameters.size() == 1) {
        d_.library->setApplicationConfigParameter(parameters.front());
    } else {
        d_.library->setApplicationConfigParameters(parameters);
    }
}

void TalpaEventsService::ApplicationConfigUpdater::observe(const std::string& key,
                                                           std::function<void(platform::UserDefaults&)> sendValue) {
    const auto defaults = DefaultsKeys::userDefaults();
    // The initial option makes the observer run at registration too, so one call to observe() both
    // sends the current value and follows later changes. The callback shares ownership of the
    // defaults and hands them to sendValue, which reads the key itself.
    defaultsObservations_.push_back(defaults->addObserver(
        key, {.initial = true}, [defaults, sendValue](const platform::DefaultsChange&) { sendValue(*defaults); }));
}

void TalpaEventsService::ApplicationConfigUpdater::startUpdating() {
    std::weak_ptr<ApplicationConfigUpdater> weak = weak_from_this();
    // The old observation is released before a new one is made, so a repeated call does not leave
    // two of them active, and none remains when there is no dbHelper.
    autoConnectObservation_.reset();
    if (d_.dbHelper) {
        autoConnectObservation_ = d_.dbHelper->observeAutoConnectChanges([weak](const core::AutoConnectConfig& config) {
            if (const auto self = weak.lock()) self->send(autoConnectParameters(config));
        });
        // The current configuration is sent after subscribing, so a change made in between is not
        // missed.
        send(autoConnectParameters(d_.dbHelper->autoConnectConfig()));
    }

    // Turns a function that builds parameters from the defaults into a callback for observe(). The
    // updater is looked up on each call, and once it is gone the parameters are neither built nor
    // sent.
    auto sender = [weak](std::function<std::vector<Parameter>(platform::UserDefaults&)> make) {
        return [weak, make = std::move(make)](platform::UserDefaults& defaults) {
            if (const auto self = weak.lock()) self->send(make(defaults));
        };
    };
    observe(DefaultsKeys::enableCustomDNS().keyPath, sender([](platform::UserDefaults& defaults) {
                // This setting is read as a number and any value other than 0 counts as on, so 2
                // is sent as true.
                return std::vector<Parameter>{{9, defaults.integer(DefaultsKeys::enableCustomDNS().keyPath) != 0}};
            }));
    observe(DefaultsKeys::sentrel().keyPath, sender([](platform::UserDefaults& defaults) {
                // value<bool> gives an optional, so a setting that was never stored is sent as
                // absent and stays distinct from false.
                return std::vector<Parameter>{{5, defaults.value<bool>(DefaultsKeys::sentrel().keyPath)}};
            }));
    send({{10, std::string("app_kill_switch")}});
    observe(DefaultsKeys::killSwitchEnabled().keyPath, sender([](platform::UserDefaults& defaults) {
                return std::vector<Parameter>{{11, defaults.value<bool>(DefaultsKeys::killSwitchEnabled().keyPath)}};
            }));
    observe(DefaultsKeys::vpnProtocol().keyPath, sender([](platform::UserDefaults& defaults) {
                return protocolParameters(defaults.value<std::string>(DefaultsKeys::vpnProtocol().keyPath));
            }));

    // Network type: the notifier reports on its own thread; the library is told on the main queue.
    reachabilityObservation_ = d_.makeReachabilityNotifier ? d_.makeReachabilityNotifier() : nullptr;
    if (reachabilityObservation_) {
        // One closure serves both directions, since connectionType() also tells that there is no
        // connection. The type is read on the notifier's thread and only the result travels to the
        // main queue.
        auto changed = [weak](core::ReachabilityNotifying& notifier) {
            const auto type = notifier.connectionType();
            platform::DispatchQueue::main()->async([weak, type] {
                if (const auto self = weak.lock()) self->send({networkTypeParameter(type)});
            });
        };
        // Both callbacks are set before the notifier starts, so its first report finds them in
        // place.
        reachabilityObservation_->setWhenReachable(changed);
        reachabilityObservation_->setWhenUnreachable(changed);
        try {
            reachabilityObservation_->startNotifier();
        } catch (const std::exception&) {
            if (d_.logger) d_.logger->error("Failed to start ReachabilityNotifying");
            // A notifier that did not start is dropped and the failure is not passed on: the
            // remaining facts are still sent, and ordinal 63 stays without reports from it.
            reachabilityObservation_.reset();
        }
    }

    observe(DefaultsKeys::lastServerDownloadTimeKey().keyPath, sender([](platform::UserDefaults& defaults) {
                return std::vector<Parameter>{{43, std::optional<TalpaEvents::Date>(defaults.date(
                                                       DefaultsKeys::lastServerDownloadTimeKey().keyPath))}};
            }));

    // Sent as unknown before the service is asked. If the answer came during that call and this
    // line stood after it, the unknown value would overwrite the answer.
    send({{37, std::optional<bool>()}});
    if (d_.mfaService) {
        d_.mfaService([weak](bool enabled) {
            const auto self = weak.lock();
            // Only the first answer counts; the flag stays set, so later answers are ignored.
            if (!self || self->isMFAConfigSet) return;
            self->isMFAConfigSet = true;
            self->send({{37, std::optional<bool>(enabled)}});
        });
    }

    observe(DefaultsKeys::isDWMEnabledForUser().keyPath, sender([](platform::UserDefaults& defaults) {
                return std::vector<Parameter>{{27, defaults.value<bool>(DefaultsKeys::isDWMEnabledForUser().keyPath)}};
            }));

    if (d_.userLocator) {
        // Joins the delegates first and then feeds the details already known through the same
        // method, so first value and updates take one path.
        d_.userLocator->changeDelegates().add(shared_from_this());
        if (const auto details = d_.userLocator->ispDetails()) userLocatorDidUpdate(*details);
    }

    // Only the language is looked up here, once per start; the other values are constants. Ordinal
    // 65 is sent as an absent number, not left out.
    send({
        languageParameter(d_.systemLanguage ? d_.systemLanguage() : std::nullopt),
        {33, true},
        {65, std::optional<std::int64_t>()},
        {59, std::int64_t{-1}},
        {69, std::string("N/A")},
    });
}

void TalpaEventsService::ApplicationConfigUpdater::userLocatorDidUpdate(const core::ISPDetails& ispDetails) {
    // Takes the provider's part of the details, its name and its ASN. The service is a delegate of
    // the locator as well and sends country and city as device facts.
    send({{15, ispDetails.serviceProvider}, {67, ispDetails.serviceProviderASN}});
}

std::vector<Parameter> TalpaEventsService::ApplicationConfigUpdater::autoConnectParameters(
    const core::AutoConnectConfig& config) {
    // Ordinal 3 has a meaning only while an auto-connect rule exists, so without one it is absent.
    // With a rule it is 1 when no Wi-Fi exception is listed and Ethernet is not trusted, otherwise
    // 0. A rule with one excepted SSID therefore gives true and 0; no rule gives false and null.
    const bool on = config.containsAutoConnectionRule();
    std::optional<std::int64_t> noTrustedNetwork;
    if (on) noTrustedNetwork = config.wifiExceptionSSIDs.empty() && !config.isEthernetTrusted ? 1 : 0;
    return {{1, on}, {3, noTrustedNetwork}};
}

std::vector<Parameter> TalpaEventsService::ApplicationConfigUpdater::protocolParameters(
    const std::optional<std::string>& vpnProtocol) {
    // With no protocol stored, 3 and 5 are sent, values that transportCode() and technologyCode()
    // do not return, so an unset choice stays distinct from a chosen protocol. A stored IKEv2
    // gives 2 and 4.
    if (!vpnProtocol) return {{17, std::int64_t{3}}, {23, std::int64_t{5}}};
    const xpc::VPNProtocol protocol(*vpnProtocol);
    return {{17, transportCode(protocol)}, {23, technologyCode(protocol)}};
}

Parameter TalpaEventsService::ApplicationConfigUpdater::languageParameter(const std::optional<std::string>& language) {
    std::optional<std::int64_t> code;
    if (language) {
        // Cuts the locale at its first separator: "de_DE.UTF-8" becomes "de" and is sent as 2.
        // Without a separator find_first_of gives npos and the whole text is kept. A language
        // outside the four below, such as "pt_BR", is sent as absent.
        const auto end = language->find_first_of("_-.@");
        const auto base = lowercased(language->substr(0, end));
        if (base == "en") code = 0;
        if (base == "fr") code = 1;
        if (base == "de") code = 2;
        if (base == "es") code = 3;
    }
    return {25, code};
}

Parameter TalpaEventsService::ApplicationConfigUpdater::networkTypeParameter(core::ConnectionType type) {
    std::optional<std::int64_t> code;
    // With no connection the code stays empty and is sent as absent; 0 cannot serve for that, as
    // it means cellular.
    switch (type) {
        case core::ConnectionType::cellular: code = 0; break;
        case core::ConnectionType::ethernet: code = 1; break;
        case core::ConnectionType::wifi: code = 2; break;
        case core::ConnectionType::none: break;
    }
    return {63, code};
}

// ---- the connection

TalpaEventsService::ConnectedConfigUpdater::Ptr TalpaEventsService::ConnectedConfigUpdater::make(
    Dependencies dependencies) {
    return std::make_shared<ConnectedConfigUpdater>(std::move(dependencies));
}

void TalpaEventsService::ConnectedConfigUpdater::startUpdating() {
    // Registering comes before reading the state, so a change in between is still announced. An
    // already established connection is then reported at once, and any other state needs no report
    // here.
    d_.appStateRegistration->registerAppStateDelegate(shared_from_this());
    const auto state = d_.appStateManager->appState();
    if (state.stateCase() == core::AppStateManagerConstants::AppState::Case::connected) {
        appStateChange(state, std::nullopt);
    }
}

void TalpaEventsService::ConnectedConfigUpdater::appStateChange(const core::AppStateManagerConstants::AppState& state,
                                                                const std::optional<core::Server>& server) {
    // Every state except connected clears the facts, including those on the way to a connection.
    if (state.stateCase() != core::AppStateManagerConstants::AppState::Case::connected) {
        clear();
        return;
    }
    std::optional<core::Server> connected = server;
    // The server is looked for in three places, in this order: the one announced, the manager's
    // intended server, and the server of the last connection intent found by its id in the
    // database. startUpdating() passes none, so it starts with the second.
    if (!connected) connected = d_.appStateManager->intendedServer();
    if (!connected) {
        const auto intent = core::LastConnectionIntent::current();
        if (intent && intent->serverId && d_.dbHelper) connected = d_.dbHelper->findServer(*intent->serverId);
    }
    if (!connected) {
        // Connected but with no server found: the facts of an earlier connection are removed so
        // that they are not taken for this one.
        clear();
        return;
    }
    sendConnected(*connected);
}

void TalpaEventsService::ConnectedConfigUpdater::sendConnected(const core::Server& server) {
    // Lets clear() know that there are connection facts to take back.
    isCurrentConnected_ = true;
    const auto intent = core::LastConnectionIntent::current();

    xpc::VPNProtocol protocol = openVPNUDP;
    std::optional<core::Preset> preset;
    // The preset is looked up only when the intent names no protocol itself, because that would
    // take precedence anyway.
    if (intent && !intent->vpnProtocol && intent->presetUUID && d_.dbHelper) {
        preset = d_.dbHelper->preset(*intent->presetUUID);
    }
    if (intent && intent->vpnProtocol) {
        protocol = xpc::VPNProtocol(*intent->vpnProtocol);
    } else if (preset) {
        // A preset that was found decides even when it names no technology: the result is then
        // OpenVPN over UDP, and the stored setting is not consulted.
        protocol = preset->technology.value_or(openVPNUDP);
    } else if (const auto stored =
                   DefaultsKeys::userDefaults()->value<std::string>(DefaultsKeys::vpnProtocol().keyPath)) {
        protocol = xpc::VPNProtocol(*stored);
    }

    std::optional<std::string> category;
    std::optional<core::ConnectionTarget> target;
    if (intent && intent->connectionTargetPrimaryKey && d_.dbHelper) {
        target = intent->connectionTarget(*d_.dbHelper);
        // The target counts only when its key is the one the intent recorded; a different one
        // would give a category the user did not connect through.
        if (target && target->primaryKey() != *intent->connectionTargetPrimaryKey) target.reset();
    }
    if (target) {
        using Case = core::ConnectionTarget::Case;
        const auto kind = target->targetCase();
        const bool isCategoryKind = kind == Case::category || kind == Case::categoryServer ||
                                    kind == Case::categoryCity || kind == Case::categoryCountry;
        if (isCategoryKind && target->categoryPayload()) {
            // The category has to be among the server's own categories; if it is not, the choice
            // falls to the server's first category below.
            const auto found = std::ranges::find(server.categories, *target->categoryPayload());
            if (found != server.categories.end()) category = found->name;
        }
    }
    // Covers connections not made through a category. A server without categories leaves the value
    // absent.
    if (!category && !server.categories.empty()) category = server.categories.front().name;
    if (category) category = removingServersSuffix(*category);

    // Ordinals 41 to 61 here have to match the list in clear(); one added only here would keep its
    // value after the connection ends. Ordinal 41 is absent when there is no intent.
    d_.library->setApplicationConfigParameters({
        {45, std::optional<std::int64_t>(transportCode(protocol))},
        {57, std::optional<std::int64_t>(technologyCode(protocol))},
        {41, intent ? intent->isSentrelUsed : std::nullopt},
        {47, std::optional(server.cityName)},
        {49, std::optional(server.countryName)},
        {51, std::optional(server.domain)},
        {55, std::optional(server.ipAddress)},
        {53, category},
        {61, true},
    });
}

void TalpaEventsService::ConnectedConfigUpdater::clear() {
    // A run of unconnected states, such as disconnecting and then disconnected, sends the cleared
    // values just once.
    if (!isCurrentConnected_) return;
    isCurrentConnected_ = false;
    const std::optional<std::int64_t> noNumber;
    const std::optional<std::string> noText;
    // The absent values carry the type of the fact they replace. Ordinal 61 is the exception: it
    // goes to false, because not being connected is itself known.
    d_.library->setApplicationConfigParameters({
        {45, noNumber},
        {57, noNumber},
        {41, std::optional<bool>()},
        {47, noText},
        {49, noText},
        {51, noText},
        {55, noText},
        {53, noText},
        {61, false},
    });
}

}  // namespace zelk::app
