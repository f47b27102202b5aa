// zelk-desktop-probe: another process of the session for the desktop layers' tests.
//   claim <identifier> [url…]   claims the instance; prints "role <role>" and, as
//                               primary, one line per call it serves until killed
//   post <name> <object>…       posts a distributed notification per object, then exits
#include <QCoreApplication>
#include <QDBusConnectionInterface>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/desktop/ApplicationInstance.h"
#include "platform/desktop/DistributedNotificationCenter.h"
#include "platform/dispatch/qt/MainQueuePump.h"

using zelk::platform::ApplicationInstance;

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    zelk::platform::MainQueuePump pump;
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 2 && args[0] == "claim") {
        ApplicationInstance instance(args[1], {.activate = [] { say("activate"); },
                                               .open =
                                                   [](std::vector<std::string> urls) {
                                                       std::string line = "open";
                                                       for (const auto& url : urls) line += " " + url;
                                                       say(line);
                                                   },
                                               .activateAction = [](std::string name) { say("action " + name); }});
        const auto claim = instance.claim({args.begin() + 2, args.end()});
        const char* role = claim.role == ApplicationInstance::Role::primary     ? "primary"
                           : claim.role == ApplicationInstance::Role::secondary ? "secondary"
                                                                                : "unguarded";
        say(std::string("role ") + role + (claim.message.empty() ? "" : " " + claim.message));
        if (claim.role != ApplicationInstance::Role::primary) return 0;
        return QCoreApplication::exec();
    }
    if (args.size() >= 3 && args[0] == "post") {
        zelk::platform::DistributedNotificationCenter center;
        for (std::size_t i = 2; i < args.size(); ++i) {
            if (!center.post(args[1], args[i], {{"initiator", "probe"}})) return 1;
        }
        // A round trip after the signals: the bus has them before this process goes.
        QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.DBus"));
        say("posted");
        return 0;
    }
    std::fprintf(stderr, "usage: zelk-desktop-probe claim <identifier> [url…] | post <name> <object>…\n");
    return 2;
}
