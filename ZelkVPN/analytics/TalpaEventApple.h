#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

// The events library: the application hands it device and configuration facts and
// user-interface events; while sending is on it keeps them in a local SQLite file (through
// the object store, encrypted with the key it is given) and a worker posts the queued
// events, each with a snapshot of the facts, to the events endpoint in batches.

namespace zelk::platform {
class DispatchWorkItem;
class ObjectStore;
class Session;
class StoreConfiguration;
}  // namespace zelk::platform

namespace zelk::app {

namespace TalpaEvents {

/// The payload of a parameter: text, optional text, truth value, optional truth value,
/// whole number, optional whole number or optional date.
using Date = std::chrono::system_clock::time_point;
using Payload = std::variant<std::string, std::optional<std::string>, bool, std::optional<bool>, std::int64_t,
                             std::optional<std::int64_t>, std::optional<Date>>;

/// A parameter addressed by its case ordinal.
struct Parameter {
    int ordinal = 0;
    Payload value;
    bool operator==(const Parameter&) const = default;
};

using DeviceContextParameter = Parameter;

/// The kinds of events; the application sends user-interface events only.
enum class EventType : int { UserInterface = 0 };

/// The payload as it is stored and sent: texts, truth values and numbers as themselves,
/// dates as ISO 8601 UTC texts, an absent optional as null.
nlohmann::json toJSON(const Payload& payload);

}  // namespace TalpaEvents

/// The item type of a user-interface event.
struct ZelkvpnappUserInterfaceItemType {
    int value = 0;
};

/// One instance of the library: its file, its facts and its worker. It lives on the main
/// thread: the worker's timers and its answers run on the main queue, and the calls that
/// hand it facts, events, the consent or the endpoint from another thread are queued there.
/// Booting, starting the worker and the readers are main-thread calls.
///
/// Nothing reaches the file before the consent is known to be on: facts stay in memory and
/// events wait there (up to the bound) until the worker starts; with sending off the file
/// holds no facts and no events.
class TalpaEventLibrary {
public:
    class Error : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };
    using Log = std::function<void(const std::string& message)>;

    static constexpr const char* eventsPath = "/v1/talpa/events";
    static constexpr std::size_t defaultMaxQueuedEvents = 10000;
    static constexpr std::size_t maxBatchSize = 100;
    static constexpr std::chrono::minutes maxRetryDelay{10};

    /// The process's instance, the one the library's calls use.
    static TalpaEventLibrary& shared();

    /// Beyond `maxQueuedEvents` the oldest queued events are dropped.
    explicit TalpaEventLibrary(Log log = nullptr, std::size_t maxQueuedEvents = defaultMaxQueuedEvents);
    ~TalpaEventLibrary();
    TalpaEventLibrary(const TalpaEventLibrary&) = delete;
    TalpaEventLibrary& operator=(const TalpaEventLibrary&) = delete;

    void setLog(Log log);
    /// The 64-byte key the file is encrypted with from the next boot on; without one the
    /// file is not encrypted.
    void setDatabaseKey(const std::vector<std::uint8_t>& key);

    /// Opens (creating) the file, mode 0600, in a folder of mode 0700. A file that cannot
    /// be opened as the library's own is renamed aside (logged) and a new one made; an
    /// unencrypted one, when a key is set, is deleted instead. Loads the facts kept in it.
    /// Throws Error when no file can be opened.
    void boot(const std::filesystem::path& databasePath, const std::string& appName, const std::string& appVersion,
              bool isDebug);
    void setDeviceParameters(const std::vector<TalpaEvents::Parameter>& parameters);
    void setConfigParameters(const std::vector<TalpaEvents::Parameter>& parameters);
    /// Queued with the facts of now; nothing while sending is off. Nothing before boot.
    /// Before the worker starts the event waits in memory for the consent.
    void sendUserInterfaceEvent(TalpaEvents::EventType eventType, const std::string& formReference,
                                const std::string& itemName, ZelkvpnappUserInterfaceItemType itemType,
                                const std::string& itemValue);

