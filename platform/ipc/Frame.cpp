/*
 * Builds length-prefixed frames and reassembles them from a stream that may be cut at any byte.
 * append() alternates between collecting a header and collecting a payload, with expected_ telling
 * the two states apart across calls. Finished payloads queue in frames_ until takeFrame() hands
 * them out, oldest first.
 */
#include "platform/ipc/Frame.h"

#include <algorithm>
#include <string>

namespace zelk::platform {

FrameError::FrameError(std::uint32_t length)
    : std::runtime_error("IPC frame length " + std::to_string(length) + " is out of bounds"), length_(length) {}

Bytes makeFrame(std::span<const std::uint8_t> payload) {
    if (payload.empty() || payload.size() > kMaxFramePayload) {
        throw std::length_error("IPC frame payload of " + std::to_string(payload.size()) + " bytes");
    }
    const auto length = static_cast<std::uint32_t>(payload.size());
    // The bound above makes the narrowing lossless; 258 payload bytes give the header 0, 0, 1, 2.
    Bytes frame{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

void FrameReader::append(std::span<const std::uint8_t> bytes) {
    if (failed_) throw FrameError(0);
    while (!bytes.empty()) {
        if (expected_ == 0) {
            const std::size_t take = std::min(kFrameHeaderLength - headerFill_, bytes.size());
            std::copy_n(bytes.begin(), take, header_ + headerFill_);
            headerFill_ += take;
            bytes = bytes.subspan(take);
            if (headerFill_ < kFrameHeaderLength) return;
            const std::uint32_t length = (std::uint32_t{header_[0]} << 24) | (std::uint32_t{header_[1]} << 16) |
                                         (std::uint32_t{header_[2]} << 8) | std::uint32_t{header_[3]};
            headerFill_ = 0;
            // Zero must be refused because expected_ == 0 means a header is being read. Payloads
            // queued before the bad header can still be taken.
            if (length == 0 || length > maxPayload_) {
                failed_ = true;
                throw FrameError(length);
            }
            expected_ = length;
            payload_.clear();
            payload_.reserve(length);
        }
        // payload_ never exceeds expected_, so the subtraction cannot wrap. With 10 expected, 7
        // held and 5 arriving, 3 are taken and 2 start the next header.
        const std::size_t take = std::min(expected_ - payload_.size(), bytes.size());
        payload_.insert(payload_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
        bytes = bytes.subspan(take);
        if (payload_.size() == expected_) {
            frames_.push_back(std::move(payload_));
            payload_ = Bytes();
            expected_ = 0;
        }
    }
}

Bytes FrameReader::takeFrame() {
    if (frames_.empty()) throw std::logic_error("no complete IPC frame to take");
    Bytes frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
}

}  // namespace zelk::platform
