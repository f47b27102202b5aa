/*
 * Writes an on-demand rule to a keyed archive and reads it back, checking each number before it
 * becomes an enum value and giving up on the whole rule at the first bad field.
 */
#include "ZelkXPCDataStructures/OnDemandRule.h"

namespace zelk::xpc {

using platform::ArchiveArray;
using platform::ValueKind;

void OnDemandRule::encode(platform::KeyedEncoder& coder) const {
    coder.encode("action", static_cast<std::int64_t>(action));
    coder.encode("interfaceTypeMatch", static_cast<std::int64_t>(interfaceTypeMatch));
    // An empty list is left out, and decoding leaves a missing list empty, so such a rule survives
    // the round trip unchanged.
    if (!SSIDMatch.empty()) {
        ArchiveArray names(SSIDMatch.begin(), SSIDMatch.end());
        coder.encode("SSIDMatch", std::move(names));
    }
}

std::optional<OnDemandRule> OnDemandRule::init(const platform::KeyedDecoder& coder) {
    if (!coder.containsValue("action")) return std::nullopt;
    OnDemandRule rule;
    const std::int64_t action = coder.decodeInt64("action");
    // Checked before the cast, since 0 or 5 would become an Action without a name.
    if (action < 1 || action > 4) return std::nullopt;
    rule.action = static_cast<Action>(action);
    const std::int64_t interfaceType = coder.decodeInt64("interfaceTypeMatch");
    if (interfaceType < 0 || interfaceType > 2) return std::nullopt;
    rule.interfaceTypeMatch = static_cast<InterfaceType>(interfaceType);
    if (const auto* names = coder.decodeObject("SSIDMatch", {ValueKind::array, ValueKind::string})) {
        const auto* array = names->get<ArchiveArray>();
        // The string kind is allowed for the array's elements, so a bare string in place of the
        // array has to be refused here.
        if (!array) return std::nullopt;
        for (const auto& name : *array) {
            const auto* text = name.get<std::string>();
            if (!text) return std::nullopt;
            rule.SSIDMatch.push_back(*text);
        }
    }
    return rule;
}

}  // namespace zelk::xpc
