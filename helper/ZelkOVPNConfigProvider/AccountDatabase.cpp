/*
 * Looks up accounts and groups through the reentrant getpwnam_r, getgrnam_r and getgrgid_r, and
 * copies what they find into values of its own. Each lookup starts with a 16 KiB buffer and runs
 * inside withGrowingBuffer(), which repeats it while the entry does not fit. No state is kept
 * between calls. A failed lookup and a missing entry look the same to the caller: both give
 * nullopt.
 */
#include "helper/ZelkOVPNConfigProvider/AccountDatabase.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace zelk::helper {

namespace {

constexpr std::size_t kMaxEntrySize = std::size_t{1} << 20;

// Calls `lookup(buffer, size)` (a getXXnam_r) with a buffer that grows while
// it is too small; answers its error number.
template <class Lookup>
int withGrowingBuffer(std::vector<char>& buffer, const Lookup& lookup) {
    for (;;) {
        const int error = lookup(buffer.data(), buffer.size());
        // The size doubles from 16384 and reaches the limit of 1048576 after six steps; if that is
        // still too small, ERANGE goes back and the caller answers nullopt.
        if (error != ERANGE || buffer.size() >= kMaxEntrySize) return error;
        buffer.resize(buffer.size() * 2);
    }
}

// A group entry by a getgrXX_r call.
template <class Lookup>
std::optional<AccountDatabase::Group> groupBy(const Lookup& lookup) {
    std::vector<char> buffer(16384);
    struct group entry {};
    struct group* result = nullptr;
    const int error =
        withGrowingBuffer(buffer, [&](char* data, std::size_t size) { return lookup(&entry, data, size, &result); });
    // These calls return 0 for an entry that does not exist and leave result null, so the error
    // number alone is not enough.
    if (error != 0 || result == nullptr) return std::nullopt;
    // The strings of entry point into buffer, which ends with this function, so the name is copied
    // here.
    return AccountDatabase::Group{entry.gr_name ? entry.gr_name : "", static_cast<std::uint32_t>(entry.gr_gid)};
}

class SystemAccountDatabase final : public AccountDatabase {
public:
    std::optional<Account> account(const std::string& name) const override {
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* result = nullptr;
        const int error = withGrowingBuffer(buffer, [&](char* data, std::size_t size) {
            return ::getpwnam_r(name.c_str(), &entry, data, size, &result);
        });
        if (error != 0 || result == nullptr) return std::nullopt;
        return Account{entry.pw_name ? entry.pw_name : "", static_cast<std::uint32_t>(entry.pw_uid),
                       static_cast<std::uint32_t>(entry.pw_gid)};
    }

    std::optional<Group> group(const std::string& name) const override {
        return groupBy([&](struct group* entry, char* data, std::size_t size, struct group** result) {
            return ::getgrnam_r(name.c_str(), entry, data, size, result);
        });
    }

    std::optional<Group> groupWithId(std::uint32_t gid) const override {
        return groupBy([&](struct group* entry, char* data, std::size_t size, struct group** result) {
            return ::getgrgid_r(static_cast<gid_t>(gid), entry, data, size, result);
        });
    }
};

}  // namespace

AccountDatabase::Ptr AccountDatabase::system() { return std::make_shared<SystemAccountDatabase>(); }

}  // namespace zelk::helper
