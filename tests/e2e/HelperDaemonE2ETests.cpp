// The privileged helper daemon end to end: a real OpenVPN server in one
// network namespace, the daemon (with a private /etc/resolv.conf) in the
// other, and this signed test binary as its client.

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

using namespace zelk;
using namespace zelk::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr auto kWait = 20s;  // upper bound of one wait; a tunnel comes up in about a second
constexpr const char* kServiceName = "com.zelkvpn.osx.helper";
constexpr const char* kIp = "/usr/sbin/ip";

std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

void copyExecutable(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

// Waits (bounded) until `predicate` holds; answers whether it did.
bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds bound = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// What the daemon sends to the client, as short texts.
class Recorder final : public xpc::OvpnHelperAppConnection {
public:
    void ovpnStateChangedWithState(std::int64_t state, std::optional<std::string> identifier) override {
        record("state " + std::to_string(state) + " " + identifier.value_or("-"));
    }
    void ovpnDataUsageWithBytesIn(std::int64_t, std::int64_t) override {}
    void ovpnAssignIpWithIp(const std::string& ip, const std::string& identifier) override {
        record("ip " + ip + " " + identifier);
    }
    void ovpnRawOutputWithOutput(const std::string& output) override {
        std::lock_guard lock(mutex_);
        output_ += output + "\n";
    }

    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::string output() {
        std::lock_guard lock(mutex_);
        return output_;
    }
    // Waits (bounded) for an event; answers whether it came.
    bool waitFor(const std::string& event) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWait, [&] {
            return std::find(events_.begin(), events_.end(), event) != events_.end();
        });
    }
    // The state events in order, as their numbers.
    std::vector<std::string> states() {
        std::vector<std::string> states;
        for (const auto& event : events()) {
            if (event.rfind("state ", 0) == 0) states.push_back(event.substr(6, 1));
        }
        return states;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    void record(std::string event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
    std::string output_;
};

class HelperDaemonE2ETest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::signal(SIGPIPE, SIG_IGN);
        skipReason_ = NetnsOpenVpnServer::skipReason();
        if (!skipReason_.empty()) return;
        try {
            server_ = NetnsOpenVpnServer::start().release();
        } catch (const std::exception& error) {
            skipReason_ = std::string("fixture failed: ") + error.what();
        }
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
        if (!server_) GTEST_FAIL() << "no fixture";
        if (!fs::exists(ZELK_E2E_SIGNED_OVPN)) GTEST_SKIP() << "no signed OpenVPN copy (openvpn missing at build time)";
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

    // Starts the daemon in the client namespace with the private resolv.conf.
    void startDaemon() {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        daemonPid_ = zelk::testing::spawnHelperDaemon(server_->clientNamespace(), dir_->path(), ZELK_E2E_HELPER,
                                                      fds[1], false);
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
        xpc::OvpnHelperServiceConnectionProxy proxy(connection_->remoteObjectProxyWithErrorHandler(
            [settle](const platform::ErrorObject& error) {
                // No reply will come: the request was served without an error.
                settle(error.code == static_cast<std::int64_t>(platform::IPCErrorCode::replyDropped)
                           ? Outcome()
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
        std::string output;
        runProgram(full, 10s, &output);
        return output;
    }

    std::vector<pid_t> openVpnPids() {
        std::vector<pid_t> pids;
        for (pid_t pid : NetnsOpenVpnServer::namespacePids(server_->clientNamespace())) {
            if (readFile("/proc/" + std::to_string(pid) + "/comm") == "ovpn\n") pids.push_back(pid);
        }
        return pids;
    }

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

TEST_F(HelperDaemonE2ETest, ConnectsRoutesAndRestoresDnsOverUdp) {
    startDaemon();
    connectClient();
    ASSERT_EQ(helperVersion(), "2.2.2") << daemonOutput();

    EXPECT_EQ(connect(config("udp", server_->clientTemplate("udp")), server_->password()), std::nullopt);
    ASSERT_TRUE(recorder_->waitFor("state 0 " + identifier())) << recorder_->output();
    // The address report carries OpenVPN's remote address of the tunnel.
    EXPECT_TRUE(recorder_->waitFor("ip " + server_->serverIp() + " " + identifier()));
    EXPECT_EQ(recorder_->states().front(), "0");

    const std::string addresses = ipOutput({"-4", "addr", "show", "dev", "tun0"});
    EXPECT_NE(addresses.find("inet 10.8.0."), std::string::npos) << addresses;
    EXPECT_TRUE(trafficCrossesTunnel(server_->serverTunnelIp("udp")));
    EXPECT_TRUE(eventually([&] { return resolvConf().find("nameserver " + server_->pushedDns()) != std::string::npos; }))
        << resolvConf();
    const std::string routes = ipOutput({"-6", "route", "show", "2000::/3"});
    EXPECT_NE(routes.find("2000::/3 dev tun0"), std::string::npos) << routes << recorder_->output();
    // Global IPv6 traffic goes into the tunnel, not out of the namespace's own link.
    const std::string route = ipOutput({"-6", "route", "get", "2001:db8::1"});
    EXPECT_NE(route.find(" dev tun0"), std::string::npos) << route;
    // A peer that joins while connected is told the state at once.
    {
        auto second = std::make_shared<Recorder>();
        auto connection = platform::Connection::forService(kServiceName, socketDirectory_);
        connection->setExportedInterface(xpc::OvpnHelperAppConnection::interface());
        connection->setExportedObject(std::make_shared<xpc::OvpnHelperAppConnectionExporter>(second));
        connection->setRemoteObjectInterface(xpc::OvpnHelperServiceConnection::interface());
        connection->resume();
        connection->remoteObjectProxy().send(xpc::OvpnHelperServiceConnection::Selector::state, {},
                                             [](std::vector<platform::ArchiveValue>) {});
        EXPECT_TRUE(second->waitFor("state 0 " + identifier()));
        connection->invalidate();
    }

    recorder_->clear();
    service_->ovpnDisconnect();
    ASSERT_TRUE(recorder_->waitFor("state 1 " + identifier())) << daemonOutput();
    EXPECT_EQ(recorder_->states(), (std::vector<std::string>{"4", "1"}));
    EXPECT_EQ(resolvConf(), originalResolvConf_);
    EXPECT_TRUE(openVpnPids().empty());
    EXPECT_EQ(ipOutput({"link", "show", "tun0"}).find("tun0:"), std::string::npos);
}

TEST_F(HelperDaemonE2ETest, WrongPasswordReportsErrorThenDisconnected) {
    startDaemon();
    connectClient();
    EXPECT_EQ(connect(config("udp", server_->clientTemplate("udp")), "not the password"), std::nullopt);
    ASSERT_TRUE(recorder_->waitFor("state 1 " + identifier())) << recorder_->output();
    const auto states = recorder_->states();
    ASSERT_FALSE(states.empty());
    // (A slow handshake may add a reconnection before the refusal.)
    EXPECT_NE(std::find(states.begin(), states.end(), "3"), states.end()) << recorder_->output();
    EXPECT_EQ(states.back(), "1");
    EXPECT_EQ(std::count(states.begin(), states.end(), "0"), 0);
    EXPECT_EQ(resolvConf(), originalResolvConf_);
}

TEST_F(HelperDaemonE2ETest, RefusedRequestsStartNoOpenVpn) {
    startDaemon();
    connectClient();
    struct Case {
        const char* name;
        xpc::VPNConfig container;
        std::string password;
        std::string description;  // start of the error's description
    };
    const std::vector<Case> cases = {
        {"forbidden directive", config("udp", server_->clientTemplate("udp", "up /bin/true\n")), server_->password(),
         "Bad format of config."},
        {"DNS server that is no address", config("udp", server_->clientTemplate("udp"), {"10.0.0.1 restore"}),
         server_->password(), "Invalid connection request: DNS server address"},
        {"line end in the password", config("udp", server_->clientTemplate("udp")), "pass\nsignal SIGTERM",
         "Invalid connection request: password"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = connect(c.container, c.password);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->localizedDescription.rfind(c.description, 0), 0u) << error->localizedDescription;
        EXPECT_TRUE(openVpnPids().empty());
    }
    const auto states = recorder_->states();
    EXPECT_EQ(std::count(states.begin(), states.end(), "0"), 0);
}

TEST_F(HelperDaemonE2ETest, ModifiedOpenVpnIsRefusedWithTheCertificateError) {
    std::string bytes = readFile(tools_ / "ovpn");
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
    writeFile(tools_ / "ovpn", bytes);
    startDaemon();
    connectClient();
    const auto error = connect(config("udp", server_->clientTemplate("udp")), server_->password());
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->localizedDescription.rfind("CodesignValidator check failed with error: Optional(\"", 0), 0u)
        << error->localizedDescription;
    EXPECT_TRUE(openVpnPids().empty());
}

TEST_F(HelperDaemonE2ETest, UnsignedAndForeignSignedPeersAreRefused) {
    startDaemon();
    // A key and certificate that are not the build's.
    const fs::path key = dir_->path() / "foreign.key", cert = dir_->path() / "foreign.pem";
    ASSERT_EQ(runProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string(), "-out", cert.string(),
                          "-days", "1", "-subj", "/CN=someone else"},
                         30s),
              0);
    const fs::path unsignedPeer = dir_->path() / "unsigned-peer", foreignPeer = dir_->path() / "foreign-peer";
    copyExecutable(ZELK_E2E_PEER, unsignedPeer);
    copyExecutable(ZELK_E2E_PEER, foreignPeer);
    ASSERT_EQ(runProgram({ZELK_CODESIGN_TOOL, "sign", "--key", key.string(), "--cert", cert.string(),
                          foreignPeer.string()},
                         30s),
              0);

    std::string output;
    EXPECT_EQ(runProgram({unsignedPeer.string(), socketDirectory_.string()}, 30s, &output), 1) << output;
    EXPECT_TRUE(eventually([&] {
        return daemonOutput().find("shouldAcceptNewConnection codesign validation failed with error: "
                                   "Optional(\"CodesignValidator check failed with error: Optional(\\\"") !=
               std::string::npos;
    })) << daemonOutput();
    output.clear();
    EXPECT_EQ(runProgram({foreignPeer.string(), socketDirectory_.string()}, 30s, &output), 1) << output;
    EXPECT_TRUE(eventually(
        [&] { return daemonOutput().find("shouldAcceptNewConnection codesign is not valid\n") != std::string::npos; }))
        << daemonOutput();

    // The daemon goes on serving signed peers.
    connectClient();
    EXPECT_EQ(helperVersion(), "2.2.2");
}

TEST_F(HelperDaemonE2ETest, ServerGoneReportsReconnectingOverTcp) {
    startDaemon();
    connectClient();
    EXPECT_EQ(connect(config("tcp", server_->clientTemplate("tcp")), server_->password()), std::nullopt);
    ASSERT_TRUE(recorder_->waitFor("state 0 " + identifier())) << recorder_->output();
    server_->stopServer("tcp");
    const bool reconnecting = recorder_->waitFor("state 2 " + identifier());
    server_->startServer("tcp");
    EXPECT_TRUE(reconnecting) << recorder_->output();
    // It comes back once the server is there again, with the IPv6 route.
    recorder_->clear();
    EXPECT_TRUE(recorder_->waitFor("state 0 " + identifier())) << recorder_->output();
    const std::string routes = ipOutput({"-6", "route", "show", "2000::/3"});
    EXPECT_NE(routes.find("2000::/3 dev tun"), std::string::npos) << routes;
}

TEST_F(HelperDaemonE2ETest, ConnectWhileConnectedReplacesTheRunningOpenVpn) {
    startDaemon();
    connectClient();
    EXPECT_EQ(connect(config("udp", server_->clientTemplate("udp")), server_->password()), std::nullopt);
    ASSERT_TRUE(recorder_->waitFor("state 0 " + identifier())) << recorder_->output();
    const auto first = openVpnPids();
    recorder_->clear();
    EXPECT_EQ(connect(config("tcp", server_->clientTemplate("tcp")), server_->password()), std::nullopt);
    ASSERT_TRUE(recorder_->waitFor("state 0 " + identifier())) << recorder_->output();
    const auto states = recorder_->states();
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ((std::vector<std::string>(states.begin(), states.begin() + 2)), (std::vector<std::string>{"4", "1"}));
    const auto second = openVpnPids();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second, first);
    const std::string addresses = ipOutput({"-4", "addr", "show"});
    EXPECT_NE(addresses.find("inet 10.9.0."), std::string::npos) << addresses;
}

TEST_F(HelperDaemonE2ETest, KilledOpenVpnIsReportedAndDnsRestored) {
    startDaemon();
    connectClient();
    EXPECT_EQ(connect(config("udp", server_->clientTemplate("udp")), server_->password()), std::nullopt);
    ASSERT_TRUE(recorder_->waitFor("state 0 " + identifier())) << recorder_->output();
    ASSERT_TRUE(eventually([&] { return resolvConf() != originalResolvConf_; }));
    const auto pids = openVpnPids();
    ASSERT_EQ(pids.size(), 1u);
    ::kill(pids.front(), SIGKILL);
    EXPECT_TRUE(recorder_->waitFor("state 1 " + identifier())) << daemonOutput();
    EXPECT_EQ(resolvConf(), originalResolvConf_) << daemonOutput();
    // A new connection works after that.
    recorder_->clear();
    EXPECT_EQ(connect(config("udp", server_->clientTemplate("udp")), server_->password()), std::nullopt);
    EXPECT_TRUE(recorder_->waitFor("state 0 " + identifier())) << recorder_->output();
}

}  // namespace
