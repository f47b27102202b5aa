#include "ZelkVPN/support/RatingController.h"

#include "ZelkVPN/base/LocalizedStrings.h"

namespace zelk::app {

RatingController::RatingController() : TitledScreen("RatingController", strings::ratingHeaderTitle()) {}

}  // namespace zelk::app
