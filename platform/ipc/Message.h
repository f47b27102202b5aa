#pragma once

// One message on an IPC connection, the payload of one frame: a version
// byte (kMessageVersion), then
//
// Call:  byte 1, varint serial (0 when no reply is wanted), selector text,
//        then an array value holding the arguments.
// Reply: byte 2, varint serial of the call, then either an array value
//        (the reply's arguments) or an error value (no reply will come:
//        the call was refused or its reply was dropped).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ipc/Archive.h"
#include "platform/ipc/Frame.h"

namespace zelk::platform {

/// The version of the message layout; a message of another version is refused.
inline constexpr std::uint8_t kMessageVersion = 1;

struct Message {
    enum class Kind : std::uint8_t { call = 1, reply = 2 };

    Kind kind = Kind::call;
    std::uint64_t serial = 0;
    std::string selector;                 // calls only
    std::vector<ArchiveValue> arguments;  // a call's arguments or a reply's values
    std::optional<ErrorObject> failure;   // replies only: set when no reply values will come

    bool operator==(const Message&) const = default;
};

/// Limits for the values inside one message.
inline constexpr DecodingLimits kMessageLimits{
    .maxBytes = std::size_t{1024} * 1024, .maxDepth = 32, .maxValues = 65536};

Bytes encodeMessage(const Message& message);
/// The frame that carries `message` (what makeFrame(encodeMessage(message))
/// makes, built in place). Throws std::length_error when the message is larger
/// than a frame may carry.
Bytes encodeMessageFrame(const Message& message);
/// The frame of a call, as encodeMessageFrame makes it, without a Message to hold its values.
Bytes encodeCallFrame(std::uint64_t serial, std::string_view selector, std::span<const ArchiveValue> arguments);
/// Throws ArchiveError for anything that is not exactly one well-formed
/// message of kMessageVersion.
Message decodeMessage(std::span<const std::uint8_t> payload);

}  // namespace zelk::platform
