// One peer of the cross-process helper-interface test, driven by lines on its
// standard input and reporting what happens as lines on its standard output.
//
//   xpc_helper_ipc_peer serve <directory> <service>    the helper's side
//     stdin: "state <number> <identifier or ->", "quit"
//     stdout: "ready", "accepted <pid>", "peer gone <pid>", "sent <count>", "helper <event>"
//   xpc_helper_ipc_peer client <directory> <service>   the application's side
//     stdin: "version", "startdate", "connect", "quit"
//     stdout: "ready", "version <text>", "startdate <none|date>", "connect-error <text>",
//             "error <code>", "interrupted", "invalidated", and the helper's callbacks

#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "HelperIpcFakes.h"
#include "platform/ipc/Listener.h"

using namespace zelk::xpc;
using namespace zelk::xpc::testing;
using namespace zelk::platform;

namespace {

std::mutex gOutput;

void say(const std::string& line) {
    std::lock_guard lock(gOutput);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

int serve(const std::string& directory, const std::string& name) {
    auto helper = std::make_shared<FakeHelper>();
    helper->holdStartDate = true;
    helper->events.onEvent = [](const std::string& event) { say("helper " + event); };
    auto side = std::make_shared<HelperSide>(helper);
    side->events.onEvent = say;
    auto listener = Listener::forService(name, ListenerOptions{.directory = directory});
    listener->setDelegate(side);
    listener->resume();
    say("ready");
    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
        std::istringstream words(line);
        std::string command, identifier;
        std::int64_t state = 0;
        words >> command >> state >> identifier;
        if (command != "state") continue;
        const auto sent = side->sendState(state, identifier == "-" ? std::nullopt : std::optional(identifier));
        say("sent " + std::to_string(sent));
    }
    listener->invalidate();
    for (const auto& peer : side->peers()) peer->invalidate();
    return 0;
}

int client(const std::string& directory, const std::string& name) {
    auto app = std::make_shared<RecordingAppListener>();
    app->events.onEvent = say;
    auto connection = Connection::forService(name, directory);
    connection->setRemoteObjectInterface(OvpnHelperServiceConnection::interface());
    connection->setExportedInterface(OvpnHelperAppConnection::interface());
    connection->setExportedObject(std::make_shared<OvpnHelperAppConnectionExporter>(app));
    connection->setInterruptionHandler([] { say("interrupted"); });
    connection->setInvalidationHandler([] { say("invalidated"); });
    connection->resume();
    OvpnHelperServiceConnectionProxy service(connection->remoteObjectProxyWithErrorHandler(
        [](const ErrorObject& error) { say("error " + std::to_string(error.code)); }));
    say("ready");
    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
        if (line == "version") {
            service.helperVersionWithCompletionHandler([](std::string version) { say("version " + version); });
        } else if (line == "startdate") {
            service.fetchConnectionStartDateWithCompletionHandler(
                [](std::optional<OvpnHelperServiceConnection::Date> date) {
                    say(date ? "startdate " + std::to_string(date->time_since_epoch().count()) : "startdate none");
                });
        } else if (line == "connect") {
            service.ovpnConnectWithPropertiesContainer(
                sampleContainer(), "/opt/zelkvpn/Bin", "svc-user", "secret", [](std::optional<ErrorObject> error) {
                    say(error ? "connect-error " + error->localizedDescription : "connect-ok");
                });
        }
    }
    connection->invalidate();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: " << argv[0] << " serve|client <directory> <service>\n";
        return 2;
    }
    const std::string role = argv[1];
    if (role == "serve") return serve(argv[2], argv[3]);
    if (role == "client") return client(argv[2], argv[3]);
    return 2;
}
