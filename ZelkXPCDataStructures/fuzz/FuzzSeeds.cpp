// Writes seed inputs for the IPC fuzz targets: fuzz_xpc_seeds <frames dir> <archive dir>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "ZelkXPCDataStructures/VPNConfig.h"
#include "platform/ipc/Frame.h"
#include "platform/ipc/Message.h"

using namespace zelk::platform;
using namespace zelk::xpc;

namespace {

// Binary mode keeps the bytes exactly as given. An existing file of the same name is replaced, so
// a second run refreshes the seeds in place.
void write(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// `full` switches the optional parts together: with true the container carries two on-demand
// rules, the last one left at its defaults, plus both optional values; with false the rule list is
// empty and both are absent.
VPNConfig sample(VPNProtocol protocol, bool full) {
    return VPNConfig(
        "de1.example.com", "10.1.2.3", {"10.0.0.53"}, "42", "user", Bytes{1, 2, 3}, full,
        full ? std::vector<OnDemandRule>{OnDemandRule{.action = OnDemandRule::Action::disconnect,
                                                      .interfaceTypeMatch = OnDemandRule::InterfaceType::wiFi,
                                                      .SSIDMatch = {"Home"}},
                                         OnDemandRule{}}
             : std::vector<OnDemandRule>{},
        protocol, full, full ? std::optional(Bytes{'c', 'l', 'i'}) : std::nullopt,
        full ? std::optional<std::string>("file:///tmp/x.ovpn") : std::nullopt);
}

}  // namespace

int main(int argc, char** argv) {
    // Both directories must be named; any other argument count ends with status 2 before a file is
    // touched.
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " <frames dir> <archive dir>\n";
        return 2;
    }
    const std::filesystem::path frames = argv[1];
    const std::filesystem::path archives = argv[2];
    // Creates missing parents too and accepts a directory that already exists.
    std::filesystem::create_directories(frames);
    std::filesystem::create_directories(archives);

    // The set mixes calls and replies, with and without arguments, and includes a nested
    // container, a null, a date and an error object. The state report sets no serial, unlike its
    // neighbours.
    const Message messages[] = {
        {.kind = Message::Kind::call, .serial = 1, .selector = "helperVersionWithCompletionHandler:"},
        {.kind = Message::Kind::call,
         .serial = 2,
         .selector = "ovpnConnectWithPropertiesContainer:binaryPath:username:password:withReply:",
         .arguments = {archiveValue(sample(VPNProtocol::ovpn(VPNProtocol::CommunicationProtocol::tcp), true)), "/bin",
                       "user", "secret"}},
        {.kind = Message::Kind::call, .selector = "ovpnStateChangedWithState:identifier:", .arguments = {0, nullptr}},
        {.kind = Message::Kind::reply, .serial = 1, .arguments = {"2.2.2"}},
        {.kind = Message::Kind::reply, .serial = 3, .arguments = {Date(std::chrono::seconds(1700000000))}},
        {.kind = Message::Kind::reply, .serial = 2, .failure = ErrorObject{"Domain", 4, "failed"}},
    };
    Bytes stream;
    int index = 0;
    for (const auto& message : messages) {
        const Bytes frame = makeFrame(encodeMessage(message));
        // Each frame is written twice, once behind a leading 0 and once behind a leading 255. The
        // index runs on across messages, so the first gives message-0 and message-1, and the sixth
        // message-10 and message-11.
        for (std::uint8_t chunk : {std::uint8_t{0}, std::uint8_t{255}}) {
            Bytes seed{chunk};
            seed.insert(seed.end(), frame.begin(), frame.end());
            write(frames / ("message-" + std::to_string(index++)), seed);
        }
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    // The single leading byte goes in last, ahead of the six frames already joined back to back;
    // the frames in the stream have no leading bytes of their own.
    stream.insert(stream.begin(), std::uint8_t{6});
    write(frames / "stream", stream);

    // Numbering starts again at 0 for the archives, one full container per protocol case.
    index = 0;
    for (const auto& protocol : VPNProtocol::allCases) {
        write(archives / ("config-" + std::to_string(index++)), sample(protocol, true).archivedData());
    }
    write(archives / "config-minimal", sample(VPNProtocol::ike, false).archivedData());
    return 0;
}
