#include "helper/ZelkOVPNConfigProvider/AccountDatabase.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace zelk::helper {

namespace {

constexpr std::size_t kMaxEntrySize = std::size_t{1} << 20;

AccountDatabase::Account accountOf(const passwd& entry) {
    return {entry.pw_name ? entry.pw_name : "", static_cast<std::uint32_t>(entry.pw_uid),
            static_cast<std::uint32_t>(entry.pw_gid), entry.pw_shell ? entry.pw_shell : ""};
}

// Calls `lookup(buffer, size)` (a getXXnam_r) with a buffer that grows while
// it is too small; answers its error number.
template <class Lookup>
int withGrowingBuffer(std::vector<char>& buffer, const Lookup& lookup) {
    for (;;) {
        const int error = lookup(buffer.data(), buffer.size());
        if (error != ERANGE || buffer.size() >= kMaxEntrySize) return error;
        buffer.resize(buffer.size() * 2);
    }
}

class SystemAccountDatabase final : public AccountDatabase {
public:
    SystemAccountDatabase() {
        std::ifstream file("/etc/login.defs");
        std::stringstream text;
        text << file.rdbuf();
        firstLoginUid_ = loginDefsNumber(text.str(), "UID_MIN", 1000);
        firstLoginGid_ = loginDefsNumber(text.str(), "GID_MIN", 1000);
    }

    std::optional<Account> account(const std::string& name) const override {
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* result = nullptr;
        const int error = withGrowingBuffer(buffer, [&](char* data, std::size_t size) {
            return ::getpwnam_r(name.c_str(), &entry, data, size, &result);
        });
        if (error != 0 || result == nullptr) return std::nullopt;
        return accountOf(entry);
    }

    std::optional<Group> group(const std::string& name) const override {
        std::vector<char> buffer(16384);
        struct group entry {};
        struct group* result = nullptr;
        const int error = withGrowingBuffer(buffer, [&](char* data, std::size_t size) {
            return ::getgrnam_r(name.c_str(), &entry, data, size, &result);
        });
        if (error != 0 || result == nullptr) return std::nullopt;
        Group found{static_cast<std::uint32_t>(entry.gr_gid), {}};
        for (char** member = entry.gr_mem; member && *member; ++member) found.members.emplace_back(*member);
        return found;
    }

    std::vector<Account> accounts() const override {
        // The enumeration's position is the process's own.
        static std::mutex enumeration;
        std::lock_guard lock(enumeration);
        std::vector<Account> found;
        std::vector<char> buffer(16384);
        ::setpwent();
        for (;;) {
            passwd entry{};
            passwd* result = nullptr;
            const int error = withGrowingBuffer(
                buffer, [&](char* data, std::size_t size) { return ::getpwent_r(&entry, data, size, &result); });
            if (error != 0 || result == nullptr) break;
            found.push_back(accountOf(entry));
        }
        ::endpwent();
        return found;
    }

    std::uint32_t firstLoginUid() const override { return firstLoginUid_; }
    std::uint32_t firstLoginGid() const override { return firstLoginGid_; }

private:
    std::uint32_t firstLoginUid_;
    std::uint32_t firstLoginGid_;
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view withoutBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

std::optional<std::uint32_t> number(std::string_view text) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    } else if (text.size() > 1 && text[0] == '0') {
        base = 8;
        text.remove_prefix(1);
    }
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

AccountDatabase::Ptr AccountDatabase::system() { return std::make_shared<SystemAccountDatabase>(); }

std::uint32_t loginDefsNumber(std::string_view text, std::string_view name, std::uint32_t fallback) {
    // A setting given twice counts at its lower value: more ids count as login ids.
    std::optional<std::uint32_t> lowest;
    while (!text.empty()) {
        const std::size_t end = std::min(text.size(), text.find('\n'));
        std::string_view line = withoutBlanks(text.substr(0, end));
        text.remove_prefix(std::min(text.size(), end + 1));
        if (!line.starts_with(name) || line.size() == name.size() || !isBlank(line[name.size()])) continue;
        std::string_view value = withoutBlanks(line.substr(name.size()));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (const auto parsed = number(value)) lowest = std::min(lowest.value_or(*parsed), *parsed);
    }
    return lowest.value_or(fallback);
}

}  // namespace zelk::helper
