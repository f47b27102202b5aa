/*
 * Queues user interface events in an object store and posts them in batches as JSON. Boot opens
 * the store and restores the saved context, and the worker may start only after that, on the same
 * database path. Consent has three states: unknown keeps events in memory, granted writes them to
 * the store and sends them, refused drops them and empties the store. One timer and one request at
 * most are pending, and each answer decides whether the next batch follows or a retry waits. Most
 * public setters move themselves to the main thread, where the shared state is changed.
 */
#include "ZelkVPN/analytics/TalpaEventApple.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <system_error>
#include <utility>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/http/Session.h"
#include "platform/objectstore/ObjectStore.h"

namespace zelk::app {

namespace TalpaEvents {

namespace {

// Division rounds towards zero, so a time before 1970 needs one second less and a positive
// fraction. For -1 ms the seconds become -1 and the fraction 999, which gives
// 1969-12-31T23:59:59.999Z.
std::string isoText(Date date) {
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000 - (milliseconds % 1000 < 0 ? 1 : 0));
    const long fraction = static_cast<long>(((milliseconds % 1000) + 1000) % 1000);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[32];
    const auto length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    char result[40];
    // The length from strftime bounds the copied text, and the fraction is padded to three digits,
    // so 7 ms reads ".007".
    std::snprintf(result, sizeof result, "%.*s.%03ldZ", static_cast<int>(length), text, fraction);
    return result;
}

}  // namespace

// An empty optional becomes a JSON null, so a parameter without a value still appears in the
// context under its ordinal.
nlohmann::json toJSON(const Payload& payload) {
    return std::visit(
        [](const auto& value) -> nlohmann::json {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::optional<Date>>) {
                return value ? nlohmann::json(isoText(*value)) : nlohmann::json(nullptr);
            } else if constexpr (std::is_same_v<T, std::optional<std::string>> ||
                                 std::is_same_v<T, std::optional<bool>> ||
                                 std::is_same_v<T, std::optional<std::int64_t>>) {
                return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
            } else {
                return nlohmann::json(value);
            }
        },
        payload);
}

}  // namespace TalpaEvents

namespace {

constexpr const char* parameterType = "TalpaParameter";
constexpr const char* eventType = "TalpaQueuedEvent";

std::shared_ptr<const platform::Schema> librarySchema() {
    using platform::Property;
    // Built once and shared by each store that is opened. The second entry of each type names its
    // key property, "key" or "id", by which batchAnswered looks up events.
    static const auto schema = std::make_shared<const platform::Schema>(std::vector<platform::ObjectSchema>{
        {parameterType,
         "key",
         {Property::string("key"), Property::string("kind"), Property::integer("ordinal"), Property::string("value")}},
        {eventType, "id", {Property::integer("id"), Property::string("body")}},
    });
    return schema;
}

/// Whether the file begins as an unencrypted SQLite database does.
bool isPlainDatabase(const std::filesystem::path& path) {
    static constexpr char header[] = "SQLite format 3";  // with its terminating zero: 16 bytes
    std::ifstream file(path, std::ios::binary);
    char start[sizeof header] = {};
    // A file shorter than 16 bytes fails the read and so does not count as a plain database.
    return file.read(start, sizeof start) && std::equal(start, start + sizeof start, header);
}

/// Deletes the file and its companions.
void removeWithCompanions(const std::filesystem::path& path) {
    // The overloads taking an error code do not throw, so a missing companion does not stop the
    // removal of the others.
    std::error_code error;
    std::filesystem::remove(path, error);
    for (const auto& suffix : platform::ObjectStore::companionSuffixes()) {
        auto companion = path;
        companion += suffix;
        std::filesystem::remove(companion, error);
    }
}

/// Moves the file and its companions to "<file>.damaged-<seconds>".
std::filesystem::path setAside(const std::filesystem::path& path) {
    const auto stamp =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto aside = path;
    aside += ".damaged-" + std::to_string(stamp);
    std::error_code error;
    std::filesystem::rename(path, aside, error);
    for (const auto& suffix : platform::ObjectStore::companionSuffixes()) {
        auto companion = path;
        companion += suffix;
        auto movedCompanion = aside;
        movedCompanion += suffix;
        if (std::filesystem::exists(companion, error)) std::filesystem::rename(companion, movedCompanion, error);
    }
    return aside;
}

}  // namespace

