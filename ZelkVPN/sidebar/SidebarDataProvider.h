#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>
#include <vector>

#include "ZelkVPN/base/PresetsProvider.h"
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
    /// it (its servers are read with the rows); none keeps the common data provider there is.
    void setDataPresentable(std::shared_ptr<PopoverPresentable> dataPresentable);
    std::shared_ptr<PopoverPresentable> dataPresentable() const { return dataPresentable_.lock(); }
    const std::shared_ptr<CommonDataProvider>& commonDataProvider() const { return commonDataProvider_; }
    const std::shared_ptr<FavoriteServersHelper>& favoritesHelper() const { return favoritesHelper_; }
    const std::shared_ptr<RecentsProvider>& recentsProvider() const { return recentsProvider_; }
    const std::shared_ptr<PresetsProvider>& presetsProvider() const { return presetsProvider_; }
    const std::shared_ptr<SidebarConnectionInteractionResolver>& connectionInteractionResolver() const {
        return connectionInteractionResolver_;
    }
    const SidebarServices& services() const { return services_; }

    using Rows = std::vector<std::shared_ptr<SidebarItemProtocol>>;
    /// The rows, each section under its header; none before a presenter is set.
    /// `presenter` shows a preset's connection error while it exists.
    virtual Rows sidebarItems(QPointer<QWidget> presenter) const;
    /// The five newest recent connections of the selected protocol under their header.
    Rows recentSection() const;
    /// The stored presets with their shortcuts under their header.
    Rows presetSection(QPointer<QWidget> presenter) const;

private:
    /// The store the rows are read from; none: every section is empty.
    core::DBHelper::Ptr store() const;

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
