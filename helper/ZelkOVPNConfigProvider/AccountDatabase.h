#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zelk::helper {

/// The system's accounts and groups, as OpenVPN finds them by name when it
/// gives up root (`user`, `group`).
class AccountDatabase {
public:
    using Ptr = std::shared_ptr<const AccountDatabase>;

    struct Account {
        std::string name;
        std::uint32_t uid = 0;
        /// The primary group.
        std::uint32_t gid = 0;
    };

    struct Group {
        std::string name;
        std::uint32_t gid = 0;
    };

    virtual ~AccountDatabase() noexcept = default;

    /// The account of that name; none when there is none.
    virtual std::optional<Account> account(const std::string& name) const = 0;
    /// The group of that name; none when there is none.
    virtual std::optional<Group> group(const std::string& name) const = 0;
    /// The group with that id; none when there is none.
    virtual std::optional<Group> groupWithId(std::uint32_t gid) const = 0;

    /// The passwd and group databases, through the system's name services.
    static Ptr system();
};

}  // namespace zelk::helper
