#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/ipc/AcceptQuota.h"
#include "platform/ipc/Listener.h"
#include "tests/support/TestSupport.h"

using namespace zelk::platform;
using namespace std::chrono_literals;

namespace {

TEST(IpcAcceptQuota, BoundsEachUserAndAllUsersAndGivesBackWhatClosedSocketsHeld) {
    auto quota =
        std::make_shared<AcceptQuota>(AcceptLimits{.perUser = 3, .undecidedPerUser = 2, .undecided = 3, .open = 5});
    constexpr uid_t alice = 1000, bob = 1001, carol = 1002, root = 0;

    auto a1 = quota->admit(alice);
    auto a2 = quota->admit(alice);
    ASSERT_TRUE(a1 && a2);
    EXPECT_FALSE(quota->admit(alice)) << "a user's undecided sockets";
    auto b1 = quota->admit(bob);
    ASSERT_TRUE(b1);
    EXPECT_FALSE(quota->admit(carol)) << "all users' undecided sockets";
    auto r1 = quota->admit(root);
    EXPECT_TRUE(r1) << "root is bound by the open sockets only";

    a1->decide();
    a1->decide();  // once only
    auto a3 = quota->admit(alice);
    ASSERT_TRUE(a3);
    EXPECT_FALSE(quota->hasRoom());
    EXPECT_FALSE(quota->admit(carol)) << "all open sockets";
    EXPECT_FALSE(quota->admit(root)) << "all open sockets, root's too";

    a2->decide();
    a3->decide();
    r1.reset();
    EXPECT_TRUE(quota->hasRoom());
    EXPECT_FALSE(quota->admit(alice)) << "a user's open sockets, decided or not";
    a1.reset();
    EXPECT_TRUE(quota->admit(alice)) << "a closed socket's place";

    // An undecided socket that closes gives back its undecided place too.
    b1.reset();
    auto c1 = quota->admit(carol);
    auto c2 = quota->admit(carol);
    EXPECT_TRUE(c1 && c2);
}

constexpr auto kWait = 10s;

/// What a test child cannot report through gtest: it says what failed and ends.
#define REQUIRE(condition)                                                               \
    do {                                                                                 \
        if (!(condition)) {                                                              \
            std::fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
            std::_Exit(1);                                                               \
        }                                                                                \
    } while (false)

/// Keeps every new connection, undecided, until the test lets it go.
class Keeper final : public ListenerDelegate {
public:
    bool shouldAcceptNewConnection(Listener&, const Connection::Ptr& connection) override {
        std::lock_guard lock(mutex);
        kept.push_back(connection);
        return true;
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return kept.size();
    }
    void letGo(std::size_t index) {
        std::lock_guard lock(mutex);
        kept.at(index)->invalidate();
    }
    std::mutex mutex;
    std::vector<Connection::Ptr> kept;
};

bool connectTo(int fd, const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

/// Whether the other end closes `fd` within `bound`.
bool closedWithin(int fd, std::chrono::milliseconds bound) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    char byte = 0;
    return ::poll(&p, 1, static_cast<int>(bound.count())) == 1 && ::read(fd, &byte, 1) == 0;
}

std::size_t openDescriptors() {
    const std::filesystem::directory_iterator entries("/proc/self/fd");
    return static_cast<std::size_t>(std::distance(entries, std::filesystem::directory_iterator())) - 1;
}

/// The body of the child: a listener in a process that runs out of descriptors.
void runOutOfDescriptors() {
    const zelk::testsupport::TemporaryDirectory temporary("zelk-ipc");
    // The clients' sockets are made first: connecting them needs no descriptor.
    std::vector<int> clients(6);
    for (int& fd : clients) REQUIRE((fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) >= 0);
    rlimit files{};
    REQUIRE(::getrlimit(RLIMIT_NOFILE, &files) == 0);
    files.rlim_cur = openDescriptors() + 40;
    REQUIRE(::setrlimit(RLIMIT_NOFILE, &files) == 0);

    auto keeper = std::make_shared<Keeper>();
    ListenerOptions options{.directory = temporary.path()};
    options.limits.open = 3;
    auto listener = Listener::forService("com.zelkvpn.test", options);
    listener->setDelegate(keeper);
    listener->resume();
    const auto& path = listener->socketPath();

    // No descriptor left at all: accept() fails; the peer is closed, not kept waiting.
    std::vector<int> filler;
    for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
    REQUIRE(errno == EMFILE);
    REQUIRE(connectTo(clients[0], path));
    REQUIRE(closedWithin(clients[0], kWait));

    // One left: the socket is accepted, its connection cannot be built; the peer is closed.
    ::close(filler.back());
    filler.pop_back();
    REQUIRE(connectTo(clients[1], path));
    REQUIRE(closedWithin(clients[1], kWait));
    REQUIRE(keeper->count() == 0);

    // Descriptors again: the listener goes on accepting.
    for (int fd : filler) ::close(fd);
    for (int i = 2; i < 5; ++i) REQUIRE(connectTo(clients[i], path));
    REQUIRE(zelk::testsupport::eventually([&] { return keeper->count() == 3; }, kWait));

    // Three sockets open, the bound: the next peer waits, neither taken nor closed,
    // until one of them closes.
    REQUIRE(connectTo(clients[5], path));
    REQUIRE(!closedWithin(clients[5], 300ms));
    REQUIRE(keeper->count() == 3);
    keeper->letGo(0);
    REQUIRE(closedWithin(clients[2], kWait));
    REQUIRE(zelk::testsupport::eventually([&] { return keeper->count() == 4; }, kWait));

    listener->invalidate();
    std::filesystem::remove_all(temporary.path());
    std::fflush(nullptr);
    std::_Exit(0);  // the listener's threads go with the process
}

TEST(IpcListenerResources, RunningOutOfDescriptorsCostsOnePeerItsConnectionNeverTheProcess) {
    // A process of its own: the descriptor limit is the process's.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(runOutOfDescriptors(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
