#include "ZelkVPN/support/RatingController.h"

#include "ZelkVPN/shell/LocalizedStrings.h"

namespace zelk::app {

RatingController::RatingController() : TitledScreen("RatingController", strings::ratingHeaderTitle()) {}

}  // namespace zelk::app
