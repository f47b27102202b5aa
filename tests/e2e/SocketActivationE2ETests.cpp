// The daemon started by socket activation (systemd-socket-activate stands in
// for the socket unit): it serves on the socket it is handed, and refuses one
// that is bound elsewhere or that admits more peers than its own would.

#include <sys/stat.h>

#include "tests/e2e/HelperDaemonFixture.h"

using namespace zelk;
using namespace zelk::testing;
using namespace zelk::testing::e2e;
using namespace std::chrono_literals;

namespace {

constexpr const char* kActivate = "/usr/bin/systemd-socket-activate";

TEST_F(HelperDaemonE2ETest, TakesTheSocketItIsHandedOnlyWhenItIsItsOwnAndNoWider) {
    if (!fs::exists(kActivate)) GTEST_SKIP() << "no systemd-socket-activate";
    struct Case {
        const char* name;
        mode_t mode;                         // given to the socket file before the daemon starts
        std::vector<std::string> arguments;  // after the fixture's own
        std::string refusal;                 // empty: the daemon serves
    };
    const fs::path elsewhere = dir_->path() / "elsewhere";
    const std::vector<Case> cases = {
        {"its own socket, owner only", 0600, {}, ""},
        {"a socket its group may connect to", 0660, {}, "admits more peers than it should"},
        {"a socket anyone may connect to", 0666, {}, "admits more peers than it should"},
        {"a socket bound to another path", 0600, {"--service-directory", elsewhere.string()}, "is not bound to"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(socketDirectory_);
        fs::create_directories(socketDirectory_);
        fs::create_directories(elsewhere);
        const auto socket = socketDirectory_ / (std::string(kServiceName) + ".sock");
        startDaemon(c.arguments, {kActivate, "-l", socket.string()});
        ASSERT_EQ(::chmod(socket.c_str(), c.mode), 0);
        struct stat handed {};
        ASSERT_EQ(::lstat(socket.c_str(), &handed), 0);
        // The daemon starts when a peer connects.
        connectClient();
        if (c.refusal.empty()) {
            EXPECT_EQ(helperVersion(), "2.2.2") << daemonOutput();
            struct stat served {};
            ASSERT_EQ(::lstat(socket.c_str(), &served), 0);
            EXPECT_EQ(served.st_ino, handed.st_ino) << "the daemon bound a socket of its own";
        } else {
            int status = 0;
            // The sanitizer build starts slowly on a loaded machine.
            ASSERT_TRUE(eventually([&] { return ::waitpid(daemonPid_, &status, WNOHANG) == daemonPid_; }, 60s))
                << daemonOutput();
            daemonPid_ = -1;
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
            EXPECT_NE(daemonOutput().find(c.refusal), std::string::npos) << daemonOutput();
        }
        connection_->invalidate();
        connection_.reset();
        stopDaemon();
    }
}

}  // namespace
