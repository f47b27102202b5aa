#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>
#include <vector>

#include "ZelkVPN/presets/PresetsProvider.h"
#include "ZelkVPN/sidebar/CommonDataProvider.h"
#include "ZelkVPN/sidebar/ConnectionSources.h"
#include "ZelkVPN/sidebar/FavoriteServers.h"
#include "ZelkVPN/sidebar/SidebarRecents.h"

namespace zelk::app {

/// All rows of one sidebar, in five sections: recents, presets, favourites,
/// countries and server categories. Reads the store on the calling thread.
class SidebarDataProvider {
public:
    /// A provider without a piece leaves its sections out.
    explicit SidebarDataProvider(
        std::shared_ptr<FavoriteServersHelper> favoritesHelper = nullptr,
        std::shared_ptr<RecentsProvider> recentsProvider = nullptr,
        std::shared_ptr<PresetsProvider> presetsProvider = nullptr,
        std::shared_ptr<SidebarConnectionInteractionResolver> connectionInteractionResolver = nullptr,
        SidebarServices services = SidebarServices::applicationServices());
    virtual ~SidebarDataProvider() = default;

    /// Sets the controller that shows the rows and makes a new common data provider for
    /// it with its servers loaded; none keeps the common data provider there is.
    void setDataPresentable(std::shared_ptr<PopoverPresentable> dataPresentable);
    std::shared_ptr<PopoverPresentable> dataPresentable() const { return dataPresentable_.lock(); }
    const std::shared_ptr<CommonDataProvider>& commonDataProvider() const { return commonDataProvider_; }
    const std::shared_ptr<FavoriteServersHelper>& favoritesHelper() const { return favoritesHelper_; }
    const std::shared_ptr<RecentsProvider>& recentsProvider() const { return recentsProvider_; }
    const std::shared_ptr<PresetsProvider>& presetsProvider() const { return presetsProvider_; }
    const std::shared_ptr<SidebarConnectionInteractionResolver>& connectionInteractionResolver() const {
        return connectionInteractionResolver_;
    }

    /// The rows, each section under its header; none before a presenter is set.
    /// `presenter` shows a preset's connection error while it exists.
    virtual std::vector<std::shared_ptr<SidebarItemProtocol>> sidebarItems(QPointer<QWidget> presenter) const;

private:
    std::shared_ptr<CommonDataProvider> commonDataProvider_;
    std::shared_ptr<FavoriteServersHelper> favoritesHelper_;
    std::shared_ptr<RecentsProvider> recentsProvider_;
    std::shared_ptr<PresetsProvider> presetsProvider_;
    std::shared_ptr<SidebarConnectionInteractionResolver> connectionInteractionResolver_;
    /// Weak: the sidebar owns this provider.
    std::weak_ptr<PopoverPresentable> dataPresentable_;
    SidebarServices services_;
};

}  // namespace zelk::app