    /// Starts posting to `endpointDomain` followed by the events path. Intervals in
    /// milliseconds: a new event waits `singleEventInterval`, batches go
    /// `eventsSequenceInterval` apart. Throws Error before boot or for another file.
    void startWorker(const std::filesystem::path& databasePath, const std::string& endpointDomain,
                     int singleEventInterval, int eventsSequenceInterval, bool printDebugMessages, bool sendEvents);
    /// Off: nothing is sent, queued or kept from now on; the file's events and facts are
    /// removed. On: the facts of now and the events waiting in memory are kept in the file.
    void setSendEvents(bool sendEvents);
    void setEndpointDomain(const std::string& endpointDomain);

    // What the file holds (for the application's own checks and tests).
    std::size_t queuedEventCount() const;
    /// The queued events as they are posted, oldest first.
    std::vector<nlohmann::json> queuedEvents() const;
    /// The latest facts: {"device": {ordinal: value}, "config": {ordinal: value}}.
    nlohmann::json context() const;
    /// How many facts the file keeps.
    std::size_t keptParameterCount() const;
    bool isBooted() const { return store_ != nullptr; }
    /// Whether a batch waits for its answer.
    bool isSending() const { return inFlight_; }

private:
    /// From another thread: queues `work` on the main queue (dropped once the library is
    /// gone) and answers true. On the main thread: answers false.
    bool runOnMainThread(std::function<void()> work);
    std::shared_ptr<platform::ObjectStore> openStore(const std::filesystem::path& path);
    void setParameters(const std::string& kind, const std::vector<TalpaEvents::Parameter>& parameters);
    /// Writes every fact of now and the events waiting in memory to the file.
    void keepInFile();
    /// Removes every fact and event from the file.
    void removeFromFile();
    void scheduleSend(std::chrono::milliseconds delay);
    void sendBatch();
    void batchAnswered(const std::vector<std::int64_t>& ids, bool delivered);
    void log(const std::string& message) const;

    Log log_;
    std::size_t maxQueuedEvents_;
    /// Holds the file's key, when there is one.
    std::shared_ptr<const platform::StoreConfiguration> keyed_;
    std::shared_ptr<platform::ObjectStore> store_;
    std::filesystem::path databasePath_;
    std::string appName_;
    std::string appVersion_;
    nlohmann::json context_ = {{"device", nlohmann::json::object()}, {"config", nlohmann::json::object()}};
    std::int64_t nextEventId_ = 1;
    /// Events sent before the consent is known, oldest first.
    std::vector<nlohmann::json> waitingEvents_;

    // The worker.
    bool workerStarted_ = false;
    std::optional<bool> sendEvents_;
    std::string endpointDomain_;
    std::chrono::milliseconds singleEventInterval_{1000};
    std::chrono::milliseconds eventsSequenceInterval_{1000};
    std::chrono::milliseconds retryDelay_{0};
    std::shared_ptr<platform::DispatchWorkItem> scheduled_;
    bool inFlight_ = false;
    std::shared_ptr<platform::Session> session_;
    /// Answers that arrive after the library is gone find this expired.
    std::shared_ptr<TalpaEventLibrary*> alive_;
};

// The library's calls, on the shared instance.

namespace TalpaEventsZelkVPN {
/// Throws TalpaEventLibrary::Error.
void boot(const std::string& databasePath, const std::string& appName, const std::string& appVersion, bool isDebug);
namespace DeviceContext {
void setParameters(const std::vector<TalpaEvents::DeviceContextParameter>& parameters);
}
namespace ApplicationConfig {
using Parameter = TalpaEvents::Parameter;
void setParameter(const Parameter& parameter);
void setParameters(const std::vector<Parameter>& parameters);
}  // namespace ApplicationConfig
namespace UserInterfaceEvents {
void sendUserInterfaceEvent(TalpaEvents::EventType eventType, const std::string& formReference,
                            const std::string& itemName, ZelkvpnappUserInterfaceItemType itemType,
                            const std::string& itemValue);
}
}  // namespace TalpaEventsZelkVPN

namespace TalpaEventsWorker {
/// Throws TalpaEventLibrary::Error.
void start(const std::string& databasePath, const std::string& endpointDomain, int singleEventInterval,
           int eventsSequenceInterval, bool printDebugMessages, bool sendEvents);
void setSendEvents(bool sendEvents);
void setEndpointDomain(const std::string& endpointDomain);
}  // namespace TalpaEventsWorker

}  // namespace zelk::app
