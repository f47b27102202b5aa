#pragma once

// The privileged helper daemon end to end: a real OpenVPN server in one
// network namespace, the daemon (with a private /etc/resolv.conf) in the
// other, and the signed test binary as its client. Shared by the e2e test
// files of the daemon.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ZelkXPCDataStructures/OvpnHelperAppConnection.h"
#include "ZelkXPCDataStructures/OvpnHelperServiceConnection.h"
#include "platform/ipc/Connection.h"
#include "tests/fixtures/DirectHelperInstaller.h"
#include "tests/fixtures/NetnsOpenVpnServer.h"
#include "tests/fixtures/TunnelChecks.h"
#include "tests/support/TestSupport.h"

namespace zelk::testing::e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kWait = 20s;  // upper bound of one wait; a tunnel comes up in about a second
constexpr const char* kServiceName = "com.zelkvpn.osx.helper";
constexpr const char* kIp = "/usr/sbin/ip";

using testsupport::readFile;
using testsupport::writeFile;

inline void copyExecutable(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
}

// Template lines that make OpenVPN give up root once the tunnel is up.
constexpr const char* kWithoutRoot = "user nobody\ngroup nogroup\n";

// Text for the inside of a template's <xsl:text>: markup escaped, and a
// carriage return kept as a reference (XML reads a raw one as a line feed).
inline std::string xslText(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\r': out += "&#13;"; break;
            default: out += c;
        }
    }
    return out;
}

// The peak resident memory of a process, in kB.
inline std::uint64_t peakMemory(pid_t pid) {
    std::istringstream status(testsupport::readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
    }
    return 0;
}

// A small file of /proc, read raw: its process may end while it is read.
inline std::string procText(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// The children of `daemon` that apply templates, with their state letter ("R": running).
inline std::vector<std::pair<pid_t, std::string>> transformChildren(pid_t daemon) {
    std::vector<std::pair<pid_t, std::string>> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // "pid (name) state ppid ...": the name may hold blanks and parentheses.
        const std::string stat = procText(entry.path() / "stat");
        const auto nameEnd = stat.rfind(')');
        if (nameEnd == std::string::npos) continue;
        std::istringstream fields(stat.substr(nameEnd + 1));
        std::string state;
        pid_t parent = 0;
        if (!(fields >> state >> parent) || parent != daemon) continue;
        if (procText(entry.path() / "cmdline").find("--transform-template") == std::string::npos) continue;
        children.emplace_back(std::stoi(name), state);
    }
    return children;
}

// Waits until `predicate` holds, at most kWait unless told; answers whether it did.
inline bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds bound = kWait) {
    return testsupport::eventually(predicate, bound);
}

// What the daemon sends to the client, as short texts; its raw output apart.
class Recorder final : public xpc::OvpnHelperAppConnection, public testsupport::EventRecorder {
public:
    void ovpnStateChangedWithState(std::int64_t state, std::optional<std::string> identifier) override {
        record("state " + std::to_string(state) + " " + identifier.value_or("-"));
    }
    void ovpnDataUsageWithBytesIn(std::int64_t, std::int64_t) override {}
    void ovpnAssignIpWithIp(const std::string& ip, const std::string& identifier) override {
        record("ip " + ip + " " + identifier);
    }
    void ovpnRawOutputWithOutput(const std::string& output) override {
        std::lock_guard lock(outputMutex_);
        output_ += output + "\n";
    }

    std::string output() {
        std::lock_guard lock(outputMutex_);
        return output_;
    }
    // Waits (bounded by kWait) for an event; answers whether it came.
    bool waitFor(const std::string& event) { return EventRecorder::waitFor(event, 1, kWait); }
    // The state events in order, as their numbers.
    std::vector<std::string> states() {
        std::vector<std::string> states;
        for (const auto& event : events()) {
            if (event.rfind("state ", 0) == 0) states.push_back(event.substr(6, 1));
        }
        return states;
    }

private:
    std::mutex outputMutex_;
    std::string output_;
};

