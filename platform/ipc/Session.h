#pragma once

// Internal to the IPC layer: one socket's life, served by a thread of its own
// that reads frames and reports to its owner. Output is written by the thread
// that sends it; what the socket does not take at once is written by a second
// thread that lives only while such output waits.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/ipc/Frame.h"
#include "platform/ipc/Message.h"
#include "platform/ipc/Service.h"

namespace zelk::platform::detail {

enum class CloseReason : std::uint8_t {
    localClose,       ///< close() was called
    peerClosed,       ///< end of stream, reset or a failed write
    connectFailed,    ///< the service socket could not be reached
    malformedFrame,   ///< a bad frame length or a payload that is no message
    outputOverflow,   ///< the peer stopped reading and too much output piled up
    resourceFailure,  ///< serving the session ran out of memory, threads or descriptors
};

class Session : public std::enable_shared_from_this<Session> {
public:
    /// Called on the session's thread, in this order: connected (connecting
    /// sessions only), message for every complete message, closed once at the end.
    struct Events {
        std::function<void(const PeerCredentials&)> connected;
        std::function<void(Message)> message;
        std::function<void(CloseReason)> closed;
    };

    /// Messages handed out and not yet marked handled before reading pauses.
    static constexpr std::size_t kMaxMessagesInFlight = 256;
    /// Output that may wait for a peer that does not read.
    static constexpr std::size_t kMaxPendingOutput = 16 * kMaxFramePayload;

    /// A session on a socket that the listener accepted; takes the descriptor
    /// once it returns (the caller closes it when this throws). `hold` is let
    /// go once the session's descriptors are closed.
    static std::shared_ptr<Session> accepted(int fd, Events events, std::shared_ptr<void> hold = {});
    /// A session that connects to `path` once started.
    static std::shared_ptr<Session> connecting(std::filesystem::path path, Events events);

    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    /// Starts the session's thread; later calls do nothing.
    void start();
    /// Queues a frame (sent at once when the socket takes it). Answers false
    /// when the session has ended or the frame would overflow its output.
    bool send(Bytes frame);
    /// Ends the session: the thread closes the socket and reports localClose.
    void close();
    /// Marks one delivered message as handled (lets reading go on).
    void messageHandled();

    struct Tag {};
    Session(Tag, int fd, std::filesystem::path path, Events events);

private:
    void run();
    bool connectSocket(PeerCredentials& peer);
    void loop();
    bool flushLocked();
    void startFlusherLocked();  // needs mutex_
    void flushUntilDone();
    void stopWith(CloseReason reason);  // needs mutex_

    std::shared_ptr<void> hold_;  // let go after the descriptors: declared first, destroyed last
    std::filesystem::path path_;
    Events events_;
    int wakeFd_ = -1;  // wakes the flusher

    std::mutex mutex_;
    std::condition_variable changed_;  // reading may go on, or the flusher has ended
    int fd_ = -1;
    bool ready_ = false;  // connected and served by the thread: sends may write directly
    bool ended_ = false;  // no more frames accepted
    bool started_ = false;
    bool flushing_ = false;  // a flusher thread writes the waiting output
    std::optional<CloseReason> stopReason_;
    std::deque<Bytes> out_;
    std::size_t outOffset_ = 0;
    std::size_t outBytes_ = 0;

    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> inFlight_{0};
};

}  // namespace zelk::platform::detail
