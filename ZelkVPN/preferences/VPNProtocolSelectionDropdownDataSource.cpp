/*
 * Builds the protocol menu and carries a pick through to the stored setting. Each item from
 * sections() calls protocolSelectionChanged(), which compares the pick with the store and then
 * either applies it at once, while a preset is connected, or hands it to the switcher and applies
 * it when that reports success. didPopup() notes the index a menu had on opening, so
 * restoreSelection() can put it back when a pick changes nothing or the switch does not happen. A
 * shared_ptr must own the object before sections() or a pick, because both rely on
 * weak_from_this().
 */
#include "ZelkVPN/preferences/VPNProtocolSelectionDropdownDataSource.h"

#include "ZelkVPN/base/AppIdentifiers.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/base/RemoteConfigHelper.h"
#include "ZelkVPN/connection/ConnectionAlerts.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::app {

namespace {
using CP = xpc::VPNProtocol::CommunicationProtocol;
}  // namespace

VPNProtocolSelectionDropdownDataSource::VPNProtocolSelectionDropdownDataSource(
    core::AppStateManager::Ptr appStateManager_, QWidget* presentingView_,
    std::vector<AnalyticsTrackable::Ptr> eventHandlers, SwitcherMaker makeProtocolSwitcher)
    : appStateManager(std::move(appStateManager_)),
      presentingView(presentingView_),
      eventHandlers_(std::move(eventHandlers)),
      makeProtocolSwitcher_(std::move(makeProtocolSwitcher)) {
    // The observation ends with this object, so `this` stays valid while it is called.
    popupObservation_ = platform::NotificationCenter::defaultCenter()->addObserver(
        NotificationNames::popUpButtonWillPopUp(), nullptr,
        [this](const platform::Notification& notification) { didPopup(notification); });
}

// OpenVPN titles come from a protocol rebuilt with a plain transport: xorTCP becomes tcp, and
// whatever is neither tcp nor xorTCP becomes udp. Other kinds keep their own title.
std::string VPNProtocolSelectionDropdownDataSource::menuTitle(const xpc::VPNProtocol& protocol) {
    if (protocol.kind() != xpc::VPNProtocol::Kind::ovpn) return protocol.title();
    const auto transport = protocol.communicationProtocol();
    const bool tcp = transport == CP::tcp || transport == CP::xorTCP;
    return xpc::VPNProtocol::ovpn(tcp ? CP::tcp : CP::udp).title();
}

// Goes through menuTitle() as sections() does, so the result is spelled exactly like the matching
// menu item.
std::optional<std::string> VPNProtocolSelectionDropdownDataSource::selectedTitle() {
    const auto stored = DefaultsKeys::userDefaults()->string(DefaultsKeys::vpnProtocol().keyPath);
    if (!stored) return std::nullopt;
    return menuTitle(xpc::VPNProtocol(*stored));
}

std::vector<DropdownMenuItem> VPNProtocolSelectionDropdownDataSource::sections() {
    // The items hold only a weak reference, so a menu that outlives this object does nothing when
    // pressed instead of keeping it alive.
    const std::weak_ptr<VPNProtocolSelectionDropdownDataSource> weak = weak_from_this();
    std::vector<DropdownMenuItem> items;
    items.push_back({.title = localizedString("vpnProtocolSwitchRecommendedOption"), .action = [weak] {
                         if (auto self = weak.lock()) self->protocolSelectionChanged(std::nullopt);
                     }});
    for (const auto& protocol : selectableVPNProtocols()) {
        items.push_back({.title = menuTitle(protocol), .action = [weak, protocol] {
                             if (auto self = weak.lock()) self->protocolSelectionChanged(protocol);
                         }});
    }
    return items;
}

