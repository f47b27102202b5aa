#pragma once

#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <memory>

#include "ZelkVPN/sidebar/SidebarDataProvider.h"

namespace zelk::app {

/// The server list beside the map and in the tray's popover. Until its lists are
/// built it holds the search field, an empty list and, when asked, the bottom bar
/// with the gear button.
class SidebarController : public QWidget, public RecentsUpdatesObserving {
public:
    SidebarController(std::shared_ptr<SidebarDataProvider> dataProvider, bool isBottomViewHidden,
                      QWidget* parent = nullptr);

    const std::shared_ptr<SidebarDataProvider>& dataProvider() const { return dataProvider_; }
    QLineEdit* searchField() const { return searchField_; }
    /// The search handler, made on first use (nothing to make until the lists exist).
    void ensureSearchHandler() { searchHandlerMade_ = true; }
    bool hasSearchHandler() const { return searchHandlerMade_; }
    QPushButton* preferencesButton() const { return preferencesButton_; }
    /// Run with the gear button when it is pressed.
    std::function<void(QPushButton* button)> preferencesButtonAction;
    /// The space above the search field.
    void setTopViewConstraint(int constant);
    int topViewConstraint() const;

    /// Replaces the preset rows after a preset change.
    void reloadPresets() { ++presetReloadCount_; }
    int presetReloadCount() const { return presetReloadCount_; }
    void recentsDidUpdate() override { ++recentsUpdateCount_; }
    int recentsUpdateCount() const { return recentsUpdateCount_; }

private:
    std::shared_ptr<SidebarDataProvider> dataProvider_;
    QVBoxLayout* layout_ = nullptr;
    QLineEdit* searchField_ = nullptr;
    QPushButton* preferencesButton_ = nullptr;
    bool searchHandlerMade_ = false;
    int presetReloadCount_ = 0;
    int recentsUpdateCount_ = 0;
};

/// Makes the field its window's focus and puts the cursor behind the last character.
void focusWithCursorAtEnd(QLineEdit* field);

}  // namespace zelk::app
