/*
 * Chooses the server to connect to, either from the recommendation service or by scoring a local
 * candidate list. A pick with filters first stores a fallback action, then starts a timer and
 * sends the request; whichever of answer and timeout comes first decides the result. No network, a
 * timeout, a failed or unreadable answer and an empty answer all lead to the stored fallback,
 * which runs the local pick. The pick number and the timer's validity tell a current answer from a
 * stale one. The local pick gives each server a penalty score, where lower is better, and draws at
 * random among the best few.
 */
#include "ZelkAppCore/servers/ServerPicker.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory_resource>
#include <numeric>
#include <random>
#include <string_view>
#include <unordered_map>

#include "ZelkAppCore/account/UserSession.h"
#include "ZelkAppCore/api/CoreLogger.h"
#include "ZelkAppCore/database/AccountRecords.h"
#include "ZelkAppCore/servers/ServerFactory.h"
#include "ZelkReachability/Reachability.h"
#include "platform/json/BoundedJSON.h"

namespace zelk::core {

namespace {

std::chrono::system_clock::time_point now() { return platform::DispatchClock::current()->date(); }

// The four-iterator std::equal also compares lengths, so "us" and "usa" differ and two empty
// strings are equal. The cast matters because std::tolower is undefined for negative char values.
bool equalIgnoringCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

/// A strict total order on (score, position): NaN after every number, ties by position.
bool scoresBefore(double a, std::size_t i, double b, std::size_t j) {
    // Sorting needs a consistent order, and a plain < on NaN would break it. With a = NaN and b =
    // 3 this returns false, so b goes first; two NaNs fall through to the position test.
    const bool aNaN = std::isnan(a), bNaN = std::isnan(b);
    if (aNaN != bNaN) return bNaN;
    if (!aNaN && a != b) return a < b;
    return i < j;
}

/// base^exponent for the score's constant exponents: a square root or a few products where the
/// exponent allows, the general pow otherwise. pow was a fifth of a pick over thousands of servers.
double raised(double base, double exponent) {
    if (exponent == 0.5) return std::sqrt(base);
    if (exponent == std::trunc(exponent) && std::abs(exponent) <= 16) {
        // Repeated squaring over the bits of the exponent. For 5 (binary 101) the result takes
        // base, skips base^2, then takes base^4, giving base^5. Exponent 0 gives 1, and a negative
        // exponent inverts the product: 4 to the -2 is 1 / 16 = 0.0625.
        double result = 1, square = base;
        for (auto n = static_cast<unsigned>(std::abs(exponent)); n != 0; n >>= 1) {
            if (n & 1) result *= square;
            square *= square;
        }
        return exponent < 0 ? 1 / result : result;
    }
    return std::pow(base, exponent);
}

}  // namespace

ServerPicker::Ptr ServerPicker::make(double pickServerTimerInterval, PenaltyScores penaltyScores,
                                     DBHelper::Ptr dbHelper, API::Ptr api,
                                     std::function<void(ServerPickerStrategy)> pickerStrategyChanged) {
    // The picker must be owned by a shared_ptr, because the request, the timer and the fallback
    // action all reach it through weak_from_this.
    return std::make_shared<ServerPicker>(pickServerTimerInterval, penaltyScores, std::move(dbHelper), std::move(api),
                                          std::move(pickerStrategyChanged));
}

ServerPicker::ServerPicker(double pickServerTimerInterval_, PenaltyScores penaltyScores_, DBHelper::Ptr dbHelper,
                           API::Ptr api, std::function<void(ServerPickerStrategy)> pickerStrategyChanged)
    : penaltyScores(penaltyScores_),
      pickServerTimerInterval(pickServerTimerInterval_),
      dbHelper_(std::move(dbHelper)),
      api_(std::move(api)),
      pickerStrategyChanged_(std::move(pickerStrategyChanged)) {}

void ServerPicker::setCurrentStrategy(ServerPickerStrategy strategy) {
    // The new value is stored before the callback runs, so a callback that reads the strategy sees
    // the new one. The callback may be empty.
    currentStrategy_ = strategy;
    if (pickerStrategyChanged_) pickerStrategyChanged_(strategy);
}

// ---- a pick with recommendations

void ServerPicker::pickServer(std::vector<Server> from, const std::vector<ServerRecommendationFilter>& filters,
                              Completion completion) {
    // A new pick replaces the one before it. Cancelling is backed by the raised pick number: a
    // handler of the old pick that still runs holds the old number and does nothing.
    if (dataRequest_) dataRequest_->cancel();
    if (pickServerTimer_) pickServerTimer_->cancel();
    const auto pick = ++pick_;
    std::weak_ptr<ServerPicker> weakSelf = weak_from_this();
    // Keeps its own copy of the candidates and the completion for every path that ends without a
    // recommendation. The picker is held weakly, since it stores this action itself and a strong
    // reference would form a cycle; if it is gone, the completion still runs, with no server.
    pickServerManuallyAction_ = [weakSelf, candidates = std::move(from), completion](const ServerPickerStats& stats) {
        auto self = weakSelf.lock();
        completion(self ? self->pickServer(candidates) : std::nullopt, stats);
    };
    // Offline, neither timer nor request is started, and the completion is called before this
    // method returns.
    if (!reachability::Reachability::isConnectedToNetwork()) {
        pickServerManually({ServerPickerStrategy::noInternet, std::nullopt, std::nullopt});
        return;
    }
    // The timer has to exist before the request is sent, because receive drops every answer that
    // finds no valid timer. It fires once, on the main queue.
    pickServerTimer_ = platform::DispatchTimer::scheduled(std::chrono::duration_cast<platform::DispatchClock::Duration>(
                                                              std::chrono::duration<double>(pickServerTimerInterval)),
                                                          false, platform::DispatchQueue::main(), [weakSelf, pick] {
                                                              auto self = weakSelf.lock();
                                                              if (self && self->pick_ == pick)
                                                                  self->pickServerAfterTimerEnds();
                                                          });
    requestRecommendedServers(filters, std::move(completion));
}

void ServerPicker::requestRecommendedServers(const std::vector<ServerRecommendationFilter>& filters,
                                             Completion completion) {
    auto request = std::make_shared<ServerRecommendationsRequest>(filters);
    // Taken just before sending, so the reported duration covers the request and the decoding of
    // its answer.
    dataRequestStart_ = now();
    std::weak_ptr<ServerPicker> weakSelf = weak_from_this();
    // The answer may be null, which the decoding request of the executor refuses; it is read here.
    dataRequest_ = api_->requestData(
        std::move(request), nullptr,
        [weakSelf, pick = pick_, completion = std::move(completion)](APIResult<std::optional<platform::Bytes>> result) {
            if (auto self = weakSelf.lock()) self->receive(pick, result, completion);
        });
}

void ServerPicker::receive(std::uint64_t pick, const APIResult<std::optional<platform::Bytes>>& result,
                           const Completion& completion) {
    // An answer of a replaced pick, or one that comes after the wait ran out, is dropped.
    if (pick != pick_ || !pickServerTimer_ || !pickServerTimer_->isValid()) return;
    // From here the answer decides the pick. Were the timer left running, it would later start the
    // fallback and call the completion a second time.
    pickServerTimer_->cancel();
    if (!result.isSuccess()) return pickServerManually({ServerPickerStrategy::error, std::nullopt, std::nullopt});

    std::vector<ServerDecodable> servers;
    try {
        const auto& body = result.value();
        // A missing or empty body is treated like a JSON null: the server list stays empty and the
        // pick ends as empty, not as error. Text that does not parse or decode throws and ends as
        // error.
        const auto answer = body && !body->empty() ? platform::parseJSON(*body, platform::maxJSONResponseBytes)
                                                   : nlohmann::json(nullptr);
        if (!answer.is_null()) servers = JSONCodable::decodeData<std::vector<ServerDecodable>>(*body, false);
    } catch (const std::exception& error) {
        coreLogger()->info(std::string("Decode error: ") + error.what());
        return pickServerManually({ServerPickerStrategy::error, std::nullopt, std::nullopt});
    }

    std::optional<double> duration;
    if (dataRequestStart_) duration = std::chrono::duration<double>(now() - *dataRequestStart_).count();
    if (servers.empty()) return pickServerManually({ServerPickerStrategy::empty, 0, duration});

    std::random_device device;
    // The distribution includes both bounds, hence size - 1: five servers give indexes 0 to 4. The
    // empty case has returned above, so the subtraction cannot wrap around.
    const auto& entry = servers[std::uniform_int_distribution<std::size_t>(0, servers.size() - 1)(device)];
    // The record factory needs a location; an entry without one cannot be connected to.
    if (entry.locations.empty()) return pickServerManually({ServerPickerStrategy::error, std::nullopt, std::nullopt});
    setCurrentStrategy(ServerPickerStrategy::recommended);
    const auto item = ServerFactory::create(entry);
    auto server = Server::mapModel(item);
    const auto& realmHelper = dbHelper_->realmHelper();
    // A record that already has this id is left as it is; only an unknown server is added, before
    // the completion is called.
    if (!realmHelper->findServer(entry.id)) realmHelper->saveServers({item});
    // The count reported is the number of recommendations received, not of the caller's
    // candidates, which play no part on this path.
    completion(std::move(server),
               {ServerPickerStrategy::recommended, static_cast<std::int64_t>(servers.size()), duration});
}

void ServerPicker::pickServerAfterTimerEnds() {
    // The request is not cancelled here; an answer that still arrives is dropped by receive.
    pickServerManually({ServerPickerStrategy::timeout, std::nullopt, std::nullopt});
}

// Shared end of all fallback paths. The strategy is announced first, then the stored action scores
// the candidates and calls the completion with these stats.
void ServerPicker::pickServerManually(const ServerPickerStats& stats) {
    setCurrentStrategy(stats.usedStrategy);
    if (pickServerTimer_) pickServerTimer_->cancel();
    if (pickServerManuallyAction_) pickServerManuallyAction_(stats);
}

// ---- the local pick

std::string ServerPicker::userCountryCode() const {
    auto& cache = userCountryCode_;
    const std::lock_guard lock(cache.mutex);
    // The cached code holds as long as the commit counter still has the value noted when the code
    // was read.
    if (cache.code && cache.readAtChange == cache.changes->load()) return *cache.code;
    // Held open while the user is read, so that the read reuses this connection.
    const auto store = dbHelper_->realmHelper()->realm();
    if (!cache.userCommits && store) {
        // Watched before the first read: a commit after that read is always counted.
        cache.userCommits = store->observeCommits(User::className, [changes = cache.changes] { ++*changes; });
    }
    // The counter must be read before the user. If it is 7 here and a commit raises it to 8 during
    // the read, 7 is noted and the next call reads again; read afterwards, 8 would mark an old
    // code as current.
    const std::uint64_t changes = cache.changes->load();
    const auto user = dbHelper_->getUser();
    std::string code = user && user->countryCode ? *user->countryCode : std::string();
    // Without a commit watch nothing would ever outdate the cached code, so it is then read anew
    // on each call.
    if (cache.userCommits) {
        cache.code = code;
        cache.readAtChange = changes;
    }
    return code;
}

std::optional<Server> ServerPicker::pickServer(const std::vector<Server>& from) const {
    if (from.empty()) return std::nullopt;
    const auto& log = *coreLogger();
    const std::string count = std::to_string(from.size());
    log.verbose("Picking up best server from " + count + " servers");
    const auto start = std::chrono::steady_clock::now();

    // One entry per server id, made from its last occurrence, with what the score reads
    // copied out: the servers lie apart in memory, and one pass that reads all of a
    // server's fields waits for memory once, not once for each term. The table's nodes
    // come from one arena rather than one allocation each.
    struct Candidate {
        double latitude, longitude, date;
        std::int64_t load;
        const std::string* countryCode;
        std::int64_t id;
    };
    // Room for four pointers per server, 32,000 bytes for 1,000 servers with 8-byte pointers; the
    // arena grows if that is too little. It is declared before the table so that it outlives it.
    std::pmr::monotonic_buffer_resource arena(from.size() * 4 * sizeof(void*));
    std::pmr::unordered_map<std::int64_t, std::size_t> slotOfID(&arena);
    slotOfID.reserve(from.size());
    std::vector<Candidate> candidates;
    candidates.reserve(from.size());
    for (const auto& server : from) {
        // The country code is only pointed to, which holds because `from` is not changed during
        // the call.
        const Candidate candidate{server.location.lat,
                                  server.location.lng,
                                  std::chrono::duration<double>(server.creationDate.time_since_epoch()).count(),
                                  server.load,
                                  &server.countryCode,
                                  server.id};
        // For the ids 7, 9, 7 there are two candidates, and slot 0 ends up with the values of the
        // third entry.
        auto [slot, added] = slotOfID.try_emplace(server.id, candidates.size());
        if (added) {
            candidates.push_back(candidate);
        } else {
            candidates[slot->second] = candidate;
        }
    }
    const std::size_t n = candidates.size();

    const auto position =
        UserSession::current()->location().value_or(platform::Position{defaultLatitude, defaultLongitude});
    log.verbose("Getting distances for " + count + " servers");
    std::vector<double> distances(n);
    for (std::size_t i = 0; i < n; ++i) {
        distances[i] = position.distance(platform::Position{candidates[i].latitude, candidates[i].longitude});
    }
    log.verbose("Got distances for " + count + " servers");

    log.verbose("Getting creation date for " + count + " servers");
    const auto [oldest, newest] = std::minmax_element(
        candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) { return a.date < b.date; });
    const double tMin = oldest->date;
    // With one server, or equal dates, the range would be 0 and the division below 0 / 0. The tiny
    // substitute makes the share 0 instead; the distance range is guarded the same way.
    const double tRange = newest->date - tMin == 0 ? 0.000001 : newest->date - tMin;
    log.verbose("Got creation date for " + count + " servers");