class HelperDaemonE2ETest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::signal(SIGPIPE, SIG_IGN);
        server_ = NetnsOpenVpnServer::startOrSkip(skipReason_).release();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
        if (!server_) GTEST_FAIL() << "no fixture";
        if (!fs::exists(ZELK_E2E_SIGNED_OVPN)) GTEST_SKIP() << "no signed OpenVPN copy (openvpn missing at build time)";
        // What an earlier test had the servers push, whatever became of it.
        server_->setExtraPushes("udp", {});
        server_->setExtraPushes("tcp", {});
        dir_ = std::make_unique<TemporaryDirectory>("zelk-helper-e2e");
        tools_ = dir_->path() / "PrivilegedHelperTools";
        fs::create_directories(tools_);
        copyExecutable(ZELK_E2E_SIGNED_OVPN, tools_ / "ovpn");
        copyExecutable(ZELK_E2E_DNSTOOL, tools_ / "com.zelkvpn.osx.ovpnDnsManager");
        resolvConf_ = dir_->path() / "resolv.conf";
        originalResolvConf_ = "# the namespace's own resolver\nnameserver 192.0.2.53\noptions edns0\n";
        writeFile(resolvConf_, originalResolvConf_);
        socketDirectory_ = dir_->path() / "run";
    }

    void TearDown() override {
        if (connection_) connection_->invalidate();
        connection_.reset();
        if (dir_) {
            stopDaemon();
            // The daemon is built with the sanitizers in test builds: it must stay quiet.
            EXPECT_EQ(daemonOutput().find("Sanitizer"), std::string::npos) << daemonOutput();
        }
        dir_.reset();
    }

    // Starts the daemon in the client namespace with the private resolv.conf;
    // `extraArguments` follow the fixture's own options; `launcher` starts it.
    void startDaemon(const std::vector<std::string>& extraArguments = {},
                     const std::vector<std::string>& launcher = {}) {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        daemonPid_ = zelk::testing::spawnHelperDaemon(server_->clientNamespace(), dir_->path(), ZELK_E2E_HELPER, fds[1],
                                                      false, extraArguments, launcher);
        ::close(fds[1]);
        ASSERT_GT(daemonPid_, 0);
        daemonReader_ = std::thread([this, fd = fds[0]] {
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
                if (n <= 0) continue;
                std::lock_guard lock(daemonOutputMutex_);
                daemonOutput_.append(buffer, static_cast<std::size_t>(n));
            }
            ::close(fd);
        });
        ASSERT_TRUE(eventually([&] { return fs::exists(socketDirectory_ / (std::string(kServiceName) + ".sock")); }))
            << daemonOutput();
    }

    void stopDaemon() {
        if (daemonPid_ > 0) {
            ::kill(daemonPid_, SIGTERM);
            int status = 0;
            if (!eventually([&] { return ::waitpid(daemonPid_, &status, WNOHANG) == daemonPid_; }, 30s)) {
                ::kill(daemonPid_, SIGKILL);
                ::waitpid(daemonPid_, &status, 0);
            }
            daemonPid_ = -1;
        }
        if (daemonReader_.joinable()) daemonReader_.join();
        // Anything the daemon left in the namespace (it should leave nothing).
        for (pid_t pid : NetnsOpenVpnServer::namespacePids(server_->clientNamespace())) ::kill(pid, SIGKILL);
    }

    std::string daemonOutput() {
        std::lock_guard lock(daemonOutputMutex_);
        return daemonOutput_;
    }

    // Connects this (signed) process to the daemon.
    void connectClient() {
        connection_ = platform::Connection::forService(kServiceName, socketDirectory_);
        connection_->setExportedInterface(xpc::OvpnHelperAppConnection::interface());
        connection_->setExportedObject(std::make_shared<xpc::OvpnHelperAppConnectionExporter>(recorder_));
        connection_->setRemoteObjectInterface(xpc::OvpnHelperServiceConnection::interface());
        connection_->resume();
        service_ = std::make_shared<xpc::OvpnHelperServiceConnectionProxy>(connection_->remoteObjectProxy());
    }

    std::optional<std::string> helperVersion() {
        auto promise = std::make_shared<std::promise<std::string>>();
        auto future = promise->get_future();
        service_->helperVersionWithCompletionHandler([promise](std::string version) { promise->set_value(version); });
        if (future.wait_for(kWait) != std::future_status::ready) return std::nullopt;
        return future.get();
    }

    xpc::VPNConfig config(const std::string& proto, const std::string& templateText,
                          std::vector<std::string> dns = {}) {
        return xpc::VPNConfig("e2e.example", server_->serverIp(), std::move(dns), "1", server_->username(),
                              std::vector<std::uint8_t>{1, 2, 3}, false, {},
                              xpc::VPNProtocol(proto == "tcp" ? "openvpn_tcp" : "openvpn_udp"), false,
                              std::vector<std::uint8_t>(templateText.begin(), templateText.end()), std::nullopt);
    }

    // Sends a connect request; answers the error of the reply, or none once
    // the daemon has finished with the request without replying (success).
    std::optional<platform::ErrorObject> connect(const xpc::VPNConfig& container, const std::string& password) {
        using Outcome = std::optional<platform::ErrorObject>;
        auto promise = std::make_shared<std::promise<Outcome>>();
        auto settle = [promise](Outcome outcome) {
            try {
                promise->set_value(std::move(outcome));
            } catch (const std::future_error&) {
            }
        };
        auto future = promise->get_future();
        xpc::OvpnHelperServiceConnectionProxy proxy(
            connection_->remoteObjectProxyWithErrorHandler([settle](const platform::ErrorObject& error) {
                // No reply will come: the request was served without an error.
                settle(error.code == static_cast<std::int64_t>(platform::IPCErrorCode::replyDropped) ? Outcome()
                                                                                                     : Outcome(error));
            }));
        proxy.ovpnConnectWithPropertiesContainer(container, "/unused", "unused", password,
                                                 [settle](Outcome error) { settle(std::move(error)); });
        if (future.wait_for(kWait) != std::future_status::ready) {
            return platform::ErrorObject{"test", -1, "no answer to the connect request"};
        }
        return future.get();
    }

    std::string ipOutput(const std::vector<std::string>& args) {
        std::vector<std::string> full = {kIp, "-n", server_->clientNamespace()};
        full.insert(full.end(), args.begin(), args.end());
        return programOutput(full, 10s);
    }

    std::vector<pid_t> openVpnPids() { return zelk::testing::openVpnPids(server_->clientNamespace()); }

    // The resolv.conf that the daemon's namespace sees (the bind-mounted file).
    std::string resolvConf() { return readFile(resolvConf_); }

    // Sends bytes through the tunnel to a listener on the server's tunnel address.
    bool trafficCrossesTunnel(const std::string& serverTunnelIp) {
        int listener = -1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(45678);
        ::inet_pton(AF_INET, serverTunnelIp.c_str(), &address.sin_addr);
        inNetworkNamespace(server_->serverNamespace(), [&] {
            listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int yes = 1;
            ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(listener, 1) != 0) {
                ::close(listener);
                listener = -1;
            }
        });
        if (listener < 0) return false;
        bool crossed = false;
        std::thread acceptor([&] {
            pollfd pfd{listener, POLLIN, 0};
            if (::poll(&pfd, 1, 10000) != 1) return;
            const int peer = ::accept(listener, nullptr, nullptr);
            if (peer < 0) return;
            char buffer[4] = {};
            crossed = ::recv(peer, buffer, 4, MSG_WAITALL) == 4 && std::string(buffer, 4) == "zelk";
            ::close(peer);
        });
        inNetworkNamespace(server_->clientNamespace(), [&] {
            const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            timeval timeout{5, 0};
            ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
            if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                [[maybe_unused]] auto sent = ::send(client, "zelk", 4, MSG_NOSIGNAL);
            }
            ::close(client);
        });
        acceptor.join();
        ::close(listener);
        return crossed;
    }

    const std::string identifier() const { return server_->serverIp(); }

    static inline std::string skipReason_;
    static inline NetnsOpenVpnServer* server_ = nullptr;

    std::unique_ptr<TemporaryDirectory> dir_;
    fs::path tools_, resolvConf_, socketDirectory_;
    std::string originalResolvConf_;
    pid_t daemonPid_ = -1;
    std::thread daemonReader_;
    std::mutex daemonOutputMutex_;
    std::string daemonOutput_;
    std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
    platform::Connection::Ptr connection_;
    std::shared_ptr<xpc::OvpnHelperServiceConnectionProxy> service_;
};

}  // namespace zelk::testing::e2e
