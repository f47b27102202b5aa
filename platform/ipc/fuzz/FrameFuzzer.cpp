// Input: one byte choosing how the rest is cut into reads, then a byte stream
// as a peer would send it. Every complete frame is decoded as a message; a
// message that decodes must encode back to the very same bytes.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/ipc/Frame.h"
#include "platform/ipc/Message.h"

using namespace zelk::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t chunk = std::size_t{data[0]} + 1;
    std::span<const std::uint8_t> stream(data + 1, size - 1);
    FrameReader reader;
    try {
        while (!stream.empty()) {
            const std::size_t take = std::min(chunk, stream.size());
            reader.append(stream.first(take));
            stream = stream.subspan(take);
            while (reader.hasFrame()) {
                const Bytes payload = reader.takeFrame();
                if (payload.empty() || payload.size() > kMaxFramePayload) __builtin_trap();
                try {
                    const Message message = decodeMessage(payload);
                    if (encodeMessage(message) != payload) __builtin_trap();
                } catch (const ArchiveError&) {
                    // a malformed message: the connection would close here
                    return 0;
                }
            }
        }
    } catch (const FrameError& error) {
        if (error.length() != 0 && error.length() <= kMaxFramePayload) __builtin_trap();
    }
    return 0;
}
