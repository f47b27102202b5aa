#pragma once

#include "ZelkAppCore/connection/ConnectionTarget.h"
#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkVPN/base/ComponentContainmentType.h"

namespace zelk::app {

/// The analytics source of a connection started from a row of one place.
class SidebarConnectionInteractionResolver {
public:
    explicit SidebarConnectionInteractionResolver(ComponentContainmentType containmentType)
        : containmentType_(containmentType) {}

    ComponentContainmentType containmentType() const { return containmentType_; }
    /// The source of a row's connection to `target` here: a category with a server,
    /// city or country reports the server's, city's or country's source.
    ConnectSource connectSource(const core::ConnectionTarget& target) const;

private:
    ComponentContainmentType containmentType_;
};

}  // namespace zelk::app
