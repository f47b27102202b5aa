#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "helper/TransformSandbox.h"
#include "helper/ZelkOVPNConfigProvider/ConfigFileCreator.h"
#include "tests/support/TestSupport.h"

namespace zelk::helper {
namespace {

using TransformSandbox::Runtime;

// Ends the calling process at once, without anything the C library or a
// sanitizer would do on the way: the test binary's sanitizer makes calls that
// only the filter's sanitizer variant allows (before any call that does not
// return, too, so this one is not declared so).
void endWith(int code) {
#if defined(__x86_64__)
    asm volatile("syscall" : : "a"(SYS_exit_group), "D"(code) : "rcx", "r11", "memory");
#else
    ::syscall(SYS_exit_group, code);
#endif
}

// A forked child that enters the sandbox, then waits for one byte on a pipe
// and runs `work`, ending with its answer.
class SandboxedChild {
public:
    SandboxedChild(Runtime runtime, const std::function<int()>& work) {
        int go[2];
        if (::pipe2(go, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(go[1]);
            if (!TransformSandbox::enter(runtime)) endWith(100);
            char byte = 0;
            if (::read(go[0], &byte, 1) != 1) endWith(101);
            endWith(work());
        }
        ::close(go[0]);
        go_ = go[1];
    }
    ~SandboxedChild() {
        if (go_ >= 0) ::close(go_);
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }

    // Whether the child waits for its byte, having entered the sandbox.
    bool waits() {
        return testsupport::eventually([&] {
            const std::string syscall = testsupport::readFile("/proc/" + std::to_string(pid_) + "/syscall");
            return syscall.starts_with(std::to_string(SYS_read) + " ");
        });
    }

    // Lets the child run its work; answers its wait status.
    int finish() {
        const char byte = 1;
        EXPECT_EQ(::write(go_, &byte, 1), 1);
        int status = 0;
        EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
        reaped_ = true;
        return status;
    }

private:
    pid_t pid_ = -1;
    int go_ = -1;
    bool reaped_ = false;
};

class TransformSandboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root (gives up root's ids)";
    }
};

TEST_F(TransformSandboxTest, TheChildHoldsNothingOfRoot) {
    for (const Runtime runtime : {Runtime::plain, Runtime::sanitizer}) {
        SCOPED_TRACE(static_cast<int>(runtime));
        SandboxedChild child(runtime, [] { return 0; });
        ASSERT_TRUE(child.waits());
        const auto status = [&](std::string_view key) { return testsupport::processStatus(child.pid(), key); };
        EXPECT_EQ(status("Uid"), "65534\t65534\t65534\t65534");
        EXPECT_EQ(status("Gid"), "65534\t65534\t65534\t65534");
        EXPECT_EQ(status("Groups"), "");
        for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"})
            EXPECT_EQ(status(set), "0000000000000000") << set;
        EXPECT_EQ(status("NoNewPrivs"), "1");
        EXPECT_EQ(status("Seccomp"), "2");
        // Not dumpable: its /proc files stay root's, out of reach of other processes of nobody.
        const std::string proc = "/proc/" + std::to_string(child.pid());
        struct stat info {};
        ASSERT_EQ(::stat((proc + "/environ").c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 0u);
        EXPECT_EQ(WEXITSTATUS(child.finish()), 0);
    }
}

// What code that took over the transform would try next.
TEST_F(TransformSandboxTest, RefusesWhatTheTransformDoesNotNeed) {
    struct Case {
        const char* name;
        std::function<int()> attempt;  // answers errno, or 0 when the call worked
        int plain;                     // the wait status's signal, or the exit code when no signal
        int sanitizer;
    };
    const auto answer = [](long result) { return result < 0 ? errno : 0; };
    constexpr int killed = -SIGSYS;
    const std::vector<Case> cases = {
        {"a socket", [&] { return answer(::socket(AF_INET, SOCK_STREAM, 0)); }, killed, killed},
        {"a program",
         [&] {
             char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
             return answer(::execve("/bin/true", argv, nullptr));
         },
         killed, killed},
        {"a signal to another process", [&] { return answer(::kill(1, 0)); }, killed, killed},
        {"root's ids again", [&] { return answer(::syscall(SYS_setresuid, 0, 0, 0)); }, killed, killed},
        {"a file to write",
         [&] { return answer(::open("/tmp/zelk-sandbox-test", O_WRONLY | O_CREAT | O_CLOEXEC, 0600)); }, EACCES,
         EACCES},
        {"a file to read", [&] { return answer(::open("/etc/passwd", O_RDONLY | O_CLOEXEC)); }, EACCES, 0},
        {"executable memory",
         [&] {
             void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             return page == MAP_FAILED ? errno : 0;
         },
         EPERM, EPERM},
        {"memory made executable",
         [&] {
             void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             if (page == MAP_FAILED) return -1;
             return answer(::mprotect(page, 4096, PROT_READ | PROT_EXEC));
         },
         EPERM, EPERM},
        {"a new process",
         [&] {
             const long child = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
             if (child == 0) endWith(0);
             return answer(child);
         },
         killed, 0},
        {"being traced", [&] { return answer(::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr)); }, killed, 0},
#if defined(__x86_64__)
        // 12 is chdir there and brk here, which is allowed.
        {"a call of the 32-bit numbering",
         [&] {
             long result = 12;
             asm volatile("int $0x80" : "+a"(result) : "b"(0) : "memory");
             return result < 0 ? static_cast<int>(-result) : 0;
         },
         killed, killed},
        {"a call of the x32 numbering", [&] { return answer(::syscall(__X32_SYSCALL_BIT | SYS_getpid)); }, killed,
         killed},
#endif
    };
    for (const auto& c : cases) {
        for (const Runtime runtime : {Runtime::plain, Runtime::sanitizer}) {
            SCOPED_TRACE(std::string(c.name) + (runtime == Runtime::plain ? " (plain)" : " (sanitizer)"));
            const int expected = runtime == Runtime::plain ? c.plain : c.sanitizer;
            SandboxedChild child(runtime, c.attempt);
            const int status = child.finish();
            if (expected < 0) {
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == -expected) << status;
            } else {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == expected) << status;
            }
        }
    }
}

