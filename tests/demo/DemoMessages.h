#pragma once

// The messages the demo's push command publishes, as the service sends them.
#include <string>

#include <nlohmann/json.hpp>

namespace zelk::demo {

/// Far enough ahead that a demo's message never expires: the notification centre
/// lists only notifications whose expiry is now or later, never one without.
inline constexpr const char* kMessageExpiry = "2099-01-01T00:00:00Z";

/// An icon the application ships: the demo has no images' host, and the centre
/// makes a banner and a list row only for a message that names an icon.
inline constexpr const char* kMessageIcon = "appDataShield";

/// A message with `title` and `body` for the English user `targetUID`: a desktop
/// notification, a banner and a row of the bell's list.
inline nlohmann::json contentMessage(const std::string& id, const std::string& targetUID, const std::string& title,
                                     const std::string& body) {
    return {{"message",
             {{"data",
               {{"event",
                 {{"type", "contentNotificationWithoutDetails"},
                  {"attributes",
                   {{"userLocale", "en"},
                    {"iconID", kMessageIcon},
                    {"title", title},
                    {"body", body},
                    {"expiry", kMessageExpiry}}}}},
                {"metadata", {{"acked", false}, {"message_id", id}, {"target_uid", targetUID}}}}},
              {"notification", {{"title", title}, {"body", body}, {"actions", nlohmann::json::array()}}}}}};
}

/// A breach found for `targetUID`: the application writes its own texts and icon.
inline nlohmann::json breachMessage(const std::string& id, const std::string& targetUID) {
    return {{"message",
             {{"data",
               {{"event",
                 {{"type", "dark_web_monitor"}, {"attributes", {{"userLocale", "en"}, {"expiry", kMessageExpiry}}}}},
                {"metadata", {{"acked", false}, {"message_id", id}, {"target_uid", targetUID}}}}}}}};
}

}  // namespace zelk::demo
