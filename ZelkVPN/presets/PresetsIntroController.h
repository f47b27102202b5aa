#pragma once

#include "ZelkVPN/uikit/TitledScreen.h"
#include "ZelkVPN/uikit/ZelkButton.h"

namespace zelk::app {

/// The presets introduction: opens the presets tab or dismisses its window.
class PresetsIntroController : public TitledScreen {
public:
    PresetsIntroController();

    ZelkButton* openButton;
    ZelkButton* dismissButton;
};

}  // namespace zelk::app