// Every build that ships runs the plain filter, which no other test meets:
// the transform itself must run under it.
TEST_F(TransformSandboxTest, ATemplateIsAppliedInsideIt) {
    const std::string stylesheet =
        R"(<?xml version="1.0"?><xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">)"
        R"(<xsl:output method="text"/><xsl:template match="/">remote <xsl:value-of select="config/ips/ip/@address"/>)"
        R"(<xsl:text> </xsl:text><xsl:value-of select="config/technology/@identifier"/></xsl:template>)"
        R"(</xsl:stylesheet>)";
    for (const Runtime runtime : {Runtime::plain, Runtime::sanitizer}) {
        SCOPED_TRACE(static_cast<int>(runtime));
        int answer[2];
        ASSERT_EQ(::pipe2(answer, O_CLOEXEC), 0);
        SandboxedChild child(runtime, [&] {
            try {
                const auto bytes = ConfigFileCreator().generateConfigData(
                    {"192.0.2.7", "openvpn_udp", std::vector<std::uint8_t>(stylesheet.begin(), stylesheet.end())});
                return ::write(answer[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) ? 0 : 1;
            } catch (const std::exception&) {
                return 2;
            }
        });
        ::close(answer[1]);
        const int status = child.finish();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        char buffer[256];
        const ssize_t n = ::read(answer[0], buffer, sizeof buffer);
        ::close(answer[0]);
        EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "remote 192.0.2.7 openvpn_udp");
    }
}

}  // namespace
}  // namespace zelk::helper
