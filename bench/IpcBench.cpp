// Round trip of the helper's version call over the IPC layer (frame, archive,
// interface checks, queues), against a raw Unix-domain socket echo of the same
// frame bytes, in the same run.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "ZelkXPCDataStructures/OvpnHelperAppConnection.h"
#include "ZelkXPCDataStructures/OvpnHelperServiceConnection.h"
#include "platform/ipc/Frame.h"
#include "platform/ipc/Listener.h"
#include "platform/ipc/Message.h"

using namespace zelk::platform;
using namespace zelk::xpc;

namespace {

/// Answers only what the benchmark asks.
class VersionHelper final : public OvpnHelperServiceConnection {
public:
    std::int64_t state() override { return 1; }
    std::string connectionIdentifier() override { return {}; }
    void fetchConnectionStartDateWithCompletionHandler(FetchConnectionStartDateCompletion completion) override {
        completion(std::nullopt);
    }
    void helperVersionWithCompletionHandler(HelperVersionCompletion completion) override { completion("2.2.2"); }
    void ovpnConnectWithPropertiesContainer(const VPNConfig&, const std::string&, const std::string&, const std::string&,
                                            ConnectReply) override {}
    void ovpnDisconnect() override {}
};

class Accepting final : public ListenerDelegate {
public:
    bool shouldAcceptNewConnection(Listener&, const Connection::Ptr& connection) override {
        connection->setExportedInterface(OvpnHelperServiceConnection::interface());
        connection->setExportedObject(std::make_shared<OvpnHelperServiceConnectionExporter>(std::make_shared<VersionHelper>()));
        connection->setRemoteObjectInterface(OvpnHelperAppConnection::interface());
        connection->resume();
        std::lock_guard lock(mutex);
        peers.push_back(connection);
        return true;
    }
    std::mutex mutex;
    std::vector<Connection::Ptr> peers;
};

std::filesystem::path makeDirectory() {
    std::string pattern = std::filesystem::temp_directory_path() / ("zelk-ipc-bench-" + std::to_string(::getpid()) + "-XXXXXX");
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
}

/// The bytes of one version call as they go over the socket.
Bytes versionCallFrame() {
    return makeFrame(encodeMessage(Message{.kind = Message::Kind::call,
                                           .serial = 1,
                                           .selector = std::string(OvpnHelperServiceConnection::Selector::helperVersion)}));
}

void BM_IpcHelperVersionRoundTrip(benchmark::State& state) {
    const auto directory = makeDirectory();
    auto delegate = std::make_shared<Accepting>();
    auto listener = Listener::forService("com.zelkvpn.osx.helper", ListenerOptions{.directory = directory});
    listener->setDelegate(delegate);
    listener->resume();
    auto connection = Connection::forService("com.zelkvpn.osx.helper", directory);
    connection->setRemoteObjectInterface(OvpnHelperServiceConnection::interface());
    connection->setExportedInterface(OvpnHelperAppConnection::interface());
    connection->resume();
    OvpnHelperServiceConnectionProxy helper(connection->remoteObjectProxy());

    std::mutex mutex;
    std::condition_variable cv;
    std::uint64_t answered = 0;
    std::uint64_t asked = 0;
    for (auto _ : state) {
        ++asked;
        helper.helperVersionWithCompletionHandler([&](std::string version) {
            benchmark::DoNotOptimize(version);
            {
                std::lock_guard lock(mutex);
                ++answered;
            }
            cv.notify_one();
        });
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return answered == asked; });
    }
    state.counters["call_bytes"] = static_cast<double>(versionCallFrame().size());

    connection->invalidate();
    for (auto& peer : delegate->peers) peer->invalidate();
    listener->invalidate();
    std::filesystem::remove_all(directory);
}
BENCHMARK(BM_IpcHelperVersionRoundTrip)->UseRealTime();

void BM_RawUnixSocketEcho(benchmark::State& state) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    const Bytes frame = versionCallFrame();
    std::thread echo([fd = fds[1], size = frame.size()] {
        Bytes buffer(size);
        for (;;) {
            std::size_t got = 0;
            while (got < size) {
                const ssize_t n = ::read(fd, buffer.data() + got, size - got);
                if (n <= 0) return;
                got += static_cast<std::size_t>(n);
            }
            if (::write(fd, buffer.data(), size) != static_cast<ssize_t>(size)) return;
        }
    });
    Bytes back(frame.size());
    for (auto _ : state) {
        if (::write(fds[0], frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) std::abort();
        std::size_t got = 0;
        while (got < back.size()) {
            const ssize_t n = ::read(fds[0], back.data() + got, back.size() - got);
            if (n <= 0) std::abort();
            got += static_cast<std::size_t>(n);
        }
        benchmark::DoNotOptimize(back.data());
    }
    state.counters["call_bytes"] = static_cast<double>(frame.size());
    ::shutdown(fds[0], SHUT_RDWR);
    echo.join();
    ::close(fds[0]);
    ::close(fds[1]);
}
BENCHMARK(BM_RawUnixSocketEcho)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
