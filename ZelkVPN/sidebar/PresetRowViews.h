#pragma once

#include <QHBoxLayout>
#include <QLabel>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "ZelkAppCore/connection/UUID.h"
#include "ZelkVPN/sidebar/SidebarItems.h"
#include "ZelkVPN/sidebar/SidebarRowViews.h"
#include "ZelkVPN/uikit/TableView.h"

namespace zelk::app {

/// One shortcut icon of a connected preset's row; a click opens the shortcut.
class SidebarPresetShortcutView : public QWidget {
public:
    static constexpr const char* nibName = "SidebarPresetShortcutView";
    SidebarPresetShortcutView();

    QLabel* iconView;
    ImageButton* button;
    std::function<void()> buttonAction;
};

/// A preset's row: its connect button, the bubble while connected through it, the
/// spinner while connecting through it, and, while connected, the strip of its
/// first six shortcuts.
class SidebarPresetItemView : public TableCellView, public SidebarItemViewSelectable {
public:
    static constexpr const char* nibName = "SidebarPresetItemView";
    static constexpr int maximumShortcuts = 6;
    static constexpr int shortcutSide = 26;
    SidebarPresetItemView();

    RowItemArea* itemView;
    SidebarButtonCell* connectButton;
    StatusBubble* connectionStatusBubble;
    QWidget* shortcutsStrip;
    QHBoxLayout* shortcutsStackView;
    ProgressIndicator* progressIndicator;
    /// Run with the connect button's frame in window coordinates.
    std::function<void(const QRect&)> actionButtonInteraction;

    void configure(const SidebarPresetItem& item);
    /// Shows the strip when connected through this preset and it has a shortcut.
    void setConnected(bool connected);
    void setConnecting(bool connecting);
    void setHighlighted(bool highlighted) override;
    void prepareForReuse() override;
    /// The shortcut views in the strip, in order.
    std::vector<SidebarPresetShortcutView*> shortcutViews() const;

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void rebuildShortcuts(const std::vector<SidebarPresetItem::Shortcut>& shortcuts);
};

/// The base of the preset editor's shortcut cells: a remove button.
class PresetShortcutBaseCell : public TableCellView {
public:
    PresetShortcutBaseCell();
    ImageButton* removeButton;
    std::function<void()> removeCallback;
    void didClickRemove();
};

/// The table of the preset editor's shortcuts, made in code only: rows of 40, one
/// column "col" of the given width, no selection, never the focus.
class EditShortuctsTableView : public PlainTableView {
public:
    static constexpr int rowHeight = 40;
    static constexpr const char* columnIdentifier = "col";

    EditShortuctsTableView(const std::shared_ptr<TableViewDataSource>& dataSource, int columnWidth);
    int columnWidth() const { return columnWidth_; }

private:
    int columnWidth_;
};

}  // namespace zelk::app
