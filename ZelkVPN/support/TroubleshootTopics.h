#pragma once

#include <QMenu>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ZelkVPN/analytics/Analytics.h"

namespace zelk::core {
class Decoder;
}

namespace zelk::app {

/// A group of help articles offered under the toolbar status view's help button,
/// read from the remote-configuration value "connection_issues".
struct TroubleshootGroup {
    /// "connectivity" is offered while connected, "timeout" in every other state.
    enum class GroupType { connectivity, timeout };
    static std::string rawValue(GroupType type);

    struct Topic {
        std::string iconName;
        std::string title;
        std::string url;

        /// Every key required; a `url` that is no absolute URL does not decode.
        static Topic decode(const core::Decoder& decoder);
    };

    GroupType type = GroupType::connectivity;
    std::vector<Topic> topics;

    /// Every key required; a `type` other than the two raw values does not decode.
    static TroubleshootGroup decode(const core::Decoder& decoder);
};

/// Picks one group from the remote configuration.
struct TroubleshootTopicsProvider {
    /// The first group of `type` in the configured list; none when the value is
    /// missing, does not decode (logged) or has no such group.
    static std::optional<TroubleshootGroup> group(TroubleshootGroup::GroupType type);
};

/// The menu of one or more topic groups: for each a greyed header, one item per
/// topic opening its article, and a separator.
class TroubleshootTopicsMenu : public QMenu {
public:
    /// What choosing a topic reaches; `applicationDependencies()` gives the real ones.
    struct Dependencies {
        std::function<std::vector<AnalyticsTrackable::Ptr>()> eventHandlers;
        std::function<bool(const std::string& url)> openURL;
    };
    static Dependencies applicationDependencies();

    /// Adds no items by itself.
    explicit TroubleshootTopicsMenu(std::vector<TroubleshootGroup> groups, QWidget* parent = nullptr);
    TroubleshootTopicsMenu(std::vector<TroubleshootGroup> groups, Dependencies dependencies, QWidget* parent = nullptr);

    const std::vector<TroubleshootGroup> groups;

    void populate(const std::vector<TroubleshootGroup>& groups);
    /// The action of a topic's item: the event with the topic's title, then its article.
    void menuItemSelectedWithItem(QAction* item);

private:
    Dependencies dependencies_;
};

}  // namespace zelk::app