    log.verbose("Calculating scores for " + count + " servers");
    const auto [dMin, dMax] = std::minmax_element(distances.begin(), distances.end());
    const double dRange = *dMax - *dMin == 0 ? 0.000001 : *dMax - *dMin;
    // Read once before the loop, so the lock and a possible store read are not repeated for each
    // server.
    const std::string userCountryCode = this->userCountryCode();
    const auto& p = penaltyScores;
    std::uniform_int_distribution<int> share(0, 99);
    std::mt19937_64 random{std::random_device{}()};
    std::vector<double> scores(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Distances are scaled to 0 for the nearest and 1 for the farthest: 100, 300 and 500
        // become 0, 0.5 and 1 before the exponent is applied.
        const double distanceTerm = raised((distances[i] - *dMin) / dRange, p.distanceExponent);
        // A step, not a slope: a load equal to the threshold already costs the full 100.
        const double loadPenalty = candidates[i].load < loadThreshold ? 0 : 100;
        const double countryPenalty = equalIgnoringCase(userCountryCode, *candidates[i].countryCode) ? 0.0 : 1.0;
        // Between 0 and 0.099, so it can reorder servers with nearly equal scores but never
        // outweighs the country penalty of 1 by itself.
        const double randomShare = share(random) / 1000.0;
        // The date share is 0 for the oldest server and 1 for the newest, so the base runs from
        // recencyShift to recencyShift + 1.
        const double recencyTerm = raised(p.recencyShift + (candidates[i].date - tMin) / tRange, p.recencyExp);
        scores[i] =
            p.recencyConstant + (p.recencyWeight * recencyTerm +
                                 (((p.distanceWeight * distanceTerm + loadPenalty) + countryPenalty) + randomShare));
    }
    log.verbose("Calculated scores for " + count + " servers");

    log.verbose("Getting randomized best server from " + count + " servers");
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    const std::size_t pool = std::min(poolSize, n);
    // Only the first `pool` places are put in order, which is all the draw below needs. With fewer
    // servers than poolSize, all of them take part.
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(pool), order.end(),
                      [&](std::size_t a, std::size_t b) { return scoresBefore(scores[a], a, scores[b], b); });
    const auto chosenID = candidates[order[std::uniform_int_distribution<std::size_t>(0, pool - 1)(random)]].id;
    log.verbose("Got randomized best from " + count + " servers");

    // The id was taken from `from`, so the search always finds an entry and the result can be
    // dereferenced; it is the first one with that id.
    const auto chosen =
        std::find_if(from.begin(), from.end(), [&](const Server& server) { return server.id == chosenID; });
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    log.verbose("Picked up best server from " + count + " servers. " + std::to_string(elapsed) + " s");
    return *chosen;
}

}  // namespace zelk::core
