#pragma once

#include <gtest/gtest.h>

#include <QStandardItemModel>

#include <string>
#include <vector>

#include "ZelkVPN/uikit/Cells.h"

// Reading and using a dropdown row as a user does. Header only.
namespace zelk::app::testing {

/// Lists a dropdown's menu: "-" for a separator, "[title]" for a disabled entry.
inline std::vector<std::string> menuOf(const Dropdown& dropdown) {
    std::vector<std::string> menu;
    const auto* model = qobject_cast<QStandardItemModel*>(dropdown.dropdownButton->model());
    for (int i = 0; i < dropdown.dropdownButton->count(); ++i) {
        const auto text = dropdown.dropdownButton->itemText(i).toStdString();
        if (dropdown.dropdownButton->itemData(i, Qt::AccessibleDescriptionRole).toString() == "separator") {
            menu.push_back("-");
        } else {
            menu.push_back(model->item(i)->isEnabled() ? text : "[" + text + "]");
        }
    }
    return menu;
}

/// Chooses the entry titled `title` as a user does.
inline void choose(Dropdown& dropdown, const std::string& title) {
    const int index = dropdown.dropdownButton->findText(QString::fromStdString(title));
    ASSERT_GE(index, 0) << title;
    dropdown.dropdownButton->setCurrentIndex(index);
    dropdown.dropdownButton->activated(index);
}

}  // namespace zelk::app::testing
