#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/connection/ConnectionTarget.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkAppCore/servers/Server.h"
#include "ZelkAppCore/servers/ServerRequests.h"
#include "ZelkXPCDataStructures/VPNProtocol.h"

namespace zelk::core {

/// The servers that qualify for a connection target: the one server the target
/// names, or candidates for the picker with the filters of its recommendation
/// request, or nothing (a quick target while no standard category is stored).
struct ServerCandidates {
    enum class Kind { direct, candidates, nothing };

    Kind kind = Kind::nothing;
    /// The server of `direct`.
    std::optional<Server> server;
    /// The candidates of `candidates`; may be empty.
    std::vector<Server> servers;
    /// The recommendation filters of `candidates`, in the order appended.
    std::vector<ServerRecommendationFilter> filters;

    /// The category name a country connection uses, given the country's code.
    using DefaultCategoryName = std::function<std::string(const std::string& countryCode)>;

    /// Reads the database on the calling thread, which must not be the main thread
    /// (std::logic_error there). `defaultCategoryName` answers for country targets.
    static ServerCandidates search(const ConnectionTarget& target, const xpc::VPNProtocol& vpnProtocol,
                                   const DBHelper& dbHelper, const DefaultCategoryName& defaultCategoryName);

    /// "standard" when the country offers a category whose name contains it; else the
    /// known name found in one of its categories (which one when several: undefined);
    /// else "standard".
    static std::string defaultCategoryName(const DBHelper& dbHelper, const std::string& forCountryCode);
};

}  // namespace zelk::core