void VPNProtocolSelectionDropdownDataSource::didPopup(const platform::Notification& notification) {
    const auto found = notification.userInfo.find(NotificationNames::popUpButtonKey);
    if (found == notification.userInfo.end()) return;
    // The pointer form of any_cast gives null for a value of another type instead of throwing; the
    // QPointer inside is null once its combo box is gone.
    const auto* button = std::any_cast<QPointer<QComboBox>>(&found->second);
    if (!button || !*button) return;
    // Only the pop-up of a row showing this menu.
    const auto* row = dynamic_cast<const Dropdown*>((*button)->parentWidget());
    if (!row || row->dataSource.get() != this) return;
    popupButton = *button;
    // Must be read now: once the user has picked, the combo box already stands on the new row and
    // the old index is lost.
    selectedItem = popupButton->currentIndex();
}

void VPNProtocolSelectionDropdownDataSource::restoreSelection() {
    // Does nothing before the first recorded pop-up or after the combo box was destroyed.
    if (popupButton && selectedItem) popupButton->setCurrentIndex(*selectedItem);
}

void VPNProtocolSelectionDropdownDataSource::protocolSelectionChanged(const std::optional<xpc::VPNProtocol>& chosen) {
    const auto stored = DefaultsKeys::userDefaults()->string(DefaultsKeys::vpnProtocol().keyPath);
    const std::optional<xpc::VPNProtocol> current = stored ? std::optional(xpc::VPNProtocol(*stored)) : std::nullopt;
    // True when both are empty or both hold the same raw value. With a stored protocol and the
    // recommended item chosen, has_value() differs and the test stops before `chosen` is
    // dereferenced. Raw values are compared, not titles, so variants sharing a title can still
    // count as a change.
    const bool unchanged =
        current.has_value() == chosen.has_value() && (!current || current->rawValue() == chosen->rawValue());
    if (unchanged) {
        restoreSelection();
        return;
    }
    if (appStateManager && appStateManager->isConnectedUsingPreset()) {
        // The preset keeps its own protocol: stored for later, the tunnel is left alone.
        applyChange(chosen);
        showPresetOverridesAlert(presentingView);
        return;
    }
    // The recommended item names no protocol, so the switcher gets OpenVPN over UDP. `chosen`
    // stays empty beside it, so applyChange() later clears the key rather than storing UDP.
    const auto target = chosen.value_or(xpc::VPNProtocol::ovpn(CP::udp));
    // Runs after the menu's action has returned; the object may be gone by then, hence the weak
    // reference.
    platform::DispatchQueue::main()->async([weak = weak_from_this(), target, chosen] {
        auto self = weak.lock();
        if (!self) return;
        if (!self->protocolSwitcher_) self->protocolSwitcher_ = self->makeProtocolSwitcher_();
        // The callback must not hold `self`: this object owns the switcher, and a switcher keeping
        // the callback would then form an ownership cycle.
        self->protocolSwitcher_->switchProtocol(target, [weak, chosen](bool switched) {
            const auto owner = weak.lock();
            if (!owner) return;
            if (switched) {
                // Stored only after a successful switch, so a declined or failed one leaves the
                // setting as it was.
                owner->applyChange(chosen);
            } else {
                owner->restoreSelection();
            }
        });
    });
}

void VPNProtocolSelectionDropdownDataSource::applyChange(const std::optional<xpc::VPNProtocol>& chosen) {
    const auto defaults = DefaultsKeys::userDefaults();
    const auto& key = DefaultsKeys::vpnProtocol().keyPath;
    std::string label = "recommended";
    if (chosen) {
        label = chosen->rawValue();
        defaults->set(label, key);
    } else {
        // An absent key is what stands for "recommended"; selectedTitle() then returns none.
        defaults->removeObject(key);
    }
    track(eventHandlers_, TrackingEvent::preferences(Constants::Analytics::Event::Category::settingsGeneral,
                                                     Constants::Analytics::Event::Action::technologyChange, label));
    // Posted last, so observers that read the key find the new value.
    platform::NotificationCenter::defaultCenter()->post(NotificationNames::vpnProtocolDidChangeNotification());
}

void showPresetOverridesAlert(QWidget* controller) {
    showAlert(controller, localizedString("alertPresetOverridesTitle"), localizedString("alertPresetOverridesMessage"),
              "alertOkButton", false, "", AlertStyle::warning);
}

}  // namespace zelk::app
