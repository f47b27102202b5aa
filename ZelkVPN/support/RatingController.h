#pragma once

#include "ZelkVPN/shell/TitledScreen.h"

namespace zelk::app {

/// The rating dialog.
class RatingController : public TitledScreen {
public:
    RatingController();
};

}  // namespace zelk::app
