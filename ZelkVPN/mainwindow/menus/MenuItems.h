#pragma once

#include <QAction>
#include <QKeySequence>
#include <QMenu>

#include <functional>
#include <string>

namespace zelk::app {

/// Adds an item named `name` (its QAction's objectName) that runs `action`, while `context` lives.
inline QAction* addNamedItem(QMenu& menu, const std::string& title, const char* name, QObject* context,
                             std::function<void()> action, const QKeySequence& shortcut = {}) {
    auto* item = menu.addAction(QString::fromStdString(title));
    item->setObjectName(name);
    item->setShortcut(shortcut);
    if (action) QObject::connect(item, &QAction::triggered, context, std::move(action));
    return item;
}

}  // namespace zelk::app
