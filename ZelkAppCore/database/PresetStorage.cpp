/*
 * Keeps presets and their shortcuts in the object store and looks after the shortcuts' website
 * icons. Every operation gets its own store from realmHelper_; the reads answer with an empty
 * result when none opens. Changes run inside writeIn, which hands back an error text that is
 * logged and, in the functions returning bool, becomes false. Preset records turn into model
 * values through getPreset, and that step can write as well: it deletes stored shortcuts that can
 * no longer be created.
 */
#include <algorithm>
#include <unordered_set>

#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkAppCore/database/DatabaseDefaultLogger.h"
#include "ZelkAppCore/database/StoreWrite.h"

namespace zelk::core {

using platform::ObjectStore;

namespace {

std::optional<PresetItem> storedPreset(const ObjectStore& store, const UUID& uuid) {
    // The key is looked up in lower case, so a record is found only if its key was stored in lower
    // case too.
    auto object = store.object(PresetItem::className, platform::Value(uuid.lowercasedString()));
    if (!object) return std::nullopt;
    return PresetItem(std::move(*object));
}

}  // namespace

void DBHelper::observePresetsChanges(std::function<void()> changed) {
    // Only the latest registration stays.
    if (realmHelper_->presetsObservationToken) realmHelper_->presetsObservationToken->invalidate();
    // Cleared before the store is opened, so that a failed opening or a throwing observe leaves no
    // token rather than an invalidated one.
    realmHelper_->presetsObservationToken.reset();
    auto store = realmHelper_->realm();
    if (!store) return;
    try {
        realmHelper_->presetsObservationToken =
            store->observe(PresetItem::className, [changed = std::move(changed)](platform::ObservationChange change) {
                // The first report only gives the state at registration.
                if (change != platform::ObservationChange::initial) changed();
            });
    } catch (const std::exception& error) {
        databaseDefaultLogger()->error(std::string("Error observing presets: ") + error.what());
    }
}

bool DBHelper::write(const Preset& preset, bool update) {
    const PresetItem record = PresetItem::create(preset);
    auto store = realmHelper_->realm();
    const auto error = writeIn(store, [&] {
        if (update) {
            // An update first removes the stored shortcuts that the new record no longer lists.
            // With A, B and C stored and A and C in the record, only B is removed. A preset not
            // stored yet skips this step and is simply added.
            if (const auto stored = storedPreset(*store, preset.uuid())) {
                std::unordered_set<std::string> kept;
                for (const auto& shortcut : record.shortcuts()) kept.insert(shortcut.uuid());
                std::vector<platform::Object> dropped;
                for (const auto& shortcut : stored->shortcuts()) {
                    if (!kept.count(shortcut.uuid())) dropped.push_back(shortcut.object());
                }
                store->remove(dropped);
            }
        }
        store->add(record.object(), update ? ObjectStore::UpdatePolicy::modified : ObjectStore::UpdatePolicy::error);
    });
    if (error) databaseDefaultLogger()->error("Write preset error: " + *error);
    return !error;
}

bool DBHelper::remove(const UUID& presetUUID) {
    auto store = realmHelper_->realm();
    // An unknown preset and a store that does not open both give false without a log line here;
    // only a failed deletion is logged as such.
    const auto stored = store ? storedPreset(*store, presetUUID) : std::nullopt;
    if (!stored) return false;
    const auto error = writeIn(store, [&] {
        std::vector<platform::Object> shortcuts;
        // The shortcuts are reached through the preset, so their objects are collected and removed
        // before the preset itself goes.
        for (const auto& shortcut : stored->shortcuts()) shortcuts.push_back(shortcut.object());
        store->remove(shortcuts);
        store->remove(stored->object());
    });
    if (error) databaseDefaultLogger()->error("Delete preset error: " + *error);
    return !error;
}

std::vector<Preset> DBHelper::presets(bool includeShortcuts) {
    auto store = realmHelper_->realm();
    if (!store) return {};
    std::vector<Preset> result;
    for (auto& object : store->objects(PresetItem::className).sorted("createdOn", false).objects()) {
        result.push_back(getPreset(PresetItem(std::move(object)), includeShortcuts));
    }
    return result;
}

std::optional<Preset> DBHelper::preset(const UUID& by) {
    auto store = realmHelper_->realm();
    const auto stored = store ? storedPreset(*store, by) : std::nullopt;
    if (!stored) return std::nullopt;
    return getPreset(*stored, true);
}

Preset DBHelper::getPreset(const PresetItem& from, bool includeShortcuts) {
    Preset preset = Preset::mapModel(from);
    // Leaving here also skips the clean-up below, so listing presets without shortcuts deletes
    // nothing.
    if (!includeShortcuts) return preset;
    std::vector<Shortcut> available;
    std::vector<platform::Object> unavailable;
    for (const auto& item : from.shortcuts()) {
        // Of five stored shortcuts with two that the factory cannot create, the preset gets three,
        // in stored order, and the other two are deleted below. A failed deletion is only logged,
        // and the preset is still returned without them.
        if (auto shortcut = ShortcutFactory::createShortcut(item)) {
            available.push_back(std::move(*shortcut));
        } else {
            unavailable.push_back(item.object());
        }
    }
    if (!unavailable.empty()) {
        auto store = realmHelper_->realm();
        if (const auto error = writeIn(store, [&] { store->remove(unavailable); })) {
            databaseDefaultLogger()->error("Delete unavailable shortcuts error: " + *error);
        }
    }
    preset.shortcuts = std::move(available);
    return preset;
}

std::optional<platform::URL> DBHelper::shortcutURLNeedingIcon() const {
    auto store = realmHelper_->realm();
    if (!store) return std::nullopt;
    const auto candidates = store->objects(ShortcutItem::className)
                                .filter("icon == nil AND (url BEGINSWITH 'https://' OR url BEGINSWITH 'http://')");
    // The filter checks only how the text begins, so a candidate may still not parse as a URL; the
    // loop then moves on to the next one.
    for (const auto& object : candidates.objects()) {
        if (auto url = platform::URL::make(ShortcutItem(object).url())) return url;
    }
    return std::nullopt;
}

bool DBHelper::updateShortcutsIconData(const std::optional<Data>& iconData, const platform::URL& for_) {
    // Having no data counts as success and writes nothing, so this path never clears an icon
    // already stored.
    if (!iconData) return true;
    auto store = realmHelper_->realm();
    const auto error = writeIn(store, [&] {
        // The icon goes to every shortcut whose stored text equals the URL's absolute string, all
        // in one transaction.
        for (auto& object :
             store->objects(ShortcutItem::className).filter("url == %@", {for_.absoluteString()}).objects()) {
            ShortcutItem(std::move(object)).setIcon(iconData);
        }
    });
    if (error) databaseDefaultLogger()->error("Error saving website icon in Realm: " + *error);
    return !error;
}

}  // namespace zelk::core
