/*
 * Tests the per-user lock and the socket beside it within one process, where two UserInstance
 * objects stand for two programs. One takes the lock and listens on this thread's event loop; the
 * other finds it busy and sends its links over the socket. Blocking clients therefore run on a
 * second thread through whileServing, and rawRequest sends bytes that do not come from the
 * encoder. The refusals are tested too: foreign or loose folders give no lock, and malformed
 * requests get no answer.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/UserInstance.h"
#include "tests/fixtures/dbus/PrivateBuses.h"

namespace zelk::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::runEventsUntil;
using Lock = UserInstance::Lock;

const std::string kIdentifier = "com.zelkvpn.osx";

/// Runs `work` on a thread of its own while Qt's events run here (the holder serves on this thread).
template <class Work>
auto whileServing(Work work) {
    auto result = std::async(std::launch::async, std::move(work));
    // The limit of 40 s exceeds the 20 s sends and the 15 s waits in rawRequest. get() waits for
    // the thread even after a failed expectation, so work must end by itself.
    EXPECT_TRUE(runEventsUntil([&] { return result.wait_for(0ms) == std::future_status::ready; }, 40s));
    return result.get();
}

/// Sends `request` on the socket as any program of the user could, and answers the reply.
std::string rawRequest(const fs::path& socket, const std::string& request, bool finish = true) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        // Differs from the empty reply of a dropped request, so a test that expects no answer
        // cannot pass for lack of a connection.
        return "no connection";
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        // The holder may close before it has taken all of an oversized request; MSG_NOSIGNAL turns
        // the SIGPIPE that would end the test program into an error that stops the loop.
        const ssize_t count = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (count <= 0) break;
        sent += static_cast<std::size_t>(count);
    }
    // Closing only the sending half marks the end of the request and leaves the socket open for
    // the reply. With finish false the holder sees no end.
    if (finish) ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buffer[64];
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    while (::poll(&p, 1, 15000) == 1) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return reply;
}

class UserInstanceTest : public ::testing::Test {
protected:
    void SetUp() override { fs::permissions(runtime_.path(), fs::perms::owner_all); }

    testsupport::TemporaryDirectory runtime_{"zelk-runtime"};
};

TEST_F(UserInstanceTest, FoldersAndLocksThatAreNotTheUsersOwnGiveNoLock) {
    // Never created by the test. The linked lock points here, so a file at this path would mean
    // that opening the lock followed the link.
    const fs::path elsewhere = runtime_ / "elsewhere";
    struct Case {
        std::string name;
        std::function<fs::path()> make;  // the runtime folder
    };
    std::vector<Case> cases{
        {"a folder others may enter",
         [&] {
             fs::create_directory(runtime_ / "loose");
             fs::permissions(runtime_ / "loose", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                     fs::perms::others_read | fs::perms::others_exec);
             return runtime_ / "loose";
         }},
        {"a link to a private folder",
         [&] {
             // The target is the fixture's own private folder, so the link alone is the reason for
             // the refusal.
             fs::create_directory_symlink(runtime_.path(), runtime_ / "link");
             return runtime_ / "link";
         }},
        {"a lock that is a link",
         [&] {
             fs::create_directory(runtime_ / "linked-lock");
             fs::permissions(runtime_ / "linked-lock", fs::perms::owner_all);
             fs::create_symlink(elsewhere, runtime_ / "linked-lock" / (kIdentifier + ".lock"));
             return runtime_ / "linked-lock";
         }},
        {"a lock that is a folder",
         [&] {
             fs::create_directories(runtime_ / "folder-lock" / (kIdentifier + ".lock"));
             fs::permissions(runtime_ / "folder-lock", fs::perms::owner_all);
             return runtime_ / "folder-lock";
         }},
    };
    // Giving a folder to another user takes root's rights, so other users skip this case.
    if (::geteuid() == 0) {
        cases.push_back({"another user's folder", [&] {
                             fs::create_directory(runtime_ / "foreign");
                             fs::permissions(runtime_ / "foreign", fs::perms::owner_all);
                             EXPECT_EQ(::chown((runtime_ / "foreign").c_str(), 65534, 65534), 0);
                             return runtime_ / "foreign";
                         }});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UserInstance instance(kIdentifier, c.make());
        const auto taken = instance.take();
        EXPECT_EQ(taken.lock, Lock::unavailable);
        EXPECT_FALSE(taken.reason.empty());
    }
    EXPECT_FALSE(fs::exists(elsewhere)) << "the lock's link was followed";
}

TEST_F(UserInstanceTest, OneHolderTakesWholeRequestsOfTheUserAndNothingElse) {
    UserInstance holder(kIdentifier, runtime_.path());
    ASSERT_EQ(holder.take().lock, Lock::held);
    std::vector<std::vector<std::string>> delivered;
    std::string error;
    ASSERT_TRUE(holder.listen([&](std::vector<std::string> urls) { delivered.push_back(std::move(urls)); }, error))
        << error;
    EXPECT_EQ((fs::status(runtime_ / (kIdentifier + ".lock")).permissions() & fs::perms::all),
              fs::perms::owner_read | fs::perms::owner_write);

    UserInstance other(kIdentifier, runtime_.path());
    // Both objects are in one process, where fcntl() record locks would not conflict, so the lock
    // must be of a kind that does.
    ASSERT_EQ(other.take().lock, Lock::busy);
    // A peer that connects and never finishes does not hold up the others.
    auto stalled =
        std::async(std::launch::async, [&] { return rawRequest(runtime_ / (kIdentifier + ".socket"), "open", false); });
    const auto sent = whileServing([&] { return other.send({"zelkvpn-sl://a?x=1", "zelkvpn-sl://b c"}, 20s); });
    EXPECT_EQ(sent.outcome, UserInstance::Sent::Outcome::delivered) << sent.error;
    EXPECT_EQ(whileServing([&] { return other.send({}, 20s); }).outcome, UserInstance::Sent::Outcome::delivered);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0], (std::vector<std::string>{"zelkvpn-sl://a?x=1", "zelkvpn-sl://b c"}));
    EXPECT_TRUE(delivered[1].empty()) << "an activation";

    // What is not a whole, well-formed request is dropped unanswered.
    const std::string tooLong =
        "open" + std::string(1, '\0') + std::string(UserInstance::kMaximumRequestSize, 'a') + '\0';
    // Lengths are given because of the NULs inside. tooLong has the right form but is the limit
    // plus 6 bytes: 4 for the verb, two NULs and the maximum number of letters. Then come an
    // unknown verb, open without a link, a link without its closing NUL (4 + 1 + 14 = 19 bytes)
    // and an activation with an argument.
    for (const std::string& request : {tooLong, std::string("launch\0x\0", 9), std::string("open\0", 5),
                                       std::string("open\0zelkvpn-sl://a", 19), std::string("activate\0x\0", 11)}) {
        EXPECT_EQ(whileServing([&] { return rawRequest(runtime_ / (kIdentifier + ".socket"), request); }), "")
            << request.substr(0, 20);
    }
    EXPECT_EQ(whileServing([&] { return stalled.get(); }), "") << "the stalled peer is let go";
    EXPECT_EQ(delivered.size(), 2u);

    // Given up, the lock goes to the next process, and the socket with it.
    holder.release();
    EXPECT_FALSE(fs::exists(runtime_ / (kIdentifier + ".socket")));
    EXPECT_EQ(other.take().lock, Lock::held);
}

TEST(UserInstanceRequest, RoundTripsLinksAndActivations) {
    // Spaces and line breaks inside a link must survive, so neither can serve as a bare separator
    // in the encoding.
    for (const auto& urls : std::vector<std::vector<std::string>>{{}, {"zelkvpn-sl://x"}, {"a b", "c\nd"}}) {
        EXPECT_EQ(UserInstance::decodeRequest(UserInstance::encodeRequest(urls)), urls);
    }
}

}  // namespace
}  // namespace zelk::platform
