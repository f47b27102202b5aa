// Round trip of the helper's version call over the IPC layer (frame, archive,
// interface checks, queues), against a raw Unix-domain socket echo of the same
// frame bytes, measured in turns within one run with every thread of both on
// one core.

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "ZelkXPCDataStructures/OvpnHelperAppConnection.h"
#include "ZelkXPCDataStructures/OvpnHelperServiceConnection.h"
#include "platform/ipc/Frame.h"
#include "platform/ipc/Listener.h"
#include "platform/ipc/Message.h"
#include "tests/support/TestSupport.h"

using namespace zelk::platform;
using namespace zelk::xpc;
using zelk::bench::Clock;
using zelk::bench::secondsSince;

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
    void ovpnConnectWithPropertiesContainer(const VPNConfig&, const std::string&, const std::string&,
                                            const std::string&, ConnectReply) override {}
    void ovpnDisconnect() override {}
};

class Accepting final : public ListenerDelegate {
public:
    bool shouldAcceptNewConnection(Listener&, const Connection::Ptr& connection) override {
        connection->setExportedInterface(OvpnHelperServiceConnection::interface());
        connection->setExportedObject(
            std::make_shared<OvpnHelperServiceConnectionExporter>(std::make_shared<VersionHelper>()));
        connection->setRemoteObjectInterface(OvpnHelperAppConnection::interface());
        connection->resume();
        std::lock_guard lock(mutex);
        peers.push_back(connection);
        return true;
    }
    std::mutex mutex;
    std::vector<Connection::Ptr> peers;
};

/// The bytes of one version call as they go over the socket.
Bytes versionCallFrame() {
    return makeFrame(
        encodeMessage(Message{.kind = Message::Kind::call,
                              .serial = 1,
                              .selector = std::string(OvpnHelperServiceConnection::Selector::helperVersion)}));
}

/// The daemon's side and a client connected to it, in one process.
class IpcPair {
public:
    IpcPair() : delegate_(std::make_shared<Accepting>()) {
        listener_ = Listener::forService("com.zelkvpn.osx.helper", ListenerOptions{.directory = directory_.path()});
        listener_->setDelegate(delegate_);
        listener_->resume();
        connection_ = Connection::forService("com.zelkvpn.osx.helper", directory_.path());
        connection_->setRemoteObjectInterface(OvpnHelperServiceConnection::interface());
        connection_->setExportedInterface(OvpnHelperAppConnection::interface());
        connection_->resume();
        helper_.emplace(connection_->remoteObjectProxy());
    }
    ~IpcPair() {
        connection_->invalidate();
        for (auto& peer : delegate_->peers) peer->invalidate();
        listener_->invalidate();
    }

    /// One version call, waiting for its answer.
    void roundTrip() {
        ++asked_;
        helper_->helperVersionWithCompletionHandler([this](std::string version) {
            benchmark::DoNotOptimize(version);
            {
                std::lock_guard lock(mutex_);
                ++answered_;
            }
            cv_.notify_one();
        });
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return answered_ == asked_; });
    }

private:
    zelk::testsupport::TemporaryDirectory directory_{"zelk-ipc-bench"};
    std::shared_ptr<Accepting> delegate_;
    Listener::Ptr listener_;
    Connection::Ptr connection_;
    std::optional<OvpnHelperServiceConnectionProxy> helper_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::uint64_t answered_ = 0;
    std::uint64_t asked_ = 0;
};

/// A socket pair whose far end a thread echoes: the bytes of a call go there
/// and come back, with nothing else on the way.
class RawEcho {
public:
    explicit RawEcho(Bytes frame) : frame_(std::move(frame)), back_(frame_.size()) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) std::abort();
        echo_ = std::thread([fd = fds_[1], size = frame_.size()] {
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
    }
    ~RawEcho() {
        ::shutdown(fds_[0], SHUT_RDWR);
        echo_.join();
        ::close(fds_[0]);
        ::close(fds_[1]);
    }

    void roundTrip() {
        if (::write(fds_[0], frame_.data(), frame_.size()) != static_cast<ssize_t>(frame_.size())) std::abort();
        std::size_t got = 0;
        while (got < back_.size()) {
            const ssize_t n = ::read(fds_[0], back_.data() + got, back_.size() - got);
            if (n <= 0) std::abort();
            got += static_cast<std::size_t>(n);
        }
        benchmark::DoNotOptimize(back_.data());
    }

private:
    Bytes frame_;
    Bytes back_;
    int fds_[2] = {-1, -1};
    std::thread echo_;
};

// Each iteration runs a batch of each kind, so that both see the same load;
// batches long enough that one preempted round trip does not decide a batch.
constexpr int kBatch = 50;

template <typename Step>
double secondsFor(Step&& step) {
    const auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) step();
    return secondsSince(start);
}

// The reported time is the IPC round trip's; `ipc_us` and `echo_us` are the
// median batches' per round trip and `ratio` is IPC / echo.
void BM_IpcHelperVersionRoundTrip(benchmark::State& state) {
    const zelk::bench::OneCore placement;
    IpcPair ipc;
    RawEcho raw(versionCallFrame());
    // The first call also makes the connection; then every thread is awake
    // and warm before timing.
    secondsFor([&] { ipc.roundTrip(); });
    secondsFor([&] { raw.roundTrip(); });
    zelk::bench::hopsAgainstFloor(
        state, {.batch = kBatch, .goal = 2, .hopCounter = "ipc_us", .floorCounter = "echo_us"},
        [&] { return secondsFor([&] { ipc.roundTrip(); }); }, [&] { return secondsFor([&] { raw.roundTrip(); }); });
    state.counters["call_bytes"] = static_cast<double>(versionCallFrame().size());
}
BENCHMARK(BM_IpcHelperVersionRoundTrip)->Iterations(400)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
