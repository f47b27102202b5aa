/*
 * Feeds the icon load manager page URLs from the store and writes the loaded icons back, and after
 * a failed save pauses the feed until a delayed main-queue task clears the flag and asks for the
 * next load.
 */
#include "ZelkAppCore/database/DatabaseIconManager.h"

#include "platform/dispatch/DispatchQueue.h"

namespace zelk::core {

DatabaseIconManager::Ptr DatabaseIconManager::make(IconLoadManaging::Ptr iconLoadManager, DBHelper::Ptr dbHelper) {
    Ptr manager(new DatabaseIconManager(std::move(iconLoadManager), std::move(dbHelper)));
    // Needs a finished shared_ptr to hold weakly, so this cannot move into the constructor.
    manager->iconLoadManager_->addWeakIconDataManager(manager);
    manager->iconLoadManager_->checkNextLoad();
    return manager;
}

std::optional<platform::URL> DatabaseIconManager::getNextIconLoadURL() {
    if (databaseSaveIsCoolingDown_) return std::nullopt;
    return dbHelper_->shortcutURLNeedingIcon();
}

void DatabaseIconManager::didLoadIcon(const platform::URL& originalURL, const std::optional<Data>& iconData) {
    if (dbHelper_->updateShortcutsIconData(iconData, originalURL)) return;
    // A failure inside the pause does not extend it.
    if (databaseSaveIsCoolingDown_) return;
    databaseSaveIsCoolingDown_ = true;
    // The task holds a strong reference, so the object lives at least until the pause has ended.
    platform::DispatchQueue::main()->asyncAfter(
        std::chrono::duration_cast<platform::DispatchClock::Duration>(databaseErrorCoolDown),
        [self = shared_from_this()] {
            if (!self->databaseSaveIsCoolingDown_) return;
            self->databaseSaveIsCoolingDown_ = false;
            self->iconLoadManager_->checkNextLoad();
        });
}

}  // namespace zelk::core
