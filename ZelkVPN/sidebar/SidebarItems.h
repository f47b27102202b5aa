#pragma once

#include <QImage>
#include <QRect>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/connection/ConnectionIntent.h"
#include "ZelkAppCore/connection/ConnectionTarget.h"
#include "ZelkAppCore/connection/UUID.h"
#include "ZelkVPN/sidebar/RowImages.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

class QWidget;

namespace zelk::app {

/// A row of a sidebar list: what it shows and where it connects. Rows are built
/// whole by their providers (on any thread) and never change.
class SidebarItemProtocol {
public:
    virtual ~SidebarItemProtocol() = default;
    virtual std::string title() const = 0;
    virtual std::optional<core::ConnectionTarget> target() const = 0;
};

/// A row with an icon of its own (a country's flag). A null image is none.
class SidebarItemImageable {
public:
    virtual ~SidebarItemImageable() = default;
    virtual QImage image() const = 0;
    virtual void setImage(QImage image) = 0;
};

/// A row with an icon in a normal and a highlighted look.
class SidebarItemImageHighlightable {
public:
    virtual ~SidebarItemImageHighlightable() = default;
    virtual std::shared_ptr<const HighlightableImage> highlightableImage() const = 0;
};

/// A row with a connect button.
class SidebarItemConnectable {
public:
    virtual ~SidebarItemConnectable() = default;
    virtual const std::function<void()>& connectButtonAction() const = 0;
};

/// A row view the table and the popovers highlight.
class SidebarItemViewSelectable {
public:
    virtual ~SidebarItemViewSelectable() = default;
    virtual void setHighlighted(bool highlighted) = 0;
};

/// The button at a row's right end: its image and its action, which gets the row
/// view twice (as the row to highlight and as the view a popover is shown from).
struct RightSideButtonConfiguration {
    QImage image;
    std::function<void(SidebarItemViewSelectable* row, QWidget* from)> action;
};

/// A row with a button at its right end (none: the row hides the button).
class SidebarItemInteractable {
public:
    virtual ~SidebarItemInteractable() = default;
    virtual const std::optional<RightSideButtonConfiguration>& rightSideButtonConfiguration() const = 0;
    virtual void setRightSideButtonConfiguration(std::optional<RightSideButtonConfiguration> configuration) = 0;
};

/// The fields of a connectable row, in order.
struct SidebarRowFields {
    std::string title;
    std::optional<core::ConnectionTarget> target;
    std::function<void()> connectButtonAction;
    /// Shown when present, else the normal image of `highlightableImage`; drawn when the row shows.
    LazyImage image;
    std::shared_ptr<const HighlightableImage> highlightableImage;
    std::optional<RightSideButtonConfiguration> rightSideButtonConfiguration;
};

/// What the two kinds of connectable rows share; each kind is a type of its own,
/// because the sidebar finds its sections by the type of their rows.
class SidebarConnectableRow : public SidebarItemProtocol,
                              public SidebarItemImageable,
                              public SidebarItemImageHighlightable,
                              public SidebarItemConnectable,
                              public SidebarItemInteractable {
public:
    std::string title() const override { return fields_.title; }
    std::optional<core::ConnectionTarget> target() const override { return fields_.target; }
    QImage image() const override { return fields_.image.image(); }
    void setImage(QImage image) override { fields_.image = LazyImage(std::move(image)); }
    std::shared_ptr<const HighlightableImage> highlightableImage() const override { return fields_.highlightableImage; }
    const std::function<void()>& connectButtonAction() const override { return fields_.connectButtonAction; }
    const std::optional<RightSideButtonConfiguration>& rightSideButtonConfiguration() const override {
        return fields_.rightSideButtonConfiguration;
    }
    void setRightSideButtonConfiguration(std::optional<RightSideButtonConfiguration> configuration) override {
        fields_.rightSideButtonConfiguration = std::move(configuration);
    }

protected:
    explicit SidebarConnectableRow(SidebarRowFields fields);

private:
    SidebarRowFields fields_;
};

/// The row of a country, a server category or a search result.
class SidebarItem final : public SidebarConnectableRow {
public:
    explicit SidebarItem(SidebarRowFields fields) : SidebarConnectableRow(std::move(fields)) {}
};

/// The row of a favourite server; never a `SidebarItem`.
class SideBarFavoriteItem final : public SidebarConnectableRow {
public:
    explicit SideBarFavoriteItem(SidebarRowFields fields) : SidebarConnectableRow(std::move(fields)) {}
};

/// A section header row: a title, never an image or a target.
class SidebarHeaderItem final : public SidebarItemProtocol {
public:
    explicit SidebarHeaderItem(std::string title) : title_(std::move(title)) {}
    std::string title() const override { return title_; }
    std::optional<core::ConnectionTarget> target() const override { return std::nullopt; }
    QImage image() const { return {}; }

