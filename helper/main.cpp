// com.zelkvpn.osx.helper: the privileged helper daemon. Runs as root, serves
// "<service directory>/com.zelkvpn.osx.helper.sock" and runs OpenVPN for
// signed peers.
//
//   com.zelkvpn.osx.helper [--service-directory DIR] [--tools-directory DIR]
//                          [--configs-directory DIR] [--log-to-stderr]
//
// Without options it uses the installed locations (the systemd unit starts
// it so). The options serve the "run directly" mode of tests and machines
// without systemd; --log-to-stderr writes the system-log messages to
// standard error instead.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "helper/ConnectionHandler.h"
#include "helper/HelperInfo.h"
#include "helper/OvpnParamsBuilder.h"
#include "helper/SystemLog.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/ipc/Listener.h"

namespace {

// OpenVPN processes that older application versions started from inside
// the application and left behind.
const char* const kStaleOpenVpnCommand =
    "kill -9 `\n"
    "    ps -e -o pid,args |\n"
    "    grep -i \"ZelkVPN.app.*ovpn --management.*com.zelkvpn.osx\" |\n"
    "    grep -v \"grep\" | awk '{print $1}'`";

int usage() {
    std::fputs("usage: com.zelkvpn.osx.helper [--service-directory DIR] [--tools-directory DIR] "
               "[--configs-directory DIR] [--log-to-stderr]\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zelk;
    helper::HelperPaths paths;
    platform::ListenerOptions listenerOptions;
    // Every peer's signature is checked: any local user may connect.
    listenerOptions.socketMode = 0666;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--log-to-stderr") {
            helper::SystemLog::setSink(helper::SystemLog::standardErrorSink());
        } else if (i + 1 < argc && option == "--service-directory") {
            listenerOptions.directory = argv[++i];
        } else if (i + 1 < argc && option == "--tools-directory") {
            paths.privilegedHelperToolsDirectory = argv[++i];
        } else if (i + 1 < argc && option == "--configs-directory") {
            paths.vpnConfigsDirectory = argv[++i];
        } else {
            return usage();
        }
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

    helper::runShellCommand(kStaleOpenVpnCommand);

    auto handler = helper::ConnectionHandler::make(paths);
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
