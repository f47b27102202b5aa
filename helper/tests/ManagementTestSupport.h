#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "helper/OvpnClientDriver.h"
#include "tests/support/TestSupport.h"

namespace zelk::helper::testing {

using namespace std::chrono_literals;

// Upper bound for any single wait in these tests; they normally finish in milliseconds.
constexpr auto kWaitBound = 5s;

// Records the client's reports as short texts, for waiting and comparing.
class RecordingDelegate : public OvpnClientDriverDelegateProtocol, public testsupport::EventRecorder {
public:
    void ovpnStateCommandReceived(const OvpnStateCommand& command) override {
        static const char* names[] = {"unknown", "exiting", "reconnecting", "connected"};
        record(std::string("state:") + names[static_cast<int>(command.state)] + ":" + command.description + ":" +
               command.localIp + ":" + command.remoteIp);
    }
    void ovpnDataUsageReceived(const OvpnDataUsage& usage) override {
        record("usage:" + std::to_string(usage.bytesIn) + ":" + std::to_string(usage.bytesOut));
    }
    void ovpnClientErrorOccurred() override { record("error"); }
};

// Waits (bounded) until the client has been freed, which happens only after
// its thread has ended.
inline bool waitUntilFreed(const std::weak_ptr<OvpnClientDriver>& client) {
    return testsupport::eventually([&] { return client.expired(); }, kWaitBound, 2ms);
}

// A management interface played by the test: one connection on a Unix
// socket in a temporary folder, driven step by step.
class ScriptedServer {
public:
    ScriptedServer() : socketPath_((directory_.path() / "mgmt.sock").string()) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 1);
    }
    ~ScriptedServer() {
        if (connection_ >= 0) ::close(connection_);
        ::close(listener_);
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    const std::string& socketPath() const { return socketPath_; }

    bool accept() {
        pollfd fd{listener_, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(std::chrono::milliseconds(kWaitBound).count())) != 1) return false;
        connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        return connection_ >= 0;
    }

    void send(const std::string& bytes) {
        [[maybe_unused]] const auto n = ::send(connection_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    // The next line the client wrote (CR LF removed), or none when the
    // client closed the connection or nothing came within the bound.
    std::optional<std::string> readLine() {
        for (;;) {
            const auto end = received_.find("\r\n");
            if (end != std::string::npos) {
                std::string line = received_.substr(0, end);
                received_.erase(0, end + 2);
                return line;
            }
            if (!receiveMore(kWaitBound)) return std::nullopt;
        }
    }

    // Whether the client closed the connection (within the bound), having
    // written nothing more.
    bool readsEndOfStream() {
        while (receiveMore(kWaitBound)) {
        }
        return eof_ && received_.empty();
    }

    // Whether nothing arrives for a short while (for checks that something is NOT sent).
    bool staysQuiet() { return !receiveMore(200ms) && received_.empty(); }

    void closeConnection() {
        ::close(connection_);
        connection_ = -1;
    }
    // Closes while what the client wrote is still unread, which the client
    // sees as a reset rather than an orderly end.
    void resetConnection() {
        pollfd fd{connection_, POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(std::chrono::milliseconds(kWaitBound).count()));
        closeConnection();
    }

private:
    bool receiveMore(std::chrono::milliseconds bound) {
        if (eof_) return false;
        pollfd fd{connection_, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(bound.count())) != 1) return false;
        char buffer[4096];
        const ssize_t n = ::recv(connection_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        received_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    testsupport::TemporaryDirectory directory_;
    std::string socketPath_;
    int listener_ = -1;
    int connection_ = -1;
    bool eof_ = false;
    std::string received_;
};

}  // namespace zelk::helper::testing