TalpaEventLibrary& TalpaEventLibrary::shared() {
    static auto* library = new TalpaEventLibrary();  // never released: the process's library
    return *library;
}

// alive_ is a token for callbacks: they hold a weak pointer to it, and once the library is
// destroyed the lock fails and they do nothing.
TalpaEventLibrary::TalpaEventLibrary(Log log, std::size_t maxQueuedEvents)
    : log_(std::move(log)), maxQueuedEvents_(maxQueuedEvents), alive_(std::make_shared<TalpaEventLibrary*>(this)) {}

TalpaEventLibrary::~TalpaEventLibrary() {
    if (scheduled_) scheduled_->cancel();
}

void TalpaEventLibrary::setLog(Log log) { log_ = std::move(log); }

// Takes effect at the next boot, since an already open store is not touched.
void TalpaEventLibrary::setDatabaseKey(const std::vector<std::uint8_t>& key) {
    auto keyed = std::make_shared<platform::StoreConfiguration>();
    keyed->setEncryptionKey(key);
    keyed_ = std::move(keyed);
}

// Gives false on the main thread, which tells the caller to go on itself. Elsewhere it queues the
// work and gives true, and the caller must return at once. The work is the same call again, which
// then finds itself on the main thread.
bool TalpaEventLibrary::runOnMainThread(std::function<void()> work) {
    if (platform::DispatchQueue::isMainThread()) return false;
    std::weak_ptr<TalpaEventLibrary*> alive = alive_;
    platform::DispatchQueue::main()->async([alive, work = std::move(work)] {
        if (alive.lock()) work();
    });
    return true;
}

void TalpaEventLibrary::log(const std::string& message) const {
    if (log_) log_(message);
}

// Tries to open the store twice at most: a file that fails the first time is deleted or moved
// away, and the second attempt makes a new one. A second failure is passed on as Error.
std::shared_ptr<platform::ObjectStore> TalpaEventLibrary::openStore(const std::filesystem::path& path) {
    platform::StoreConfiguration configuration = keyed_ ? *keyed_ : platform::StoreConfiguration();
    configuration.path = path;
    configuration.schemaVersion = 1;
    configuration.schema = librarySchema();
    // Events are queued on the main thread, several while the application starts; the
    // last few of them are not worth a disk sync each.
    configuration.durableCommits = false;
    std::error_code error;
    // The result is true only when a directory was created, so the permissions of an existing one
    // are left alone.
    if (std::filesystem::create_directories(path.parent_path(), error)) {
        std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_all, error);
    }
    try {
        return platform::ObjectStore::open(configuration);
    } catch (const platform::ObjectStoreError& failure) {
        // With no file there is nothing to move out of the way, and a second attempt would meet
        // the same obstacle.
        if (!std::filesystem::exists(path, error)) {
            throw Error(std::string("events database cannot be created: ") + failure.what());
        }
        // Deletion applies only when a key is set and the file is readable without one. Any other
        // file that fails to open is set aside, so its content is kept.
        if (configuration.hasEncryptionKey() && isPlainDatabase(path)) {
            // Kept in clear by an earlier version: nothing of it is worth keeping that way.
            removeWithCompanions(path);
            log("The unencrypted events database was deleted, a new one is made");
        } else {
            const auto aside = setAside(path);
            log("The events database could not be opened (" + std::string(failure.what()) + "); set aside as " +
                aside.filename().string() + ", a new one is made");
        }
    }
    try {
        return platform::ObjectStore::open(configuration);
    } catch (const platform::ObjectStoreError& failure) {
        throw Error(std::string("events database cannot be created: ") + failure.what());
    }
}

