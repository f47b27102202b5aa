// com.zelkvpn.osx.helper: the privileged helper daemon. Runs as root, serves
// "<service directory>/com.zelkvpn.osx.helper.sock" and runs OpenVPN for
// signed peers.
//
//   com.zelkvpn.osx.helper [--service-directory DIR] [--tools-directory DIR]
//                          [--configs-directory DIR] [--socket-group NAME|GID]
//                          [--seat-state FILE] [--log-to-stderr]
//
// Without options it uses the installed locations (the systemd unit starts
// it so); its socket is then root's and group "zelkvpn"'s (mode 0660), and
// it does not start without that group. The options serve the "run
// directly" mode of tests and machines without systemd: with
// --service-directory the socket admits root only, unless --socket-group
// names the group whose members may connect too; --seat-state names the file
// that stands for logind's seat state (whose ACTIVE_UID is the user at the
// computer); --log-to-stderr writes the system-log messages to standard error
// instead.
//
// Started by socket activation (the systemd socket unit, or
// systemd-socket-activate), it takes the listening socket passed to it
// (LISTEN_FDS) when that is the socket it would have bound itself, with no
// wider owner, group or mode; otherwise it binds its own.
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "helper/ConnectionHandler.h"
#include "helper/HelperInfo.h"
#include "helper/LeftoverProcesses.h"
#include "helper/OvpnDriver.h"
#include "helper/SystemLog.h"
#include "helper/TemplateTransform.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/ipc/Listener.h"

namespace {

// The group of the installed daemon's socket, made by the installer.
constexpr const char* kSocketGroup = "zelkvpn";

int usage() {
    std::fputs(
        "usage: com.zelkvpn.osx.helper [--service-directory DIR] [--tools-directory DIR] "
        "[--configs-directory DIR] [--socket-group NAME|GID] [--seat-state FILE] [--log-to-stderr]\n",
        stderr);
    return 2;
}

// A group by name, or by number (which need not be named).
std::optional<gid_t> groupId(const std::string& text) {
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
        if (text.size() > 10) return std::nullopt;
        const unsigned long long value = std::stoull(text);
        if (value >= static_cast<gid_t>(-1)) return std::nullopt;
        return static_cast<gid_t>(value);
    }
    const group* entry = ::getgrnam(text.c_str());
    if (!entry) return std::nullopt;
    return entry->gr_gid;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zelk;
    // The daemon's own child that applies one template (TemplateTransform).
    if (argc == 2 && std::strcmp(argv[1], helper::TemplateTransform::childArgument) == 0) {
        return helper::TemplateTransform::childMain();
    }
    helper::HelperPaths paths;
    paths.templateTransformProgram = "/proc/self/exe";
    platform::ListenerOptions listenerOptions;
    listenerOptions.adoptInheritedSocket = true;
    bool runDirectly = false;
    std::optional<std::string> socketGroup;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--log-to-stderr") {
            helper::SystemLog::setSink(helper::SystemLog::standardErrorSink());
        } else if (i + 1 < argc && option == "--service-directory") {
            listenerOptions.directory = argv[++i];
            runDirectly = true;
        } else if (i + 1 < argc && option == "--socket-group") {
            socketGroup = argv[++i];
        } else if (i + 1 < argc && option == "--tools-directory") {
            paths.privilegedHelperToolsDirectory = argv[++i];
        } else if (i + 1 < argc && option == "--configs-directory") {
            paths.vpnConfigsDirectory = argv[++i];
        } else if (i + 1 < argc && option == "--seat-state") {
            paths.seatStatePath = argv[++i];
        } else {
            return usage();
        }
    }
    // Who may connect at all: root, and the members of the socket group.
    if (!socketGroup && !runDirectly) socketGroup = kSocketGroup;
    if (socketGroup) {
        const auto gid = groupId(*socketGroup);
        if (!gid) {
            std::fprintf(stderr, "com.zelkvpn.osx.helper: the group \"%s\" does not exist%s\n", socketGroup->c_str(),
                         runDirectly ? "" : "; install the helper again to create it");
            return 1;
        }
        listenerOptions.socketGroup = *gid;
        listenerOptions.socketMode = 0660;
    }
    // A peer or OpenVPN that goes away must not end the daemon.
    ::signal(SIGPIPE, SIG_IGN);
    // SIGTERM and SIGINT are taken by a thread of their own (below); every
    // thread made from here on inherits the blocked mask.
    sigset_t endSignals;
    sigemptyset(&endSignals);
    sigaddset(&endSignals, SIGTERM);
    sigaddset(&endSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);

    // OpenVPN processes that older application versions started from inside
    // the application and left behind; then those of a previous daemon, and
    // what their session left.
    helper::killStaleOpenVpnProcesses();
    helper::OvpnDriver::endPreviousInstance(paths.privilegedHelperToolsDirectory,
                                            paths.sessionRecord(std::string(helper::HelperInfo::bundleIdentifier)));

    const helper::ConnectionHandler::Options handlerOptions;
    auto handler = helper::ConnectionHandler::make(paths, handlerOptions);
    // A user's sockets: the peers it may hold and those waiting for their
    // check; one beyond them is closed on acceptance, unread. Eight users'
    // waiting peers fill the room for waiting peers.
    listenerOptions.limits.perUser = handlerOptions.maxConnectionsPerUser + handlerOptions.checks.maxQueuedPerUser;
    listenerOptions.limits.undecidedPerUser = handlerOptions.checks.maxQueuedPerUser;
    listenerOptions.limits.undecided = 8 * handlerOptions.checks.maxQueuedPerUser;
    auto listener = platform::Listener::forService(std::string(helper::HelperInfo::serviceName), listenerOptions);
    listener->setDelegate(handler);
    try {
        listener->resume();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "com.zelkvpn.osx.helper: cannot listen: %s\n", error.what());
        return 1;
    }
    // Asked to end: stop OpenVPN (bounded) so that it does not outlive the
    // daemon and the DNS settings are restored, then leave.
    std::thread([endSignals, helper = handler->helper()] {
        int received = 0;
        sigwait(&endSignals, &received);
        helper->ovpnDisconnect();
        helper->helperQueue()->sync([] {});
        ::_exit(0);
    }).detach();
    platform::RunLoop::run();
    return 0;
}
