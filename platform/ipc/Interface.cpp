/*
 * Holds a method table validated once at construction, finds entries by selector and checks
 * argument or reply values against their specs.
 */
#include "platform/ipc/Interface.h"

#include <stdexcept>

namespace zelk::platform {

Interface::Interface(std::string name, std::vector<MethodSpec> methods)
    : name_(std::move(name)), methods_(std::move(methods)) {
    for (std::size_t i = 0; i < methods_.size(); ++i) {
        if (methods_[i].selector.empty()) throw std::invalid_argument("interface " + name_ + ": empty selector");
        // Comparing with earlier entries alone covers each pair once, and uniqueness lets method()
        // stop at its first match.
        for (std::size_t j = 0; j < i; ++j) {
            if (methods_[j].selector == methods_[i].selector) {
                throw std::invalid_argument("interface " + name_ + ": duplicate selector " + methods_[i].selector);
            }
        }
    }
}

// The result points into methods_, so it must not be used after this Interface is destroyed or
// assigned to.
const MethodSpec* Interface::method(std::string_view selector) const {
    for (const auto& method : methods_) {
        if (method.selector == selector) return &method;
    }
    return nullptr;
}

bool Interface::matches(const std::vector<ArgumentSpec>& specs, const std::vector<ArchiveValue>& values) {
    if (specs.size() != values.size()) return false;
    for (std::size_t i = 0; i < specs.size(); ++i) {
        if (values[i].isNull()) {
            if (!specs[i].optional) return false;
        } else if (!specs[i].classes.allows(values[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace zelk::platform
