#pragma once

// The analytics vocabulary, the hit sender and the events library service, for the features.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkAppCore/connection/ConnectionConfig.h"
#include "ZelkAppCore/connection/Preset.h"
#include "ZelkVPN/analytics/AnalyticsConstants.h"
#include "ZelkVPN/analytics/QuorvexHelper.h"
#include "ZelkVPN/analytics/TalpaEventsService.h"
#include "ZelkVPN/analytics/TrackingEvent.h"
#include "ZelkVPNManager/VPNInteractable.h"
