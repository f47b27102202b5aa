#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ipc/Archive.h"

namespace zelk::platform {

/// What one argument (or reply value) of a method may hold.
struct ArgumentSpec {
    AllowedClasses classes;
    /// Whether null (an absent value) is accepted.
    bool optional = false;
};

/// One method of an interface: its selector text, its arguments in order and,
/// when the caller waits for an answer, the values of the reply.
struct MethodSpec {
    std::string selector;
    std::vector<ArgumentSpec> arguments;
    std::optional<std::vector<ArgumentSpec>> reply;
};

/// A set of methods named by selector texts: what one side of a connection
/// offers (its exported interface) or expects of the other (its remote interface).
class Interface {
public:
    Interface() = default;
    Interface(std::string name, std::vector<MethodSpec> methods);

    const std::string& name() const { return name_; }
    const std::vector<MethodSpec>& methods() const { return methods_; }
    /// The method with this selector, or nullptr.
    const MethodSpec* method(std::string_view selector) const;

    /// Whether `values` fit `specs`: same count, each value null only where
    /// optional, and otherwise of an allowed class.
    static bool matches(const std::vector<ArgumentSpec>& specs, const std::vector<ArchiveValue>& values);

private:
    std::string name_;
    std::vector<MethodSpec> methods_;
};

}  // namespace zelk::platform
