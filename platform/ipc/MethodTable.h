#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/ipc/Connection.h"
#include "platform/ipc/Interface.h"

namespace zelk::platform {

/// The methods that an object of type Target serves, each registered once:
/// its signature (selector, arguments, reply), the handler that serves it and
/// a tag of the caller's choice (what a method may do, for an authorisation
/// hook). The interface both sides check calls against is made from it.
template <class Target, class Tag = std::monostate>
class MethodTable {
public:
    /// Serves one call; the arguments have been checked against the signature.
    using Handler = std::function<void(Target& target, Invocation& invocation)>;

    struct Method {
        MethodSpec signature;
        Handler handler;
        Tag tag{};
    };

    /// Throws std::invalid_argument as Interface does (empty or duplicate selector).
    MethodTable(std::string name, std::vector<Method> methods)
        : interface_(std::move(name), signatures(methods)), methods_(std::move(methods)) {}

    const Interface& interface() const { return interface_; }

    /// Runs the handler of the invocation's selector; answers false (running
    /// nothing) for a selector the table does not have.
    bool invoke(Target& target, Invocation& invocation) const {
        const Method* method = find(invocation.selector);
        if (method == nullptr) return false;
        method->handler(target, invocation);
        return true;
    }

    /// The tag of the method with this selector, or nullptr.
    const Tag* tag(std::string_view selector) const {
        const Method* method = find(selector);
        return method == nullptr ? nullptr : &method->tag;
    }

private:
    static std::vector<MethodSpec> signatures(const std::vector<Method>& methods) {
        std::vector<MethodSpec> result;
        result.reserve(methods.size());
        for (const auto& method : methods) result.push_back(method.signature);
        return result;
    }

    const Method* find(std::string_view selector) const {
        for (const auto& method : methods_) {
            if (method.signature.selector == selector) return &method;
        }
        return nullptr;
    }

    Interface interface_;
    std::vector<Method> methods_;
};

}  // namespace zelk::platform
