#pragma once

#include <functional>
#include <optional>
#include <string>

#include "ZelkAppCore/api/QuorvexURLSessionPerformer.h"
#include "ZelkVPN/analytics/TrackingEvent.h"
#include "platform/http/ParameterEncoding.h"

class QWidget;

namespace zelk::app {

/// Turns analytics events into hits of the analytics endpoint and posts them while the
/// user consents ("helpUsImprove"); the consent switch's own hit ("collectData") always
/// passes. Main thread; never reports a failure to its caller.
class QuorvexHelper final : public AnalyticsTrackable {
public:
    using CountryCode = std::function<std::optional<std::string>()>;

    /// Where a hit's facts come from. An unset source, or one that answers nothing, leaves
    /// its parameter out.
    struct Sources {
        /// The signed-in user's country code.
        CountryCode userCountryCode;
        /// The located ISP details' country code.
        CountryCode ispCountryCode;
        /// The country code the Wi-Fi interface reports.
        CountryCode wifiCountryCode;
        /// The application's main window.
        std::function<QWidget*()> mainWindow;
    };

    QuorvexHelper(std::string cid_, core::QuorvexURLSessionPerformer::Ptr urlSessionPerformer_, Sources sources = {});

    const std::string cid;
    const core::QuorvexURLSessionPerformer::Ptr urlSessionPerformer;

    void track(const TrackingEvent& event) override;
    void trackScreen(Constants::Analytics::Screen screen) override;
    void sendEvent(const std::string& category, const std::string& action, const std::optional<std::string>& label,
                   std::optional<std::int64_t> value, const Dimensions& dimensions) override;

    /// "platform", "cid", "ua", "geoid", "sr", "dh", "z" and "vp", built anew.
    platform::Parameters defaultParameters() const;
    /// Hands the hit to the performer when the user consents or its action is "collectData".
    void send(const platform::Parameters& parameters) const;

private:
    Sources sources_;
};

}  // namespace zelk::app
