/*
 * Keeps two dropdown rows in step with the item provider, which alone holds the current choice. A
 * reload builds a new data source from the provider's entries, with a callback that leads back to
 * firstDropdownChanged or secondDropdownChanged. Those two hand the entry to the provider before
 * anything is redrawn, because the rows are filled from the provider and not from the click. Only
 * a user's choice that the provider accepts reaches changeCallback; select and
 * setSelectedTechnology change the rows silently.
 */
#include "ZelkVPN/sidebar/ConnectionTargetSelectController.h"

#include <QAbstractScrollArea>
#include <QLayout>

#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

namespace {

/// Shows or hides a row. A row not placed yet is only marked: shown, it appears with
/// the view it is later placed in, instead of opening a window of its own.
void setRowShown(QWidget* row, bool shown) {
    if (row->parentWidget() || !shown) {
        row->setVisible(shown);
    } else {
        // Qt shows a child together with its parent unless the child was hidden explicitly.
        // Clearing the mark undoes an earlier setVisible(false), which would otherwise keep the
        // row hidden after it is placed.
        row->setAttribute(Qt::WA_WState_ExplicitShowHide, false);
    }
}

/// Activates the layouts of the view and of every view inside it, outermost first.
void layoutSubtreeNow(QWidget* view) {
    // The outer layout goes first because it hands the children the sizes that their own layouts
    // then divide.
    if (auto* layout = view->layout()) layout->activate();
    for (auto* child : view->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) layoutSubtreeNow(child);
}

}  // namespace

ConnectionTargetSelectController::ConnectionTargetSelectController(
    ConnectionTargetDropdownItemProvider::Ptr itemProvider_)
    : firstDropdown(fromNib<Dropdown>("DropdownLeftTitle")),
      secondDropdown(fromNib<Dropdown>("DropdownLeftTitle")),
      itemProvider(std::move(itemProvider_)) {
    firstDropdown->setObjectName("firstDropdown");
    secondDropdown->setObjectName("secondDropdown");
    ConnectionTargetSelectController::setupConstraints();
    ConnectionTargetSelectController::reloadDropdowns();
}

ConnectionTargetSelectController::~ConnectionTargetSelectController() {
    // Rows placed in a layout belong to their view by then.
    for (const auto& row : {firstDropdown, secondDropdown}) {
        // The pointer is null when a view has already destroyed the row, and a row with a parent
        // is left to that parent, so neither is deleted twice.
        if (row && !row->parent()) delete row.data();
    }
}

void ConnectionTargetSelectController::setSelectedTechnology(const std::optional<xpc::VPNProtocol>& technology) {
    selectedTechnology_ = technology;
    // The technology must be set before the reload, since the entries are read for it. The choice
    // then returns to recommended, so a server picked for the former technology is not carried
    // over. With none given, selectedTechnology_ stays empty while the provider still gets a
    // concrete value.
    itemProvider->technology =
        technology.value_or(xpc::VPNProtocol::ovpn(xpc::VPNProtocol::CommunicationProtocol::udp));
    itemProvider->setConnectionTarget(core::ConnectionTarget::quick());
    reloadDropdowns();
}

void ConnectionTargetSelectController::reloadDropdowns() {
    reloadFirstDropdown();
    reloadSecondDropdown();
}

void ConnectionTargetSelectController::select(const core::ConnectionTarget& target, bool animated) {
    itemProvider->setConnectionTarget(target);
    reloadDropdowns();
    if (animated) layoutEnclosingScrollView();
}

void ConnectionTargetSelectController::setupConstraints() {
    const int height = static_cast<int>(cellHeight);
    firstDropdown->setFixedHeight(height);
    secondDropdown->setFixedHeight(height);
}

void ConnectionTargetSelectController::reloadFirstDropdown() {
    firstDropdown->prepareForReuse();
    setRowShown(firstDropdown, true);
    // A placed row belongs to its view and can outlive this controller, so the callback checks a
    // guarded pointer instead of using this directly.
    QPointer<ConnectionTargetSelectController> self(this);
    DropdownCellDTO row;
    row.height = cellHeight;
    row.type = DropdownType::leftTitle(strings::autoConnectConnectTo());
    row.dataSource = std::make_shared<ConnectionTargetDropdownDataSource>(
        itemProvider->firstDropdownItems(), DropdownCallback::item([self](const DropdownPresentable& item) {
            if (self) self->firstDropdownChanged(item);
        }));
    row.selectedItem = itemProvider->selectedFirstDropdownTitle();
    firstDropdown->configure(row);
    layoutSubtreeNow(firstDropdown);
}

void ConnectionTargetSelectController::reloadSecondDropdown() {
    const auto selected = itemProvider->selectedSecondDropdownTitle();
    // No title means recommended, which has no second level. The hidden row keeps its old contents
    // and is refilled before it is shown again.
    if (!selected) {
        setRowShown(secondDropdown, false);
        return;
    }
    secondDropdown->prepareForReuse();
    setRowShown(secondDropdown, true);
    QPointer<ConnectionTargetSelectController> self(this);
    DropdownCellDTO row;
    row.height = cellHeight;
    // The blank label keeps the menus of both rows in one column.
    row.type = DropdownType::leftTitle("");
    row.dataSource = std::make_shared<ConnectionTargetDropdownDataSource>(
        itemProvider->secondDropdownItems(), DropdownCallback::item([self](const DropdownPresentable& item) {
            if (self) self->secondDropdownChanged(item);
        }));
    row.selectedItem = selected;
    secondDropdown->configure(row);
    layoutSubtreeNow(secondDropdown);
}

void ConnectionTargetSelectController::firstDropdownChanged(const DropdownPresentable& item) {
    // A refused entry leaves the provider unchanged, so both rows are filled again from it to drop
    // whatever the click displayed. The caller is not told.
    if (!itemProvider->setFirstDropdown(item)) {
        reloadDropdowns();
        return;
    }
    // The second row may appear or vanish here, so the scroll area is laid out before the callback
    // runs and finds the final geometry.
    reloadSecondDropdown();
    layoutEnclosingScrollView();
    // The callback is copied first, so it stays alive while running even if it replaces
    // changeCallback.
    if (const auto changed = changeCallback) changed();
}

void ConnectionTargetSelectController::secondDropdownChanged(const DropdownPresentable& item) {
    if (!itemProvider->setSecondDropdown(item)) {
        reloadDropdowns();
        return;
    }
    // A second-level choice changes neither the entries nor which rows are visible, so there is no
    // reload or layout.
    if (const auto changed = changeCallback) changed();
}

void ConnectionTargetSelectController::layoutEnclosingScrollView() {
    // Climbs to the nearest scroll area and lays out from there down, since a row that appears
    // also changes the views around it. Rows that are not placed have no parent, and the loop does
    // nothing.
    for (QWidget* view = firstDropdown->parentWidget(); view; view = view->parentWidget()) {
        if (auto* scrollView = qobject_cast<QAbstractScrollArea*>(view)) {
            layoutSubtreeNow(scrollView);
            return;
        }
    }
}

}  // namespace zelk::app
