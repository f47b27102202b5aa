/*
 * Implements SessionNetwork over two vectors guarded by one mutex, so code that deletes routes and
 * links can run against it from several threads. Tests fill the vectors through set and add,
 * mostly from values made by the builders below. Reads hand out copies, while deletions shrink the
 * vectors and append to a log. Routes are matched and logged by the text that describe gives, so
 * two routes that differ just in protocol or priority count as the same one.
 */
#pragma once

// A network namespace in memory for the session cleanup's tests: routes and
// links that a test sets, deletions that it can read back (also into an
// event recorder, to see their order among other events).

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "helper/SessionCleanup.h"
#include "tests/support/TestSupport.h"

namespace zelk::helper::testing {

using platform::Link;
using platform::Route;

// A unicast route of the main table: "10.0.0.0/8" (or "default") through
// `gateway` (may be empty) and the interface `index`.
inline Route route(const std::string& prefix, const std::string& gateway, int index,
                   std::uint8_t protocol = 3 /* boot */) {
    // The local variable hides the function's name from here on, so the function cannot call
    // itself.
    Route route;
    // A colon on either side makes the route IPv6: "default" through "fe80::1" is IPv6, while
    // "default" with an empty gateway is IPv4.
    route.family = prefix.find(':') == std::string::npos && gateway.find(':') == std::string::npos ? AF_INET : AF_INET6;
    const std::size_t size = route.family == AF_INET ? 4 : 16;
    const auto bytes = [&](const std::string& text) {
        std::vector<std::uint8_t> address(size);
        ::inet_pton(route.family, text.c_str(), address.data());
        return address;
    };
    // A default route keeps an empty destination, which is what describe tests for.
    if (prefix != "default") {
        const auto slash = prefix.find('/');
        route.destination = bytes(prefix.substr(0, slash));
        route.destinationLength =
            static_cast<std::uint8_t>(slash == std::string::npos ? size * 8 : std::stoi(prefix.substr(slash + 1)));
    }
    if (!gateway.empty()) route.gateway = bytes(gateway);
    route.outputInterfaces = {index};
    route.protocol = protocol;
    route.priority = route.family == AF_INET6 ? 1024 : 0;
    return route;
}

// Pass std::nullopt as the carrier for a link whose carrier state is not known; leaving it out
// means the carrier is up.
inline Link link(int index, const std::string& name, const std::string& kind = {}, std::optional<bool> carrier = true) {
    Link link;
    link.index = index;
    link.name = name;
    link.kind = kind;
    link.carrier = carrier;
    return link;
}

// A short text naming a route: "10.0.0.0/8 via 192.0.2.1 dev 2".
inline std::string describe(const Route& route) {
    const auto text = [&](const std::vector<std::uint8_t>& bytes) {
        // INET6_ADDRSTRLEN holds the longest text of either family with its NUL, and the zeroed
        // buffer yields an empty text when the conversion fails.
        char buffer[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(route.family, bytes.data(), buffer, sizeof buffer);
        return std::string(buffer);
    };
    std::string description = route.destination.empty()
                                  ? std::string("default")
                                  : text(route.destination) + "/" + std::to_string(route.destinationLength);
    if (!route.gateway.empty()) description += " via " + text(route.gateway);
    for (int index : route.outputInterfaces) description += " dev " + std::to_string(index);
    return description;
}

class FakeSessionNetwork final : public SessionNetwork {
public:
    explicit FakeSessionNetwork(std::shared_ptr<testsupport::EventRecorder> events = nullptr)
        : events_(std::move(events)) {}

    // Replaces both lists, but keeps the log of deletions and a failure set by failReads.
    void set(std::vector<Route> routes, std::vector<Link> links) {
        std::lock_guard lock(mutex_);
        routes_ = std::move(routes);
        links_ = std::move(links);
    }
    void add(std::vector<Route> routes, std::vector<Link> links = {}) {
        std::lock_guard lock(mutex_);
        routes_.insert(routes_.end(), routes.begin(), routes.end());
        links_.insert(links_.end(), links.begin(), links.end());
    }
    // From now on, reading the routes fails as an unreadable netlink socket does.
    void failReads() {
        std::lock_guard lock(mutex_);
        // This stays set for the object's life and affects mainTableRoutes alone; links and the
        // deletions go on working.
        failReads_ = true;
    }
    // What was deleted, in order: "route <description>", "link <name>".
    std::vector<std::string> deleted() const {
        std::lock_guard lock(mutex_);
        return deleted_;
    }

    std::vector<Route> mainTableRoutes() override {
        std::lock_guard lock(mutex_);
        if (failReads_) throw std::system_error(EACCES, std::generic_category(), "cannot read the routes");
        return routes_;
    }
    std::vector<Link> links() override {
        std::lock_guard lock(mutex_);
        return links_;
    }
    void deleteRoute(const Route& route) override {
        std::lock_guard lock(mutex_);
        // Removes every route with the same description. The deletion is logged even when none
        // matched, so the log shows what was asked for.
        std::erase_if(routes_, [&](const Route& r) { return describe(r) == describe(route); });
        note("route " + describe(route));
    }
    void deleteLink(int index) override {
        std::lock_guard lock(mutex_);
        const auto found = std::find_if(links_.begin(), links_.end(), [&](const Link& l) { return l.index == index; });
        // The name is read before the erase below, which invalidates the iterator. An index
        // without a link is logged as its number.
        note("link " + (found == links_.end() ? std::to_string(index) : found->name));
        // After this, routes whose single output is the interface are dropped as well; a route
        // over {2, 3} survives the deletion of link 2.
        if (found != links_.end()) links_.erase(found);
        // Its routes go with it.
        std::erase_if(routes_, [&](const Route& r) { return r.outputInterfaces == std::vector<int>{index}; });
    }

private:
    // Callers hold mutex_, so the log and the recorder see deletions in the same order.
    void note(const std::string& event) {
        deleted_.push_back(event);
        if (events_) events_->record("deleted " + event);
    }

    mutable std::mutex mutex_;
    std::vector<Route> routes_;
    std::vector<Link> links_;
    std::vector<std::string> deleted_;
    bool failReads_ = false;
    const std::shared_ptr<testsupport::EventRecorder> events_;
};

}  // namespace zelk::helper::testing
