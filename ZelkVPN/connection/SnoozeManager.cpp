/*
 * Pauses the VPN tunnel for a chosen time and resumes it afterwards. A pause is written to the
 * user defaults and sent to the tunnel, and its end is then scheduled from the stored value, so a
 * fresh pause and one found at startup take the same path. When the delayed work item fires, it
 * goes through the ordinary resume, which clears the stored end and tells the tunnel. The free
 * functions translate durations to seconds and names.
 */
#include "ZelkVPN/connection/SnoozeManager.h"

#include <chrono>

#include "ZelkVPN/base/DefaultsKeys.h"
#include "platform/dispatch/Clock.h"

namespace zelk::app {

namespace {

// Drops the fraction of a second. A five-minute pause begun at 1000.7 is stored as 1000 + 300 =
// 1300, so its end is scheduled 299.3 seconds ahead.
std::int64_t secondsSince1970(std::chrono::system_clock::time_point date) {
    return std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
}

std::chrono::system_clock::time_point now() { return platform::DispatchClock::current()->date(); }

}  // namespace

double rawValue(SnoozeDuration duration) {
    switch (duration) {
        case SnoozeDuration::fiveMinutes: return 300;
        case SnoozeDuration::thirtyMinutes: return 1800;
        case SnoozeDuration::oneHour: return 3600;
    }
    return 0;
}

std::optional<SnoozeDuration> snoozeDuration(double raw) {
    for (const auto duration : allSnoozeDurations) {
        // Exact comparison of doubles works here because the raw values are whole numbers: 1800
        // finds thirtyMinutes, 1801 finds nothing.
        if (rawValue(duration) == raw) return duration;
    }
    return std::nullopt;
}

const char* snoozeName(SnoozeDuration duration) {
    switch (duration) {
        case SnoozeDuration::fiveMinutes: return "five_min";
        case SnoozeDuration::thirtyMinutes: return "half_hour";
        case SnoozeDuration::oneHour: return "hour";
    }
    return "";
}

std::string storedSnoozeName() {
    return subscript(*DefaultsKeys::userDefaults(), DefaultsKeys::vpnSnoozedName()).value_or("unknown");
}

const char* caseName(SnoozeDuration duration) {
    switch (duration) {
        case SnoozeDuration::fiveMinutes: return "fiveMinutes";
        case SnoozeDuration::thirtyMinutes: return "thirtyMinutes";
        case SnoozeDuration::oneHour: return "oneHour";
    }
    return "";
}

SnoozeManager::Ptr SnoozeManager::make(vpnmanager::VPNInteractable::Ptr vpnManager, core::LoggerDescriber::Ptr logger) {
    Ptr manager(new SnoozeManager(std::move(vpnManager), std::move(logger)));
    // This cannot move into the constructor: weak_from_this() yields an empty pointer until a
    // shared_ptr owns the manager, and the work item would then do nothing.
    manager->scheduleSnoozeEndCheck();
    return manager;
}

SnoozeManager::SnoozeManager(vpnmanager::VPNInteractable::Ptr vpnManager, core::LoggerDescriber::Ptr logger)
    : vpnManager_(std::move(vpnManager)), logger_(std::move(logger)) {}

void SnoozeManager::snoozeVPN(SnoozeDuration duration) {
    const auto defaults = DefaultsKeys::userDefaults();
    const double seconds = rawValue(duration);
    const auto start = now();
    // The end must be stored before scheduleSnoozeEndCheck() runs, since that method takes no
    // argument and reads it back from the defaults.
    defaults->set(secondsSince1970(start) + static_cast<std::int64_t>(seconds),
                  DefaultsKeys::vpnSnoozedUntil().keyPath);
    vpnManager_->handleAppTunnelMessage(xpc::AppTunnelMessage::snooze(seconds));
    defaults->set(secondsSince1970(start), DefaultsKeys::vpnSnoozedStart().keyPath);
    scheduleSnoozeEndCheck();
    defaults->set(snoozeName(duration), DefaultsKeys::vpnSnoozedName().keyPath);
    if (logger_) logger_->info(std::string("Connection Paused for ") + caseName(duration));
}

void SnoozeManager::scheduleSnoozeEndCheck() {
    const std::int64_t until = DefaultsKeys::userDefaults()->integer(DefaultsKeys::vpnSnoozedUntil().keyPath);
    const auto end = std::chrono::system_clock::time_point(std::chrono::seconds(until));
    const auto current = now();
    // A stored end of 0, as resumeVPN() leaves it, is 1970 and so counts as past.
    if (end <= current) return;
    std::weak_ptr<SnoozeManager> weak = weak_from_this();
    // The item is kept in snoozeWork, so a strong capture would make manager and item own each
    // other.
    auto item = platform::DispatchWorkItem::make([weak] {
        if (auto self = weak.lock()) self->checkSnoozeStatus();
    });
    platform::DispatchQueue::main()->asyncAfter(
        std::chrono::duration_cast<platform::DispatchClock::Duration>(end - current), item);
    // Without this, an hour's pause chosen during a five-minute one would end when the five
    // minutes are up.
    if (snoozeWork) snoozeWork->cancel();
    snoozeWork = std::move(item);
}

void SnoozeManager::resumeVPN(xpc::AppTunnelMessage::ResumeType mode) {
    DefaultsKeys::userDefaults()->set(std::int64_t{0}, DefaultsKeys::vpnSnoozedUntil().keyPath);
    if (snoozeWork) snoozeWork->cancel();
    vpnManager_->handleAppTunnelMessage(xpc::AppTunnelMessage::resume(mode));
    if (logger_)
        logger_->info(std::string("Connection resume type: ") +
                      (mode == xpc::AppTunnelMessage::ResumeType::normal ? "normal" : "silent"));
}

void SnoozeManager::checkSnoozeStatus() {
    resumeVPN(xpc::AppTunnelMessage::ResumeType::normal);
    // No system notification: that was only for systems older than the ones this runs on.
    if (logger_) logger_->info("VPN Connection resumed");
}

}  // namespace zelk::app
