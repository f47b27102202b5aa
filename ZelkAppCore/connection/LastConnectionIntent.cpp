/*
 * Holds one process-wide optional intent behind a mutex and converts it to and from JSON data in
 * the user defaults. The first current() fills the shared value through load(), which tries the
 * JSON data and then an older dictionary; setCurrent() changes only the value in memory. Saving is
 * a separate call that takes the value to store, so memory and defaults can differ until it is
 * made. decode() and toJSON() spell the same keys and have to change together.
 */
#include "ZelkAppCore/connection/LastConnectionIntent.h"

#include <mutex>

#include "ZelkAppCore/api/CoreLogger.h"
#include "ZelkAppCore/api/JSONCodable.h"
#include "ZelkAppCore/database/DBHelper.h"

namespace zelk::core {

namespace {

struct Shared {
    std::once_flag loaded;
    std::mutex mutex;  // guards current and logger
    std::optional<LastConnectionIntent> current;
    LoggerDescriber::Ptr logger;
};

Shared& shared() {
    static Shared instance;
    return instance;
}

// Falls back to the core's logger on the first use and keeps it. It takes the shared mutex, which
// is not recursive, so code that already holds that mutex must not log through here.
LoggerDescriber::Ptr logger() {
    auto& state = shared();
    std::lock_guard lock(state.mutex);
    if (!state.logger) state.logger = asLoggerDescriber(coreLogger());
    return state.logger;
}

/// Why an error failed, as its description reads.
std::string describe(const std::exception& error) {
    if (const auto* codable = dynamic_cast<const JSONCodable::DecodeError*>(&error)) {
        try {
            // An exception_ptr gives access to its exception only by rethrowing it. Without an
            // underlying error nothing is thrown, and control falls through to the plain what()
            // below.
            if (codable->underlying()) std::rethrow_exception(codable->underlying());
        } catch (const std::exception& underlying) {
            return codable->errorDescription() + ": " + underlying.what();
        }
    }
    return error.what();
}

}  // namespace

std::optional<LastConnectionIntent> LastConnectionIntent::current() {
    auto& state = shared();
    std::call_once(state.loaded, [&state] {
        // Loading happens before the mutex is taken because load() may log, and logger() locks the
        // same mutex; holding it here would deadlock. Threads that arrive meanwhile wait in
        // call_once until the value is stored. If the load throws, the flag stays unset and the
        // next call tries again.
        auto loaded = load(*platform::UserDefaults::standard());
        std::lock_guard lock(state.mutex);
        state.current = std::move(loaded);
    });
    std::lock_guard lock(state.mutex);
    return state.current;
}

void LastConnectionIntent::setCurrent(std::optional<LastConnectionIntent> value) {
    auto& state = shared();
    // Uses up the once flag with an empty body, so that a later current() does not load the
    // defaults over the value set here. If another thread is loading just now, this waits for it
    // and then replaces its result.
    std::call_once(state.loaded, [] {});
    std::lock_guard lock(state.mutex);
    state.current = std::move(value);
}

void LastConnectionIntent::saveToUserDefaults(const std::optional<LastConnectionIntent>& value) {
    saveToUserDefaults(value, *platform::UserDefaults::standard());
}

void LastConnectionIntent::saveToUserDefaults(const std::optional<LastConnectionIntent>& value,
                                              platform::UserDefaults& defaults) {
    if (!value) {
        defaults.removeObject(userDefaultsKey);
        return;
    }
    try {
        // Encoding finishes before set() is entered, so when it throws, the entry stored earlier
        // stays as it was.
        defaults.set(platform::DefaultsValue(JSONCodable::encode(*value)), userDefaultsKey);
    } catch (const std::exception& error) {
        logger()->error(std::string("Failed to encode connection intent ") + describe(error));
    }
}

std::optional<LastConnectionIntent> LastConnectionIntent::decodeIntent() {
    return decodeIntent(*platform::UserDefaults::standard());
}

std::optional<LastConnectionIntent> LastConnectionIntent::decodeIntent(const platform::UserDefaults& defaults) {
    const auto stored = defaults.object(userDefaultsKey);
    if (!stored) return std::nullopt;
    const auto* data = stored->getIf<platform::DefaultsData>();
    // A value of another type is not logged here, because load() goes on to try it as the older
    // dictionary.
    if (data == nullptr) return std::nullopt;
    try {
        return JSONCodable::decodeData<std::optional<LastConnectionIntent>>(*data, false);
    } catch (const std::exception& error) {
        logger()->error("Failed to decode last connection intent: " + describe(error));
        return std::nullopt;
    }
}

std::optional<LastConnectionIntent> LastConnectionIntent::load(const platform::UserDefaults& defaults) {
    if (auto intent = decodeIntent(defaults)) return intent;
    const auto stored = defaults.object(userDefaultsKey);
    // Data that gets this far gave no intent, and a decoding failure was already logged by
    // decodeIntent(). Returning here keeps it from being reported a second time as a wrong type.
    if (!stored || stored->is<platform::DefaultsData>()) return std::nullopt;
    const auto* dictionary = stored->getIf<platform::DefaultsDictionary>();
    if (dictionary == nullptr) {
        logger()->error(std::string("Failed to load last connection intent: the stored value under ") +
                        userDefaultsKey + " is neither data nor a dictionary");
        return std::nullopt;
    }
    // Gives null both for a missing key and for an entry that is not text, so the check below
    // covers the two cases at once.
    const auto text = [&](const char* key) -> const std::string* {
        const auto entry = dictionary->find(key);
        return entry == dictionary->end() ? nullptr : entry->second.getIf<std::string>();
    };
    const std::string* name = text(legacyNameKey);
    const std::string* domain = text(legacyDomainKey);
    if (name == nullptr || domain == nullptr) return std::nullopt;
    LastConnectionIntent intent;
    intent.name = *name;
    intent.domain = *domain;
    return intent;
}

std::optional<ConnectionTarget> LastConnectionIntent::connectionTarget(const DBHelper& from) const {
    if (!connectionTargetPrimaryKey) return std::nullopt;
    return ConnectionTargetFactory::create(*connectionTargetPrimaryKey, from);
}

void LastConnectionIntent::setLogger(LoggerDescriber::Ptr newLogger) {
    auto& state = shared();
    std::lock_guard lock(state.mutex);
    // Setting a null logger brings back the core's logger at the next failure.
    state.logger = std::move(newLogger);
}

LastConnectionIntent LastConnectionIntent::decode(const Decoder& decoder) {
    LastConnectionIntent intent;
    // Only domain and name are required. The remaining keys may be absent, which lets data written
    // without them still decode.
    intent.domain = decoder.decode<std::string>("domain");
    intent.name = decoder.decode<std::string>("name");
    intent.serverId = decoder.decodeIfPresent<std::int64_t>("serverId");
    intent.connectionTargetPrimaryKey = decoder.decodeIfPresent<std::string>("connectionTargetPrimaryKey");
    intent.countryCode = decoder.decodeIfPresent<std::string>("countryCode");
    if (const auto text = decoder.decodeIfPresent<std::string>("presetUUID")) {
        intent.presetUUID = UUID::fromString(*text);
        // Text that is present but malformed is reported as corrupt under its own key, unlike an
        // absent key, which simply leaves the field empty.
        if (!intent.presetUUID)
            decoder.nested("presetUUID").dataCorrupted("Attempted to decode UUID from invalid UUID string.");
    }
    intent.vpnProtocol = decoder.decodeIfPresent<std::string>("vpnProtocol");
    intent.isSentrelUsed = decoder.decodeIfPresent<bool>("isSentrelUsed");
    intent.trigger = decoder.decodeIfPresent<ConnectTrigger>("trigger");
    intent.serverPickerStats = decoder.decodeIfPresent<ServerPickerStats>("serverPickerStats");
    return intent;
}

nlohmann::ordered_json LastConnectionIntent::toJSON() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["domain"] = domain;
    json["name"] = name;
    if (serverId) json["serverId"] = *serverId;
    if (connectionTargetPrimaryKey) json["connectionTargetPrimaryKey"] = *connectionTargetPrimaryKey;
    if (countryCode) json["countryCode"] = *countryCode;
    if (presetUUID) json["presetUUID"] = presetUUID->uuidString();
    if (vpnProtocol) json["vpnProtocol"] = *vpnProtocol;
    // The condition tests presence, not the value: a stored false is written as false, and only an
    // unset field is left out.
    if (isSentrelUsed) json["isSentrelUsed"] = *isSentrelUsed;
    if (trigger) json["trigger"] = trigger->rawValue();
    if (serverPickerStats) json["serverPickerStats"] = serverPickerStats->toJSON();
    return json;
}

}  // namespace zelk::core
