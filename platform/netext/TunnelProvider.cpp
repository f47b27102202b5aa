/*
 * Names connection states and keeps the process's table of tunnel provider factories. Providers
 * are registered under a kind and bundle identifier, and each makeProvider call runs the matching
 * factory.
 */
#include "platform/netext/TunnelProvider.h"

namespace zelk::platform {

const char* description(VPNStatus status) {
    switch (status) {
        case VPNStatus::invalid: return "invalid";
        case VPNStatus::disconnected: return "disconnected";
        case VPNStatus::connecting: return "connecting";
        case VPNStatus::connected: return "connected";
        case VPNStatus::reasserting: return "reasserting";
        case VPNStatus::disconnecting: return "disconnecting";
    }
    // Reached only for a number outside the enumerators. With no default case, compilers can warn
    // when a new state lacks a name.
    return "?";
}

const TunnelProviderRegistry::Ptr& TunnelProviderRegistry::shared() {
    // Never deleted, so the registry stays usable while other static objects are destroyed at
    // exit.
    static const auto* registry = new Ptr(std::make_shared<TunnelProviderRegistry>());
    return *registry;
}

std::pair<TunnelProviderKind, std::string> TunnelProviderRegistry::key(TunnelProviderKind kind,
                                                                       const std::string& bundleIdentifier) {
    // Any identifier given for ikev2 becomes the empty string, so that kind has one slot.
    return {kind, kind == TunnelProviderKind::ikev2 ? std::string() : bundleIdentifier};
}

void TunnelProviderRegistry::registerProvider(TunnelProviderKind kind, const std::string& bundleIdentifier,
                                              Factory factory) {
    std::lock_guard lock(mutex_);
    factories_[key(kind, bundleIdentifier)] = std::move(factory);
}

void TunnelProviderRegistry::unregisterProvider(TunnelProviderKind kind, const std::string& bundleIdentifier) {
    std::lock_guard lock(mutex_);
    factories_.erase(key(kind, bundleIdentifier));
}

TunnelProvider::Ptr TunnelProviderRegistry::makeProvider(TunnelProviderKind kind,
                                                         const std::string& bundleIdentifier) const {
    Factory factory;
    {
        std::lock_guard lock(mutex_);
        auto it = factories_.find(key(kind, bundleIdentifier));
        if (it == factories_.end()) return nullptr;
        // Copied so that the factory runs without the lock and may itself use the registry.
        factory = it->second;
    }
    return factory ? factory() : nullptr;
}

}  // namespace zelk::platform
