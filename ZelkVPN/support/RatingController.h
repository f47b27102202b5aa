#pragma once

#include "ZelkVPN/uikit/TitledScreen.h"

namespace zelk::app {

/// The rating dialog.
class RatingController : public TitledScreen {
public:
    RatingController();
};

}  // namespace zelk::app
