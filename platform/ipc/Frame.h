#pragma once

// Frames on an IPC socket: a 4-byte big-endian payload length, then the payload.
//
// A payload is one message: a connect request with its configuration template
// (a few kilobytes, tens with inline certificates) is the largest that the
// application sends, and a chunk of program output (one pipe read, at most
// 64 KiB) the largest that the helper sends. 1 MiB leaves ample room for both
// while bounding what one hostile peer can make the other side allocate.

#include <cstdint>
#include <deque>
#include <span>
#include <stdexcept>

#include "platform/ipc/Archive.h"

namespace zelk::platform {

inline constexpr std::size_t kFrameHeaderLength = 4;
inline constexpr std::size_t kMaxFramePayload = std::size_t{1024} * 1024;

/// Thrown by FrameReader for a length of zero or above kMaxFramePayload.
class FrameError : public std::runtime_error {
public:
    explicit FrameError(std::uint32_t length);
    std::uint32_t length() const { return length_; }

private:
    std::uint32_t length_;
};

/// The frame around `payload`; throws std::length_error when the payload is
/// empty or above kMaxFramePayload.
Bytes makeFrame(std::span<const std::uint8_t> payload);

/// Cuts a byte stream into frame payloads. A bad length is refused as soon as
/// its header is complete, before any payload buffer is allocated.
class FrameReader {
public:
    explicit FrameReader(std::size_t maxPayload = kMaxFramePayload) : maxPayload_(maxPayload) {}

    /// Takes the next bytes of the stream; throws FrameError for a bad length
    /// (the reader is then unusable: the stream has lost its framing).
    void append(std::span<const std::uint8_t> bytes);
    /// Whether a complete payload is waiting.
    bool hasFrame() const { return !frames_.empty(); }
    /// The oldest complete payload; throws std::logic_error when none is waiting.
    Bytes takeFrame();
    /// Whether part of a frame has been received.
    bool inFrame() const { return headerFill_ > 0 || expected_ > 0; }

    /// Takes the next bytes of the stream and calls `take` with each payload
    /// they complete, in order. A payload that lies whole in `bytes` is handed
    /// out where it lies, without a copy. Throws as append() does, and what
    /// `take` throws.
    template <class Take>
    void consume(std::span<const std::uint8_t> bytes, Take&& take) {
        if (failed_) throw FrameError(0);
        while (!inFrame() && frames_.empty() && bytes.size() >= kFrameHeaderLength) {
            const std::uint32_t length = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                                         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
            if (length == 0 || length > maxPayload_) {
                failed_ = true;
                throw FrameError(length);
            }
            if (bytes.size() - kFrameHeaderLength < length) break;
            take(bytes.subspan(kFrameHeaderLength, length));
            bytes = bytes.subspan(kFrameHeaderLength + length);
        }
        if (bytes.empty()) return;
        append(bytes);
        while (hasFrame()) {
            const Bytes payload = takeFrame();
            take(std::span<const std::uint8_t>(payload));
        }
    }

private:
    std::size_t maxPayload_;
    std::uint8_t header_[kFrameHeaderLength]{};
    std::size_t headerFill_ = 0;
    std::size_t expected_ = 0;  // payload length of the frame being read; 0 while reading a header
    Bytes payload_;
    std::deque<Bytes> frames_;
    bool failed_ = false;
};

}  // namespace zelk::platform
