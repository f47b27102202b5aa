/*
 * Turns typed menu entries into dropdown items and carries a pick back to whoever asked for it.
 * Each entry is wrapped with its title, target and image, and the wrapper travels inside the
 * item's action. When that action runs, it reaches the data source through a weak pointer, and the
 * callback then gets either the title and target or the entry itself, depending on which closure
 * was given.
 */
#include "ZelkVPN/sidebar/ConnectionTargetDropdownDataSource.h"

#include "ZelkVPN/sidebar/SidebarServices.h"

namespace zelk::app {

namespace {
// Merges several lambdas into one callable for std::visit. A lambda naming the exact type wins
// over a generic `auto` one, so the generic one acts as the fallback.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

/// A technology's title; an obfuscated OpenVPN one shows as its plain transport.
std::string technologyTitle(const xpc::VPNProtocol& technology) {
    using Transport = xpc::VPNProtocol::CommunicationProtocol;
    if (technology.kind() != xpc::VPNProtocol::Kind::ovpn) return technology.title();
    const auto transport = technology.communicationProtocol();
    const bool overTCP = transport == Transport::tcp || transport == Transport::xorTCP;
    // tcp and xorTCP both give the tcp title; other transports give the udp one.
    return xpc::VPNProtocol::ovpn(overTCP ? Transport::tcp : Transport::udp).title();
}
}  // namespace

std::string dropdownTitle(const DropdownPresentable& entry) {
    return std::visit(Overloaded{
                          [](const xpc::VPNProtocol& technology) { return technologyTitle(technology); },
                          [](const auto& item) { return item.name; },
                      },
                      entry);
}

core::ConnectionTarget dropdownTarget(const DropdownPresentable& entry) {
    using core::ConnectionTarget;
    return std::visit(Overloaded{
                          [](const core::Country& country) { return ConnectionTarget::country(country); },
                          [](const core::City& city) { return ConnectionTarget::city(city); },
                          [](const core::Server& server) { return ConnectionTarget::server(server); },
                          [](const core::ZelkServerCategory& category) { return ConnectionTarget::category(category); },
                          [](const auto&) { return ConnectionTarget::quick(); },
                      },
                      entry);
}

// The entry is moved into `item` first, and the target is then read from `item`, not from the
// moved-from parameter. This relies on `item` being declared before `connectionTarget`.
DropdownConnectionTargetMenuItem::DropdownConnectionTargetMenuItem(DropdownPresentable entry)
    : item(std::move(entry)), connectionTarget(dropdownTarget(item)) {
    if (const auto* country = std::get_if<core::Country>(&item)) {
        itemImage = countryFlag(*country);
    } else if (const auto* category = std::get_if<core::ZelkServerCategory>(&item)) {
        itemImage = categoryImage(*category);
    }
}

ConnectionTargetDropdownDataSource::ConnectionTargetDropdownDataSource(
    std::vector<std::vector<DropdownPresentable>> dropdownSections_, DropdownCallback dropdownValueChange_)
    : dropdownSections(std::move(dropdownSections_)), dropdownValueChange(std::move(dropdownValueChange_)) {}

std::vector<DropdownMenuItem> ConnectionTargetDropdownDataSource::sections() {
    std::vector<DropdownMenuItem> items;
    for (const auto& section : dropdownSections) {
        // front() below needs at least one entry; an empty section adds nothing, not even a
        // separator.
        if (section.empty()) continue;
        if (const auto* header = std::get_if<DropdownHeaderItem>(&section.front())) {
            // A heading stands for its whole section.
            items.push_back({.title = {}, .enabled = false, .isSeparator = true});
            items.push_back({.title = header->name, .enabled = false});
            // Entries behind a heading in the same section are not shown, so they belong in a
            // section of their own after it.
            continue;
        }
        for (const auto& entry : section) {
            DropdownConnectionTargetMenuItem menuItem(entry);
            DropdownMenuItem shown{.title = menuItem.title(), .image = menuItem.itemImage};
            // Title and image are taken above, before the wrapper is moved into the closure. The
            // weak pointer lets a menu outlive its data source: a pick then does nothing.
            shown.action = [target = weak_from_this(), sender = std::move(menuItem)] {
                // Copies first: the choice may fill this very dropdown again, which ends this closure.
                const auto owner = target.lock();
                const auto chosen = sender;
                if (owner) owner->dropdownValueChanged(chosen);
            };
            items.push_back(std::move(shown));
        }
    }
    return items;
}

void ConnectionTargetDropdownDataSource::dropdownValueChanged(const DropdownConnectionTargetMenuItem& sender) const {
    // The callback may replace this data source: it runs from a copy.
    std::visit(Overloaded{
                   [&](const std::function<void(const SelectedDropdownValueDTO&)>& closure) {
                       // An empty function is skipped, since calling one throws.
                       if (const auto callback = closure) callback({sender.title(), sender.connectionTarget});
                   },
                   [&](const std::function<void(const DropdownPresentable&)>& closure) {
                       if (const auto callback = closure) callback(sender.item);
                   },
               },
               dropdownValueChange.closure);
}

}  // namespace zelk::app
