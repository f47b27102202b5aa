#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"

namespace zelk::app::testing {

/// Runs Qt's events and the main queue until `done` holds or 20 s have passed.
inline bool runUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        platform::RunLoop::drainPending();
    }
    return done();
}

/// The first descendant of `parent` that is a `T` (the classes have no meta-object of their own).
template <class T>
T* childOf(QWidget* parent) {
    for (QWidget* child : parent->findChildren<QWidget*>()) {
        if (auto* typed = dynamic_cast<T*>(child)) return typed;
    }
    return nullptr;
}

/// The alerts open on screen, as "title | message".
inline std::vector<std::string> openAlerts() {
    std::vector<std::string> texts;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* alert = qobject_cast<QMessageBox*>(widget);
        if (alert && alert->isVisible()) {
            texts.push_back(alert->text().toStdString() + " | " + alert->informativeText().toStdString());
        }
    }
    return texts;
}

/// Closes every open alert with its first button.
inline void dismissAlerts() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* alert = qobject_cast<QMessageBox*>(widget); alert && alert->isVisible()) alert->done(0);
    }
    QCoreApplication::processEvents();
}

}  // namespace zelk::app::testing
