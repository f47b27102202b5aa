/*
 * Translates between Message values and the bytes that travel in frames. The encoders of a whole
 * Message share appendMessage, and the frame builders share frameOf, which leaves room for the
 * header, lets a callback write the payload and then fills in the length. Decoding reads the same
 * fields in the same order and throws on a bad one, so a layout change must be made in
 * appendMessage, encodeCallFrame and decodeMessage together.
 */
#include "platform/ipc/Message.h"

#include <stdexcept>
#include <string>

namespace zelk::platform {

namespace {

[[noreturn]] void malformed(const char* what) { throw ArchiveError(ArchiveError::Code::malformed, what); }

void appendMessage(Bytes& out, const Message& message) {
    out.push_back(kMessageVersion);
    out.push_back(static_cast<std::uint8_t>(message.kind));
    appendVarint(out, message.serial);
    if (message.kind == Message::Kind::call) appendText(out, message.selector);
    // In a reply a failure takes the place of the arguments; in a call it is ignored.
    if (message.kind == Message::Kind::reply && message.failure) {
        appendValue(out, *message.failure);
    } else {
        appendArray(out, message.arguments);
    }
}

/// A frame of the message that `append` writes after the header.
template <class Append>
Bytes frameOf(Append&& append) {
    Bytes frame;
    frame.reserve(256);  // most messages fit: one allocation
    // Zero bytes hold the header's place until the payload length is known.
    frame.resize(kFrameHeaderLength);
    append(frame);
    const std::size_t length = frame.size() - kFrameHeaderLength;
    if (length > kMaxFramePayload) throw std::length_error("IPC message of " + std::to_string(length) + " bytes");
    // Most significant byte first: in a four-byte header a length of 300 becomes 0, 0, 1, 44.
    for (std::size_t i = 0; i < kFrameHeaderLength; ++i) {
        frame[i] = static_cast<std::uint8_t>(length >> (8 * (kFrameHeaderLength - 1 - i)));
    }
    return frame;
}

}  // namespace

Bytes encodeMessage(const Message& message) {
    Bytes out;
    appendMessage(out, message);
    return out;
}

Bytes encodeMessageFrame(const Message& message) {
    return frameOf([&](Bytes& out) { appendMessage(out, message); });
}

Bytes encodeCallFrame(std::uint64_t serial, std::string_view selector, std::span<const ArchiveValue> arguments) {
    return frameOf([&](Bytes& out) {
        out.push_back(kMessageVersion);
        out.push_back(static_cast<std::uint8_t>(Message::Kind::call));
        appendVarint(out, serial);
        appendText(out, selector);
        appendArray(out, arguments);
    });
}

Message decodeMessage(std::span<const std::uint8_t> payload) {
    ArchiveReader reader(payload, kMessageLimits);
    Message message;
    if (const std::uint8_t version = reader.readByte(); version != kMessageVersion) {
        throw ArchiveError(ArchiveError::Code::malformed, "message version " + std::to_string(version));
    }
    const std::uint8_t kind = reader.readByte();
    // Checked before the cast, so that message.kind holds one of the named enumerators.
    if (kind != static_cast<std::uint8_t>(Message::Kind::call) &&
        kind != static_cast<std::uint8_t>(Message::Kind::reply)) {
        malformed("unknown message kind");
    }
    message.kind = static_cast<Message::Kind>(kind);
    message.serial = reader.readVarint();
    if (message.kind == Message::Kind::call) {
        message.selector = reader.readText();
        if (message.selector.empty()) malformed("call without selector");
    } else if (message.serial == 0) {
        // Serial 0 marks a call that wants no reply, so a reply has no call to name with it.
        malformed("reply without serial");
    }
    ArchiveValue body = reader.readValue();
    reader.expectEnd();
    // An array is accepted in both kinds, an error value only in a reply; a call with an error
    // value ends in the last branch.
    if (auto* arguments = body.get<ArchiveArray>()) {
        message.arguments = std::move(*arguments);
    } else if (const auto* failure = body.get<ErrorObject>(); failure && message.kind == Message::Kind::reply) {
        message.failure = *failure;
    } else {
        malformed("message body is neither arguments nor a failure");
    }
    return message;
}

}  // namespace zelk::platform
