#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkVPNManager/VPNInteractable.h"
#include "ZelkXPCDataStructures/VPNProtocol.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::app {

/// How long a snooze lasts; the raw value is in seconds.
enum class SnoozeDuration { fiveMinutes, thirtyMinutes, oneHour };

inline constexpr std::array<SnoozeDuration, 3> allSnoozeDurations{
    SnoozeDuration::fiveMinutes, SnoozeDuration::thirtyMinutes, SnoozeDuration::oneHour};
/// 300, 1800, 3600.
double rawValue(SnoozeDuration duration);
/// The duration of exactly these seconds, or none.
std::optional<SnoozeDuration> snoozeDuration(double rawValue);
/// "five_min", "half_hour", "hour": the name stored for analytics.
const char* snoozeName(SnoozeDuration duration);
/// The name stored for the pause in force or last chosen, "unknown" when none is stored.
std::string storedSnoozeName();
/// "fiveMinutes", "thirtyMinutes", "oneHour".
const char* caseName(SnoozeDuration duration);

/// What the toolbar and the menus hold of the snooze service.
class SnoozeServicing {
public:
    using Ptr = std::shared_ptr<SnoozeServicing>;
    virtual ~SnoozeServicing() noexcept = default;
    /// Pauses the VPN for the duration; a running pause is replaced.
    virtual void snoozeVPN(SnoozeDuration duration) = 0;
    /// Ends a pause: clears its stored end, cancels its pending end and resumes the tunnel.
    virtual void resumeVPN(xpc::AppTunnelMessage::ResumeType mode) = 0;
};

/// Pauses the VPN and resumes it when the time is up. The end of the pause is
/// kept in "vpnSnoozedUntil", so a pause outlives a restart; it ends through a
/// cancellable work item on the main queue. Main thread only.
class SnoozeManager final : public SnoozeServicing, public std::enable_shared_from_this<SnoozeManager> {
public:
    using Ptr = std::shared_ptr<SnoozeManager>;

    /// Schedules the end of a stored pause that is still running.
    static Ptr make(vpnmanager::VPNInteractable::Ptr vpnManager, core::LoggerDescriber::Ptr logger);

    void snoozeVPN(SnoozeDuration duration) override;
    void resumeVPN(xpc::AppTunnelMessage::ResumeType mode) override;
    /// The end of a pause: resumes normally.
    void checkSnoozeStatus();
    /// Schedules the end of the stored pause when it lies in the future.
    void scheduleSnoozeEndCheck();

    /// The pending end of the pause (a cancelled one stays until replaced).
    platform::DispatchWorkItem::Ptr snoozeWork;

private:
    SnoozeManager(vpnmanager::VPNInteractable::Ptr vpnManager, core::LoggerDescriber::Ptr logger);

    vpnmanager::VPNInteractable::Ptr vpnManager_;
    core::LoggerDescriber::Ptr logger_;
};

}  // namespace zelk::app