void TalpaEventLibrary::boot(const std::filesystem::path& databasePath, const std::string& appName,
                             const std::string& appVersion, bool /*isDebug*/) {
    // Everything is read into local variables first, so a failure to open the store throws before
    // any member has changed.
    auto store = openStore(databasePath);
    ::chmod(databasePath.c_str(), S_IRUSR | S_IWUSR);
    nlohmann::json context = {{"device", nlohmann::json::object()}, {"config", nlohmann::json::object()}};
    for (const auto& parameter : store->objects(parameterType).objects()) {
        const auto kind = parameter.get<std::string>("kind");
        if (kind != "device" && kind != "config") continue;
        // Ordinals are integers in the store but text keys in the JSON context. Parsing is told
        // not to throw, so a damaged value yields a discarded JSON value instead of ending the
        // boot.
        context[kind][std::to_string(parameter.get<std::int64_t>("ordinal"))] =
            nlohmann::json::parse(parameter.get<std::string>("value"), nullptr, false);
    }
    const auto last = store->objects(eventType).sorted("id", false).first();
    store_ = std::move(store);
    databasePath_ = databasePath;
    appName_ = appName;
    appVersion_ = appVersion;
    context_ = std::move(context);
    // Numbering goes on after the highest stored id: with 5, 6 and 7 queued the next is 8, and an
    // empty queue starts at 1. Ids must not repeat within the queue, because they are its key and
    // its order.
    nextEventId_ = last ? last->get<std::int64_t>("id") + 1 : 1;
}

namespace {

// Kind and ordinal together form the key, so device parameter 3 becomes "device.3" and does not
// collide with "config.3". The ordinal must be decimal text, since stoi throws on anything else.
platform::Object parameterRecord(const std::string& kind, const std::string& ordinal, const nlohmann::json& value) {
    return platform::Object(parameterType, platform::ValueMap{{"key", kind + "." + ordinal},
                                                              {"kind", kind},
                                                              {"ordinal", std::int64_t{std::stoi(ordinal)}},
                                                              {"value", value.dump()}});
}

}  // namespace

// The context in memory is updated whatever the consent is, so later events carry the values. The
// file is written only once consent is granted; until then keepInFile has the task of saving them.
void TalpaEventLibrary::setParameters(const std::string& kind, const std::vector<TalpaEvents::Parameter>& parameters) {
    if (parameters.empty()) return;
    std::vector<platform::Object> records;
    for (const auto& parameter : parameters) {
        const auto ordinal = std::to_string(parameter.ordinal);
        const auto value = TalpaEvents::toJSON(parameter.value);
        context_[kind][ordinal] = value;
        records.push_back(parameterRecord(kind, ordinal, value));
    }
    if (!store_ || sendEvents_ != true) return;
    try {
        store_->write([&] { store_->add(records, platform::ObjectStore::UpdatePolicy::all); });
    } catch (const platform::ObjectStoreError& error) {
        log(std::string("Failed to keep the events context: ") + error.what());
    }
}

// Runs when consent changes to granted and writes what had been held in memory: the whole context
// and the waiting events, which keep the ids they were given.
void TalpaEventLibrary::keepInFile() {
    if (!store_) return;
    std::vector<platform::Object> records;
    for (const auto& kind : {"device", "config"}) {
        for (const auto& [ordinal, value] : context_[kind].items())
            records.push_back(parameterRecord(kind, ordinal, value));
    }
    auto waiting = std::move(waitingEvents_);
    // A moved-from vector has an unspecified content, so it is cleared before new events can be
    // added.
    waitingEvents_.clear();
    try {
        store_->write([&] {
            store_->add(records, platform::ObjectStore::UpdatePolicy::all);
            for (const auto& body : waiting) {
                store_->add(
                    platform::Object(eventType, {{"id", body.at("id").get<std::int64_t>()}, {"body", body.dump()}}));
            }
        });
    } catch (const platform::ObjectStoreError& error) {
        log(std::string("Failed to keep the events context: ") + error.what());
    }
}

// Waiting events are dropped even without a store. The context stays in memory, so that keepInFile
// can write it again if consent returns.
void TalpaEventLibrary::removeFromFile() {
    waitingEvents_.clear();
    if (!store_) return;
    try {
        store_->write([&] {
            store_->removeAll(eventType);
            store_->removeAll(parameterType);
        });
    } catch (const platform::ObjectStoreError& error) {
        log(std::string("Failed to empty the events queue: ") + error.what());
    }
}

void TalpaEventLibrary::setDeviceParameters(const std::vector<TalpaEvents::Parameter>& parameters) {
    if (runOnMainThread([this, parameters] { setDeviceParameters(parameters); })) return;
    setParameters("device", parameters);
}

void TalpaEventLibrary::setConfigParameters(const std::vector<TalpaEvents::Parameter>& parameters) {
    if (runOnMainThread([this, parameters] { setConfigParameters(parameters); })) return;
    setParameters("config", parameters);
}