    /// The rows with a header of `title` in front; an empty list stays empty.
    static std::vector<std::shared_ptr<SidebarItemProtocol>> prepend(
        const std::string& title, std::vector<std::shared_ptr<SidebarItemProtocol>> to);

private:
    std::string title_;
};

class RecentsProvider;

/// A recent connection's row.
class SidebarRecentItem final : public SidebarItemProtocol, public SidebarItemImageHighlightable {
public:
    /// Run with the connect button's frame in window coordinates.
    using MainButtonAction = std::function<void(const QRect& buttonFrame)>;

    /// The row of `target`, titled by `RecentsProvider::title`, with the recent icon and the given actions.
    explicit SidebarRecentItem(core::ConnectionTarget target, MainButtonAction mainButtonAction = {},
                               std::function<void()> removalButtonAction = {});

    std::string title() const override { return title_; }
    std::optional<core::ConnectionTarget> target() const override { return target_; }
    std::shared_ptr<const HighlightableImage> highlightableImage() const override { return highlightableImage_; }
    const MainButtonAction& mainButtonAction() const { return mainButtonAction_; }
    const std::function<void()>& removalButtonAction() const { return removalButtonAction_; }
    /// The primary key of the target.
    const std::string& historyItemPrimaryKey() const { return historyItemPrimaryKey_; }

    /// One row per intent, in order: the connect action holds the provider weakly,
    /// the removal strongly.
    static std::vector<std::shared_ptr<SidebarItemProtocol>> items(
        const std::vector<core::ConnectionIntent>& from, const std::shared_ptr<RecentsProvider>& recentsProvider);

private:
    MainButtonAction mainButtonAction_;
    std::function<void()> removalButtonAction_;
    std::string historyItemPrimaryKey_;
    std::string title_;
    core::ConnectionTarget target_;
    std::shared_ptr<const HighlightableImage> highlightableImage_;
};

/// A preset's row.
class SidebarPresetItem final : public SidebarItemProtocol, public SidebarItemImageHighlightable {
public:
    /// One shortcut button of an expanded preset row.
    struct Shortcut {
        QImage icon;
        /// The web link or the application the shortcut opens.
        std::string url;
        /// `url` names a local file (an application).
        bool isFileURL = false;
        std::function<void()> buttonAction;

        /// The icon of a web link without one of its own: a light circle of `side` points
        /// with the upper-cased first letter of the link's host (after "www."), else of its
        /// last path component, in bold at `fontSize`; the bare circle without a link or letter.
        static QImage drawLetterIcon(const std::optional<std::string>& url, int side = 16, int fontSize = 10);
    };

    SidebarPresetItem(std::function<void(const QRect& buttonFrame)> mainButtonAction, core::UUID presetItemPrimaryKey,
                      std::string title, std::vector<Shortcut> shortcuts);

    std::string title() const override { return title_; }
    /// Preset rows never have a target.
    std::optional<core::ConnectionTarget> target() const override { return std::nullopt; }
    std::shared_ptr<const HighlightableImage> highlightableImage() const override { return highlightableImage_; }
    const std::function<void(const QRect&)>& mainButtonAction() const { return mainButtonAction_; }
    const core::UUID& presetItemPrimaryKey() const { return presetItemPrimaryKey_; }
    const std::vector<Shortcut>& shortcuts() const { return shortcuts_; }

private:
    std::function<void(const QRect&)> mainButtonAction_;
    core::UUID presetItemPrimaryKey_;
    std::string title_;
    std::shared_ptr<const HighlightableImage> highlightableImage_;
    std::vector<Shortcut> shortcuts_;
};

}  // namespace zelk::app
