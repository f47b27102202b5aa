#pragma once

#include <chrono>
#include <memory>

#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkAppCore/database/IconLoadManaging.h"

namespace zelk::core {

/// Serves the icon load manager the web links of stored shortcuts that lack an icon,
/// and stores each loaded icon on them. After a failed save it hands out nothing for
/// `databaseErrorCoolDown`, then asks the manager to resume. Used on the main queue only.
class DatabaseIconManager final : public IconDataManaging, public std::enable_shared_from_this<DatabaseIconManager> {
public:
    using Ptr = std::shared_ptr<DatabaseIconManager>;

    /// Registers the new client with the manager (held weakly there), then checks for the next load.
    static Ptr make(IconLoadManaging::Ptr iconLoadManager, DBHelper::Ptr dbHelper);

    std::optional<platform::URL> getNextIconLoadURL() override;
    void didLoadIcon(const platform::URL& originalURL, const std::optional<Data>& iconData) override;

    bool databaseSaveIsCoolingDown() const { return databaseSaveIsCoolingDown_; }

    const std::chrono::duration<double> databaseErrorCoolDown{60.0};

private:
    DatabaseIconManager(IconLoadManaging::Ptr iconLoadManager, DBHelper::Ptr dbHelper)
        : iconLoadManager_(std::move(iconLoadManager)), dbHelper_(std::move(dbHelper)) {}

    IconLoadManaging::Ptr iconLoadManager_;
    DBHelper::Ptr dbHelper_;
    bool databaseSaveIsCoolingDown_ = false;
};

}  // namespace zelk::core