void TalpaEventLibrary::sendUserInterfaceEvent(TalpaEvents::EventType type, const std::string& formReference,
                                               const std::string& itemName, ZelkvpnappUserInterfaceItemType itemType,
                                               const std::string& itemValue) {
    if (runOnMainThread([=, this] { sendUserInterfaceEvent(type, formReference, itemName, itemType, itemValue); })) {
        return;
    }
    // Only a known refusal drops the event here; an unknown consent goes on to the waiting list
    // below.
    if (!store_ || sendEvents_ == false) return;
    // Waiting and stored events draw from the same counter, so their order survives the later move
    // into the file.
    const auto id = nextEventId_++;
    // The body holds its own copy of the context, so parameters set later do not alter events
    // already queued.
    const nlohmann::json body = {
        {"id", id},
        {"eventType", static_cast<int>(type)},
        {"formReference", formReference},
        {"itemName", itemName},
        {"itemType", itemType.value},
        {"itemValue", itemValue},
        {"timestamp", TalpaEvents::toJSON(std::optional(platform::DispatchClock::current()->date()))},
        {"context", context_},
    };
    if (!sendEvents_) {
        // The consent is not known yet: the event waits in memory.
        waitingEvents_.push_back(body);
        // One event is added at a time, so removing the single oldest is enough to return to the
        // limit.
        if (waitingEvents_.size() > maxQueuedEvents_) waitingEvents_.erase(waitingEvents_.begin());
        return;
    }
    try {
        store_->write([&] {
            store_->add(platform::Object(eventType, {{"id", id}, {"body", body.dump()}}));
            const auto queued = store_->objects(eventType);
            if (const auto count = queued.count(); count > maxQueuedEvents_) {
                auto oldest = queued.sorted("id").objects();
                // Keeps in the list only the surplus with the lowest ids, which is then removed.
                // With 1003 events and a limit of 1000, the three oldest go.
                oldest.erase(oldest.begin() + static_cast<std::ptrdiff_t>(count - maxQueuedEvents_), oldest.end());
                store_->remove(oldest);
            }
        });
    } catch (const platform::ObjectStoreError& error) {
        log(std::string("Failed to queue an event: ") + error.what());
        return;
    }
    // A timer is started only when nothing is pending. Otherwise the waiting timer or the answer
    // to the current request picks up this event.
    if (workerStarted_ && sendEvents_ == true && !inFlight_ && !scheduled_) scheduleSend(singleEventInterval_);
}

void TalpaEventLibrary::startWorker(const std::filesystem::path& databasePath, const std::string& endpointDomain,
                                    int singleEventInterval, int eventsSequenceInterval, bool /*printDebugMessages*/,
                                    bool sendEvents) {
    // Boot has to come first and with the same path, as the worker reads its queue from the store
    // opened there.
    if (!store_) throw Error("the events library is not booted");
    if (databasePath != databasePath_) throw Error("the worker's database is not the booted one");
    workerStarted_ = true;
    endpointDomain_ = endpointDomain;
    // Negative intervals count as 0.
    singleEventInterval_ = std::chrono::milliseconds(std::max(0, singleEventInterval));
    eventsSequenceInterval_ = std::chrono::milliseconds(std::max(0, eventsSequenceInterval));
    // Comes last because it may schedule a batch at once, using the interval and the started flag
    // set above.
    setSendEvents(sendEvents);
}

void TalpaEventLibrary::setSendEvents(bool sendEvents) {
    if (runOnMainThread([this, sendEvents] { setSendEvents(sendEvents); })) return;
    // An unknown consent counts as not on, so the first grant writes the waiting data, while a
    // repeated grant does not write it again.
    const bool wasOn = sendEvents_ == true;
    sendEvents_ = sendEvents;
    if (!sendEvents) {
        // A request already under way is not cancelled; its answer finds the consent withdrawn and
        // schedules nothing further.
        if (scheduled_) scheduled_->cancel();
        scheduled_.reset();
        retryDelay_ = std::chrono::milliseconds(0);
        removeFromFile();
        return;
    }
    if (!wasOn) keepInFile();
    if (workerStarted_ && !inFlight_ && !scheduled_ && queuedEventCount() > 0) scheduleSend(singleEventInterval_);
}

