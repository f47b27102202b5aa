#include "ZelkVPN/sidebar/ConnectionTargetDropdownDataSource.h"

namespace zelk::app {

namespace {
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

std::string dropdownTitle(const DropdownPresentable& entry) {
    return std::visit([](const auto& item) { return item.name; }, entry);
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

ConnectionTargetDropdownDataSource::ConnectionTargetDropdownDataSource(
    std::vector<std::vector<DropdownPresentable>> dropdownSections_, DropdownCallback dropdownValueChange_)
    : dropdownSections(std::move(dropdownSections_)), dropdownValueChange(std::move(dropdownValueChange_)) {}

std::vector<DropdownMenuItem> ConnectionTargetDropdownDataSource::sections() {
    std::vector<DropdownMenuItem> items;
    for (const auto& section : dropdownSections) {
        if (section.empty()) continue;
        if (!items.empty()) items.push_back({.title = {}, .enabled = false, .isSeparator = true, .action = {}});
        for (const auto& entry : section) {
            DropdownMenuItem item{.title = dropdownTitle(entry)};
            if (std::holds_alternative<DropdownHeaderItem>(entry)) {
                item.enabled = false;
            } else {
                item.action = [chosen = SelectedDropdownValueDTO{item.title, dropdownTarget(entry)},
                               report = dropdownValueChange.legacyValueClosure] {
                    // Copies: the choice may fill this very dropdown again, which ends this closure.
                    const auto value = chosen;
                    if (const auto callback = report) callback(value);
                };
            }
            items.push_back(std::move(item));
        }
    }
    return items;
}

}  // namespace zelk::app
