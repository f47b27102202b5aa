/*
 * Maps an auto-connect target to an action and label pair by its case alone.
 */
#include "ZelkVPN/analytics/AutoConnectEventTracker.h"

namespace zelk::app {

AutoConnectEventTracker::Parameters AutoConnectEventTracker::eventParameters(const core::ConnectionTarget& for_) {
    using Case = core::ConnectionTarget::Case;
    // A target without a category payload yields an empty name, so the payload is not dereferenced
    // when absent.
    const auto category = [&for_] { return for_.categoryPayload() ? for_.categoryPayload()->name : std::string(); };
    switch (for_.targetCase()) {
        case Case::server: return {"country", "server"};
        case Case::city: return {"country", "region"};
        case Case::country: return {"country", "fastest"};
        case Case::category: return {category(), "fastest"};
        case Case::categoryServer: return {category(), "server"};
        case Case::categoryCity: return {category(), "city"};
        case Case::categoryCountry: return {category(), "country"};
        // Leaves the switch for the return below, the one result without a label.
        case Case::quick: break;
    }
    return {"recommended", std::nullopt};
}

}  // namespace zelk::app
