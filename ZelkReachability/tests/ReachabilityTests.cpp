/*
 * Checks how Reachability turns connection flags, missing flags and refused queries into its two
 * yes-or-no answers. The fixture puts a fake flag source behind the static Reachability calls, and
 * each test sets what the fake will answer, makes the calls and then looks at the requests the
 * fake recorded. The fake also counts its living targets, so a query that is kept too long shows
 * up as a count above zero.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "ZelkReachability/Reachability.h"

using zelk::reachability::Reachability;
using namespace zelk::platform;

namespace {

// A flag source whose answers the test sets, recording what it is asked.
class FakeReachability final : public ReachabilityProviding {
public:
    struct Request {
        sa_family_t family;
        socklen_t length;
        // True when every byte after the family field is zero, so port, address and the IPv6
        // extras are all covered by one check.
        bool zeroButFamily;
    };

    bool canCreateIPv4 = true;
    bool canCreateIPv6 = true;
    std::optional<ReachabilityFlags> flags;
    std::vector<Request> requests;
    // Raised by the constructor of Target and lowered by its destructor.
    int liveTargets = 0;

    std::unique_ptr<ReachabilityTarget> createWithAddress(const sockaddr* address, socklen_t length) override {
        sa_family_t family;
        // Reads the family from the very start of the structure, which relies on sa_family being
        // its first member, as on Linux.
        std::memcpy(&family, address, sizeof(family));
        auto bytes = reinterpret_cast<const std::uint8_t*>(address);
        bool zero = std::all_of(bytes + sizeof(family), bytes + length, [](std::uint8_t b) { return b == 0; });
        // Recorded before the refusal below, so a query that could not be created still counts as
        // a request. The fallback tests depend on this.
        requests.push_back({family, length, zero});
        // Any family other than AF_INET is answered by the IPv6 switch.
        bool creatable = family == AF_INET ? canCreateIPv4 : canCreateIPv6;
        if (!creatable) return nullptr;
        return std::make_unique<Target>(*this);
    }

private:
    // Keeps only a reference to the fake, so the fake must outlive its targets. The flags are read
    // when asked for, not when the target is made.
    struct Target final : ReachabilityTarget {
        explicit Target(FakeReachability& fake) : owner(fake) { ++owner.liveTargets; }
        ~Target() override { --owner.liveTargets; }
        std::optional<ReachabilityFlags> flags() override { return owner.flags; }
        FakeReachability& owner;
    };
};

class ReachabilityTest : public ::testing::Test {
protected:
    void SetUp() override { Reachability::setFlagSource(fake_); }
    // The source is set through a static call and would otherwise stay in place after this test's
    // fixture is gone.
    void TearDown() override { Reachability::setFlagSource(nullptr); }

    std::shared_ptr<FakeReachability> fake_ = std::make_shared<FakeReachability>();
};

}  // namespace

TEST_F(ReachabilityTest, FlagTable) {
    using namespace ReachabilityFlag;
    struct Case {
        const char* name;
        std::optional<ReachabilityFlags> flags;
        bool reachable;
        bool connected;
    };
    const Case cases[] = {
        {"reachable", reachable, true, true},
        {"reachable and connection required", reachable | connectionRequired, true, false},
        {"reachable with other bits", reachable | transientConnection | 0x10000, true, true},
        {"transient connection only", transientConnection, false, false},
        {"connection required only", connectionRequired, false, false},
        {"other bits only", transientConnection | 0x8 | 0x20000, false, false},
        {"no bits", 0u, false, false},
        {"query failing", std::nullopt, false, false},
    };
    // Eight rows with two calls each must give 16 requests. The count also shows that a target
    // whose flags are missing does not lead to a second, IPv6 query.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_->flags = c.flags;
        EXPECT_EQ(Reachability::isNetworkReachable(), c.reachable);
        EXPECT_EQ(Reachability::isConnectedToNetwork(), c.connected);
    }
    // Every call made its own query and released it.
    EXPECT_EQ(fake_->requests.size(), 2 * std::size(cases));
    EXPECT_EQ(fake_->liveTargets, 0);
}

TEST_F(ReachabilityTest, AsksForTheIPv4ZeroAddressAndOnlyThen) {
    fake_->flags = ReachabilityFlag::reachable;
    EXPECT_TRUE(Reachability::isConnectedToNetwork());
    // Stops the test here on a mismatch, so that the indexing below cannot run past the end of the
    // vector.
    ASSERT_EQ(fake_->requests.size(), 1u);
    EXPECT_EQ(fake_->requests[0].family, AF_INET);
    // The size of sockaddr_in; the IPv6 counterpart, sockaddr_in6, takes 28 bytes.
    EXPECT_EQ(fake_->requests[0].length, 16u);
    EXPECT_TRUE(fake_->requests[0].zeroButFamily);
}

TEST_F(ReachabilityTest, FallsBackToTheIPv6ZeroAddressWhenIPv4CannotBeAsked) {
    fake_->canCreateIPv4 = false;
    fake_->flags = ReachabilityFlag::reachable;
    EXPECT_TRUE(Reachability::isNetworkReachable());
    EXPECT_TRUE(Reachability::isConnectedToNetwork());
    // Two calls, each trying IPv4 first and then IPv6, so entries 0 and 1 belong to the first
    // call.
    ASSERT_EQ(fake_->requests.size(), 4u);
    EXPECT_EQ(fake_->requests[0].family, AF_INET);
    EXPECT_EQ(fake_->requests[1].family, AF_INET6);
    EXPECT_EQ(fake_->requests[1].length, 28u);
    EXPECT_TRUE(fake_->requests[1].zeroButFamily);
    EXPECT_EQ(fake_->liveTargets, 0);
}

TEST_F(ReachabilityTest, NoQueryAtAllMeansNotReachable) {
    fake_->canCreateIPv4 = false;
    fake_->canCreateIPv6 = false;
    fake_->flags = ReachabilityFlag::reachable;  // never read
    EXPECT_FALSE(Reachability::isNetworkReachable());
    EXPECT_FALSE(Reachability::isConnectedToNetwork());
    EXPECT_EQ(fake_->requests.size(), 4u);
}