void TalpaEventLibrary::setEndpointDomain(const std::string& endpointDomain) {
    if (runOnMainThread([this, endpointDomain] { setEndpointDomain(endpointDomain); })) return;
    // An unchanged domain returns early, so repeated calls do not cut a back-off short.
    if (endpointDomain == endpointDomain_) return;
    endpointDomain_ = endpointDomain;
    // A retry waiting out its back-off goes to the new endpoint soon; a batch already due keeps its time.
    if (!workerStarted_ || sendEvents_ != true || inFlight_ || retryDelay_.count() == 0) return;
    if (scheduled_) scheduled_->cancel();
    scheduled_.reset();
    // Clearing the back-off makes a failure at the new endpoint start again from the shortest
    // delay.
    retryDelay_ = std::chrono::milliseconds(0);
    scheduleSend(singleEventInterval_);
}

void TalpaEventLibrary::scheduleSend(std::chrono::milliseconds delay) {
    std::weak_ptr<TalpaEventLibrary*> alive = alive_;
    // The block clears scheduled_ before it sends, since a set scheduled_ means that a timer is
    // pending and would keep the next batch from being planned.
    scheduled_ = platform::DispatchWorkItem::make([alive] {
        if (const auto library = alive.lock()) {
            (*library)->scheduled_.reset();
            (*library)->sendBatch();
        }
    });
    platform::DispatchQueue::main()->asyncAfter(delay, scheduled_);
}

void TalpaEventLibrary::sendBatch() {
    // The state is checked again because consent may have changed between scheduling and running.
    if (!store_ || sendEvents_ != true || inFlight_) return;
    auto queued = store_->objects(eventType).sorted("id").objects();
    if (queued.empty()) return;
    // Takes the oldest events first; the rest stay queued and follow after a successful answer.
    if (queued.size() > maxBatchSize) queued.erase(queued.begin() + maxBatchSize, queued.end());
    nlohmann::json events = nlohmann::json::array();
    std::vector<std::int64_t> ids;
    for (const auto& event : queued) {
        ids.push_back(event.get<std::int64_t>("id"));
        events.push_back(nlohmann::json::parse(event.get<std::string>("body"), nullptr, false));
    }
    const nlohmann::json body = {{"appName", appName_}, {"appVersion", appVersion_}, {"events", events}};
    const auto text = body.dump();

    // Trailing slashes are cut so that a domain written with or without one gives the same
    // address.
    auto base = endpointDomain_;
    while (!base.empty() && base.back() == '/') base.pop_back();
    platform::URLRequest request(base + eventsPath, platform::CachePolicy::reloadIgnoringLocalCacheData, 60);
    request.httpMethod = "POST";
    request.headers.set("Content-Type", "application/json");
    request.httpBody = platform::Bytes(text.begin(), text.end());
    // Made at the first batch and reused for later ones.
    if (!session_) session_ = platform::Session::make(platform::SessionConfiguration::ephemeral());
    // Set before the request goes out, so events queued meanwhile start no second one that would
    // send the same batch twice. batchAnswered clears it.
    inFlight_ = true;
    std::weak_ptr<TalpaEventLibrary*> alive = alive_;
    session_->request(platform::URLRequestConvertible::make(std::move(request)))
        ->responseData(platform::DispatchQueue::main(),
                       [alive, ids](const platform::DataResponse<platform::Bytes>& response) {
                           const auto library = alive.lock();
                           if (!library) return;
                           bool delivered = false;
                           // Integer division accepts any status from 200 to 299.
                           if (response.response && response.response->statusCode / 100 == 2) {
                               const auto& data = response.data;
                               // A 204 answer has no body and counts as it is. Any other success
                               // needs a body of valid JSON, so an HTML page answered with 200
                               // leaves the events queued for a retry.
                               delivered = response.response->statusCode == 204 ||
                                           (data && nlohmann::json::accept(data->begin(), data->end()));
                           }
                           (*library)->batchAnswered(ids, delivered);
                       });
}

