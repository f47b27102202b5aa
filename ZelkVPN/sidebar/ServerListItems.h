#pragma once

#include <QImage>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/database/DBHelperServerCategory.h"
#include "ZelkVPN/sidebar/RowImages.h"

namespace zelk::app {

/// A row of the server-list popover.
class ListItemPresentable {
public:
    virtual ~ListItemPresentable() = default;
    virtual const std::string& title() const = 0;
};

/// The row of a region or a country.
class RegionCountryListItem final : public ListItemPresentable {
public:
    RegionCountryListItem(std::string title, std::shared_ptr<const HighlightableImage> connectButtonImage,
                          std::function<void()> connectButtonAction)
        : title_(std::move(title)),
          connectButtonImage_(std::move(connectButtonImage)),
          connectButtonAction_(std::move(connectButtonAction)) {}
    const std::string& title() const override { return title_; }
    const std::shared_ptr<const HighlightableImage>& connectButtonImage() const { return connectButtonImage_; }
    const std::function<void()>& connectButtonAction() const { return connectButtonAction_; }

private:
    std::string title_;
    std::shared_ptr<const HighlightableImage> connectButtonImage_;
    std::function<void()> connectButtonAction_;
};

/// The row of a server: its load image and its favourite star.
class ServerListItem final : public ListItemPresentable {
public:
    ServerListItem(std::string title, std::shared_ptr<const HighlightableImage> connectButtonImage,
                   bool isFavoriteServer, std::function<void()> connectButtonAction,
                   std::function<void()> favoriteButtonAction)
        : title_(std::move(title)),
          connectButtonImage_(std::move(connectButtonImage)),
          isFavoriteServer_(isFavoriteServer),
          connectButtonAction_(std::move(connectButtonAction)),
          favoriteButtonAction_(std::move(favoriteButtonAction)) {}
    const std::string& title() const override { return title_; }
    const std::shared_ptr<const HighlightableImage>& connectButtonImage() const { return connectButtonImage_; }
    /// Whether the server was among the favourites when the row was made.
    bool isFavoriteServer() const { return isFavoriteServer_; }
    const std::function<void()>& connectButtonAction() const { return connectButtonAction_; }
    const std::function<void()>& favoriteButtonAction() const { return favoriteButtonAction_; }

private:
    std::string title_;
    std::shared_ptr<const HighlightableImage> connectButtonImage_;
    bool isFavoriteServer_;
    std::function<void()> connectButtonAction_;
    std::function<void()> favoriteButtonAction_;
};

/// What a list of the popover shows: regions, countries, or servers (of a category).
struct ServerListDataType {
    enum class Kind { region, server, country };
    Kind kind;
    std::optional<core::DBHelperServerCategory> category;

    static ServerListDataType region() { return {Kind::region, std::nullopt}; }
    static ServerListDataType country() { return {Kind::country, std::nullopt}; }
    static ServerListDataType server(std::optional<core::DBHelperServerCategory> category = std::nullopt) {
        return {Kind::server, category};
    }
    /// 0: region; 1: server (of any category); any other: country.
    static ServerListDataType fromRawValue(int rawValue);
    /// region 0, server 1, country 2.
    int rawValue() const { return kind == Kind::region ? 0 : kind == Kind::server ? 1 : 2; }
};

/// The lists of one popover.
using ServerListItems = std::vector<std::shared_ptr<ListItemPresentable>>;
class ServerListDataProviding {
public:
    virtual ~ServerListDataProviding() = default;
    /// Returns at once; reads on the global queue and answers on the main queue:
    /// the rows, or none when this provider has no such list.
    virtual void items(const ServerListDataType& type,
                       std::function<void(std::optional<ServerListItems>)> completion) const = 0;
    /// What `items` answers, read on the calling thread (never the main one).
    virtual std::optional<ServerListItems> readItems(const ServerListDataType& type) const = 0;
};

/// The side, in points, of the image in a server list's header.
inline constexpr int serverListHeaderImageSide = 20;

/// What the server-list popover is opened with.
struct ServerListDTO {
    std::string listTitle;
    QImage image;
    std::optional<core::DBHelperServerCategory> category;
    std::shared_ptr<const ServerListDataProviding> dataProvider;
    /// Run when the popover is about to disappear.
    std::function<void()> selectAction;
    std::function<void()> quickConnectAction;
};

}  // namespace zelk::app
