#pragma once

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include <string>

namespace zelk::app {

/// A white screen that shows its title over a column that callers fill: what a
/// screen shows until its own views are built.
class TitledScreen : public QWidget {
public:
    TitledScreen(const char* objectName, const std::string& title, QWidget* parent = nullptr);

    QLabel* screenTitle;
    QVBoxLayout* column;
};

}  // namespace zelk::app
