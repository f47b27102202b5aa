// Input: a stand-alone archive. It is read as a VPN configuration container
// (the decoding a helper or tunnel extension applies to what it is handed) and
// as a bare value; whatever decodes must encode back and decode the same again.

#include <cstddef>
#include <cstdint>
#include <span>

#include "ZelkXPCDataStructures/VPNConfig.h"
#include "platform/ipc/Archive.h"

using namespace zelk::platform;
using zelk::xpc::VPNConfig;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    try {
        const VPNConfig config = VPNConfig::unarchived(input);
        if (VPNConfig::unarchived(config.archivedData()) != config) __builtin_trap();
    } catch (const ArchiveError&) {
    }
    if (size > 4) {
        try {
            const ArchiveValue value = decodeValue(input.subspan(4));
            if (encodeValue(value) != Bytes(input.begin() + 4, input.end())) __builtin_trap();
        } catch (const ArchiveError&) {
        }
    }
    return 0;
}
