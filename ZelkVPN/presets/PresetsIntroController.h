#pragma once

#include <QLabel>
#include <QWidget>

#include "ZelkVPN/uikit/ZelkButton.h"

namespace zelk::app {

/// The presets introduction, shown once: what presets are, a button that opens the
/// presets tab and one that dismisses it. Its window cannot be resized.
class PresetsIntroController : public QWidget {
public:
    PresetsIntroController();

    QLabel* titleLabel;
    QLabel* text1;
    QLabel* text2;
    ZelkButton* openPresetsButton;
    ZelkButton* dismissButton;

protected:
    void showEvent(QShowEvent* event) override;
};

}  // namespace zelk::app
