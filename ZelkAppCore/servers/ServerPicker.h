#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/api/ZelkAPI.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkAppCore/servers/Server.h"
#include "ZelkAppCore/servers/ServerPickerStats.h"
#include "ZelkAppCore/servers/ServerRequests.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::core {

/// Chooses the server of a connection: one of the service's recommendations when
/// they come within `pickServerTimerInterval` seconds, else the local pick: a random
/// one of the ten best candidates by a score of distance from the user, creation
/// date, load and country. Picks are started on the main thread; each reports its
/// outcome once, and a pick that a newer one replaces never reports.
class ServerPicker : public std::enable_shared_from_this<ServerPicker> {
public:
    using Ptr = std::shared_ptr<ServerPicker>;
    using Completion = std::function<void(std::optional<Server>, ServerPickerStats)>;

    /// Weights of the local score (lower is better).
    struct PenaltyScores {
        double distanceWeight = 0;
        double distanceExponent = 0;
        /// Not used by the score.
        double loadWeight = 0;
        double loadExponent = 0;
        double recencyWeight = 0;
        double recencyExp = 0;
        double recencyShift = 0;
        double recencyConstant = 0;
    };

    static constexpr std::size_t poolSize = 10;
    static constexpr std::int64_t loadThreshold = 90;
    /// Where distances are measured from when the user's position is unknown.
    static constexpr double defaultLatitude = 37.647275;
    static constexpr double defaultLongitude = -84.553558;

    static Ptr make(double pickServerTimerInterval, PenaltyScores penaltyScores, DBHelper::Ptr dbHelper, API::Ptr api,
                    std::function<void(ServerPickerStrategy)> pickerStrategyChanged);
    ServerPicker(double pickServerTimerInterval, PenaltyScores penaltyScores, DBHelper::Ptr dbHelper, API::Ptr api,
                 std::function<void(ServerPickerStrategy)> pickerStrategyChanged);

    ServerPickerStrategy currentStrategy() const { return currentStrategy_; }
    /// Every assignment is passed to `pickerStrategyChanged`.
    void setCurrentStrategy(ServerPickerStrategy strategy);

    /// Ends the previous pick, then asks the service for recommendations and waits for
    /// them at most `pickServerTimerInterval` seconds. Without network the local pick
    /// completes before this returns, and nothing is sent.
    void pickServer(std::vector<Server> from, const std::vector<ServerRecommendationFilter>& filters,
                    Completion completion);
    /// The local pick; none for no candidates.
    std::optional<Server> pickServer(const std::vector<Server>& from) const;

    /// The recommendation request of the last pick (kept after it finished).
    const platform::DataRequest::Ptr& dataRequest() const { return dataRequest_; }
    /// The recommendation wait of the current pick.
    const platform::DispatchTimer::Ptr& pickServerTimer() const { return pickServerTimer_; }

    PenaltyScores penaltyScores;
    double pickServerTimerInterval;

private:
    void requestRecommendedServers(const std::vector<ServerRecommendationFilter>& filters, Completion completion);
    void receive(std::uint64_t pick, const APIResult<std::optional<platform::Bytes>>& result,
                 const Completion& completion);
    void pickServerAfterTimerEnds();
    void pickServerManually(const ServerPickerStats& stats);
    /// The stored user's country code, or the empty text.
    std::string userCountryCode() const;

    ServerPickerStrategy currentStrategy_ = ServerPickerStrategy::recommended;
    DBHelper::Ptr dbHelper_;
    API::Ptr api_;
    std::function<void(ServerPickerStrategy)> pickerStrategyChanged_;
    platform::DataRequest::Ptr dataRequest_;
    std::optional<std::chrono::system_clock::time_point> dataRequestStart_;
    platform::DispatchTimer::Ptr pickServerTimer_;
    std::function<void(const ServerPickerStats&)> pickServerManuallyAction_;
    /// Counts the picks, so that an answer or a timer of a replaced pick is recognised.
    std::uint64_t pick_ = 0;

    /// The stored user's country code as last read, kept until a commit changes the stored
    /// users. Local picks may run on any thread.
    struct UserCountryCode {
        std::mutex mutex;
        /// Counts the commits that changed the stored users, counted on the committing thread.
        std::shared_ptr<std::atomic<std::uint64_t>> changes = std::make_shared<std::atomic<std::uint64_t>>(0);
        std::optional<platform::NotificationToken> userCommits;
        std::optional<std::string> code;
        std::uint64_t readAtChange = 0;
    };
    mutable UserCountryCode userCountryCode_;
};

}  // namespace zelk::core
