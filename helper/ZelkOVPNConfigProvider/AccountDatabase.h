#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
        std::string shell;
    };

    struct Group {
        std::uint32_t gid = 0;
        /// The accounts the group lists; not those whose primary group it is.
        std::vector<std::string> members;
    };

    virtual ~AccountDatabase() noexcept = default;

    /// The account of that name; none when there is none.
    virtual std::optional<Account> account(const std::string& name) const = 0;
    /// The group of that name; none when there is none.
    virtual std::optional<Group> group(const std::string& name) const = 0;
    /// Every account the database lists.
    virtual std::vector<Account> accounts() const = 0;
    /// The lowest user id of a login account (UID_MIN).
    virtual std::uint32_t firstLoginUid() const = 0;
    /// The lowest group id of a login account's group (GID_MIN).
    virtual std::uint32_t firstLoginGid() const = 0;

    /// The passwd and group databases (through the system's name services)
    /// and the login ranges of /etc/login.defs.
    static Ptr system();
};

/// The numeric setting `name` of login.defs text, read as the shadow tools
/// read it (decimal, 0x hexadecimal or 0 octal); the lowest where it is
/// given more than once; `fallback` when it is missing or not a number.
std::uint32_t loginDefsNumber(std::string_view text, std::string_view name, std::uint32_t fallback);

}  // namespace zelk::helper