// Settles one batch by the ids that were sent, so events queued during the request are not removed
// with it.
void TalpaEventLibrary::batchAnswered(const std::vector<std::int64_t>& ids, bool delivered) {
    // Cleared before any return, as a flag left set would block all later sending.
    inFlight_ = false;
    if (!store_) return;
    if (delivered) {
        retryDelay_ = std::chrono::milliseconds(0);
        try {
            store_->write([&] {
                for (const auto id : ids) {
                    // An event may be gone already, through the queue limit or a withdrawn
                    // consent, so each one is looked up before removal.
                    if (auto event = store_->object(eventType, id)) store_->remove(*event);
                }
            });
        } catch (const platform::ObjectStoreError& error) {
            log(std::string("Failed to remove sent events: ") + error.what());
        }
        // Works through a backlog batch by batch, with the sequence interval between them.
        if (sendEvents_ == true && !scheduled_ && queuedEventCount() > 0) scheduleSend(eventsSequenceInterval_);
        return;
    }
    if (sendEvents_ != true) return;
    // The first retry waits at least one second, and each further failure doubles the wait up to
    // maxRetryDelay. With an interval of 500 ms the waits are 1000, 2000 and 4000 ms.
    const auto first = std::max(eventsSequenceInterval_, std::chrono::milliseconds(1000));
    retryDelay_ =
        retryDelay_.count() == 0 ? first : std::min<std::chrono::milliseconds>(retryDelay_ * 2, maxRetryDelay);
    log("Events were not delivered; retrying in " + std::to_string(retryDelay_.count() / 1000) + " s");
    if (!scheduled_) scheduleSend(retryDelay_);
}

std::size_t TalpaEventLibrary::queuedEventCount() const { return store_ ? store_->objects(eventType).count() : 0; }

// Lists the stored events from oldest to newest; those still waiting in memory for the consent are
// not included.
std::vector<nlohmann::json> TalpaEventLibrary::queuedEvents() const {
    std::vector<nlohmann::json> events;
    if (!store_) return events;
    for (const auto& event : store_->objects(eventType).sorted("id").objects()) {
        events.push_back(nlohmann::json::parse(event.get<std::string>("body"), nullptr, false));
    }
    return events;
}

nlohmann::json TalpaEventLibrary::context() const { return context_; }

// Counts what is in the file, which can be fewer than the context holds while consent is not
// granted.
std::size_t TalpaEventLibrary::keptParameterCount() const {
    return store_ ? store_->objects(parameterType).count() : 0;
}

// ---- the library's calls

namespace TalpaEventsZelkVPN {

// The free functions from here on keep no state and forward to the one shared library, so boot
// here and start below act on the same store.
void boot(const std::string& databasePath, const std::string& appName, const std::string& appVersion, bool isDebug) {
    TalpaEventLibrary::shared().boot(databasePath, appName, appVersion, isDebug);
}

namespace DeviceContext {
void setParameters(const std::vector<TalpaEvents::DeviceContextParameter>& parameters) {
    TalpaEventLibrary::shared().setDeviceParameters(parameters);
}
}  // namespace DeviceContext

namespace ApplicationConfig {
// A single parameter goes in as a list of one and is merged into the context; the other ordinals
// keep their values.
void setParameter(const Parameter& parameter) { TalpaEventLibrary::shared().setConfigParameters({parameter}); }
void setParameters(const std::vector<Parameter>& parameters) {
    TalpaEventLibrary::shared().setConfigParameters(parameters);
}
}  // namespace ApplicationConfig

namespace UserInterfaceEvents {
void sendUserInterfaceEvent(TalpaEvents::EventType eventType, const std::string& formReference,
                            const std::string& itemName, ZelkvpnappUserInterfaceItemType itemType,
                            const std::string& itemValue) {
    TalpaEventLibrary::shared().sendUserInterfaceEvent(eventType, formReference, itemName, itemType, itemValue);
}
}  // namespace UserInterfaceEvents

}  // namespace TalpaEventsZelkVPN

namespace TalpaEventsWorker {

// Throws Error unless boot has run with the same database path.
void start(const std::string& databasePath, const std::string& endpointDomain, int singleEventInterval,
           int eventsSequenceInterval, bool printDebugMessages, bool sendEvents) {
    TalpaEventLibrary::shared().startWorker(databasePath, endpointDomain, singleEventInterval, eventsSequenceInterval,
                                            printDebugMessages, sendEvents);
}
// May be called from any thread; off the main thread the change takes effect later, when the main
// queue reaches it.
void setSendEvents(bool sendEvents) { TalpaEventLibrary::shared().setSendEvents(sendEvents); }
void setEndpointDomain(const std::string& endpointDomain) {
    TalpaEventLibrary::shared().setEndpointDomain(endpointDomain);
}

}  // namespace TalpaEventsWorker

}  // namespace zelk::app
