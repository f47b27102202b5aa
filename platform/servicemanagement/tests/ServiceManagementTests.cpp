// The unit, the polkit action and the installer as they are shipped.

#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process/Process.h"
#include "platform/servicemanagement/ServiceManagement.h"
#include "tests/support/TestSupport.h"

using namespace zelk::platform;
namespace fs = std::filesystem;

namespace {

// ZELK_SM_DIR is set by the build; the tests read the service, socket and policy files from this
// one folder.
const fs::path kDir = ZELK_SM_DIR;

using zelk::testsupport::readFile;
using TempDir = zelk::testsupport::TemporaryDirectory;

// A file with its folders made and the given permissions.
void writeFile(const fs::path& path, const std::string& text,
               fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(path.parent_path());
    zelk::testsupport::writeFile(path, text);
    // Set after the text is written and replacing the whole mode, so the umask has no say in the
    // result. The pkexec script below depends on this to be executable.
    fs::permissions(path, perms);
}

// Exit status of a program (its output dropped); -1 when it did not exit.
int run(const std::vector<std::string>& args, const std::vector<std::string>& environment = {}) {
    try {
        return zelk::platform::run({.arguments = args, .environment = environment}, std::chrono::seconds(60))
            .exitCode();
    } catch (const std::exception&) {
        // No program exits with -1, so a program that could not be started or waited for fails a
        // comparison with 0 instead of ending the test with an exception.
        return -1;
    }
}

// Key=value entries of the unit, by "Section.Key".
std::map<std::string, std::string> unitEntries(const std::string& text) {
    // One value is kept for each name: when a section repeats a key, the later line replaces the
    // earlier one.
    std::map<std::string, std::string> entries;
    std::istringstream lines(text);
    std::string line, section;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            // For "[Service]" the bracket is found at 8, and substr(1, 7) gives "Service". The
            // name holds for the lines that follow until the next header.
            section = line.substr(1, line.find(']') - 1);
            continue;
        }
        const auto equals = line.find('=');
        // Split at the first '=' only, so a value may contain more of them: under [Service],
        // "Environment=A=B" is stored as "Service.Environment" with the value "A=B". Spaces are
        // not trimmed, so the shipped files must write "Key=value" without them.
        if (equals != std::string::npos) entries[section + "." + line.substr(0, equals)] = line.substr(equals + 1);
    }
    return entries;
}

}  // namespace

// The expected values are read with at(), which throws for a key that is absent; GoogleTest then
// reports the test as failed. A key removed from the unit is therefore noticed just as a changed
// value is.
TEST(ServiceManagementUnit, RunsTheInstalledDaemonAlwaysWithItsSocketDirectory) {
    const auto entries = unitEntries(readFile(kDir / "com.zelkvpn.osx.helper.service"));
    EXPECT_EQ(entries.at("Service.ExecStart"), "/usr/local/lib/zelkvpn/PrivilegedHelperTools/com.zelkvpn.osx.helper");
    EXPECT_EQ(entries.at("Service.Restart"), "always");
    EXPECT_EQ(entries.at("Service.RuntimeDirectory"), "zelkvpn");
    EXPECT_EQ(entries.at("Service.RuntimeDirectoryMode"), "0755");
    EXPECT_EQ(entries.at("Service.KillMode"), "control-group");
    // OpenVPN, the DNS tool and the daemon's children share its bounds.
    for (const char* bound : {"Service.MemoryMax", "Service.TasksMax", "Service.LimitNOFILE"}) {
        // Just the presence of each bound is checked, so its size can be tuned in the unit without
        // touching this test.
        EXPECT_EQ(entries.count(bound), 1u) << bound;
    }
    EXPECT_EQ(entries.at("Install.WantedBy"), "multi-user.target");
}

TEST(ServiceManagementUnit, TheSocketAdmitsRootAndTheGroupOnlyAndStartsTheDaemon) {
    const auto entries = unitEntries(readFile(kDir / "com.zelkvpn.osx.helper.socket"));
    // The socket lies in /run/zelkvpn, the folder that RuntimeDirectory=zelkvpn names in the
    // service, so the two units have to change together.
    EXPECT_EQ(entries.at("Socket.ListenStream"), "/run/zelkvpn/com.zelkvpn.osx.helper.sock");
    EXPECT_EQ(entries.at("Socket.SocketUser"), "root");
    EXPECT_EQ(entries.at("Socket.SocketGroup"), "zelkvpn");
    // Connecting to a Unix socket needs write permission on it: 0660 gives that to the owner and
    // the group and leaves out other users.
    EXPECT_EQ(entries.at("Socket.SocketMode"), "0660");
    EXPECT_EQ(entries.at("Socket.DirectoryMode"), "0755");
    // Both keys must be absent so that systemd's defaults apply: Accept=no hands the listening
    // socket itself to a single service, and the service started is the one named like the socket.
    EXPECT_EQ(entries.count("Socket.Accept"), 0u) << "one daemon for every connection";
    EXPECT_EQ(entries.count("Socket.Service"), 0u) << "the service of the same name";
    const auto service = unitEntries(readFile(kDir / "com.zelkvpn.osx.helper.service"));
    // Requires= brings the socket up with the service, and Also= makes enabling the service enable
    // the socket too.
    EXPECT_EQ(service.at("Unit.Requires"), "com.zelkvpn.osx.helper.socket");
    EXPECT_EQ(service.at("Install.Also"), "com.zelkvpn.osx.helper.socket");
}

TEST(ServiceManagementUnit, PassesSystemdAnalyzeVerify) {
    const std::string analyze = ZELK_SYSTEMD_ANALYZE;
    if (analyze.empty() || ::access(analyze.c_str(), X_OK) != 0) GTEST_SKIP() << "systemd-analyze not installed";
    // verify also checks that the program exists: point it at the built daemon.
    TempDir dir;
    std::string text = readFile(kDir / "com.zelkvpn.osx.helper.service");
    const std::string installed = "/usr/local/lib/zelkvpn/PrivilegedHelperTools/com.zelkvpn.osx.helper";
    // If the installed path is no longer in the unit, find returns npos and replace throws
    // std::out_of_range, so the test fails here and does not go on to verify an unchanged text.
    text.replace(text.find(installed), installed.size(), ZELK_SM_HELPER);
    // Both units go into one folder under their shipped names, because they refer to each other by
    // name.
    writeFile(dir.path() / "com.zelkvpn.osx.helper.service", text);
    writeFile(dir.path() / "com.zelkvpn.osx.helper.socket", readFile(kDir / "com.zelkvpn.osx.helper.socket"));
    EXPECT_EQ(run({analyze, "verify", (dir.path() / "com.zelkvpn.osx.helper.socket").string(),
                   (dir.path() / "com.zelkvpn.osx.helper.service").string()}),
              0);
}

TEST(ServiceManagementPolicy, AsksForAnAdministratorToRunTheInstallerOnly) {
    // NONET keeps the parser from fetching anything, such as a DTD, over the network.
    xmlDocPtr doc = xmlReadFile((kDir / "com.zelkvpn.osx.helper.policy").c_str(), nullptr, XML_PARSE_NONET);
    ASSERT_NE(doc, nullptr);
    xmlXPathContextPtr context = xmlXPathNewContext(doc);
    const auto text = [&](const char* path) {
        xmlXPathObjectPtr result = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(path), context);
        std::string value;
        // Exactly one match is required. With none or several, say two actions in the policy, the
        // value stays empty and the comparisons below fail; this is what holds the file to a
        // single action.
        if (result && result->nodesetval && result->nodesetval->nodeNr == 1) {
            // The content is a copy that the caller owns, hence the xmlFree once it is in the
            // string.
            xmlChar* content = xmlNodeGetContent(result->nodesetval->nodeTab[0]);
            value = reinterpret_cast<const char*>(content);
            xmlFree(content);
        }
        xmlXPathFreeObject(result);
        return value;
    };
    EXPECT_EQ(text("/policyconfig/action/@id"), "com.zelkvpn.osx.helper.install");
    // pkexec picks the action whose exec.path is the program it is asked to run, so this path has
    // to equal the installer path used by default.
    EXPECT_EQ(text("/policyconfig/action/annotate[@key='org.freedesktop.policykit.exec.path']"),
              ServiceManagement::defaultInstallerPath);
    for (const char* kind : {"allow_any", "allow_inactive", "allow_active"}) {
        // The comparison is exact: "auth_admin_keep", which remembers the authorization for a
        // while, would fail as well.
        EXPECT_EQ(text((std::string("/policyconfig/action/defaults/") + kind).c_str()), "auth_admin") << kind;
    }
    xmlXPathFreeContext(context);
    xmlFreeDoc(doc);
}

// What pkexec and the installer answer, as blessHelper reports it. The
// installer itself, run from the build tree, is not in its package and refuses.
TEST(ServiceManagementBless, OutcomesOfPkexecAndTheInstallerAreToldApart) {
    TempDir dir;
    const auto pkexec = dir.path() / "pkexec";
    struct Case {
        const char* name;
        std::string pkexecScript;  // empty: no pkexec at all
        ServiceManagementError::Code code;
    };
    // pkexec itself exits with 127 when authorization is refused and 126 when the dialog is
    // dismissed. The third script runs its arguments with PKEXEC_UID set, so the built installer
    // really starts, without added rights, and its own refusal is what gets reported.
    const std::vector<Case> cases = {
        {"authorization refused", "#!/bin/sh\nexit 127\n", ServiceManagementError::Code::authorizationFailed},
        {"dialog dismissed", "#!/bin/sh\nexit 126\n", ServiceManagementError::Code::authorizationFailed},
        {"installer out of its package", "#!/bin/sh\nexec env PKEXEC_UID=0 \"$@\"\n",
         ServiceManagementError::Code::installFailed},
        {"no pkexec", "", ServiceManagementError::Code::launchFailed},
    };
    const ServiceManagement::Options options{.pkexec = pkexec, .installer = ZELK_SM_INSTALLER};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without a script, so the last one really finds no pkexec. Removing a
        // file that does not exist is no error, which the first case relies on.
        fs::remove(pkexec);
        if (!c.pkexecScript.empty()) writeFile(pkexec, c.pkexecScript, fs::perms::owner_all);
        try {
            ServiceManagement::blessHelper(ServiceManagement::helperLabel, options);
            // Reached only when blessHelper returns without throwing. The failure is not fatal, so
            // the remaining cases still run.
            ADD_FAILURE() << "no error";
        } catch (const ServiceManagementError& error) {
            EXPECT_EQ(error.code(), c.code) << error.what();
        }
    }
    try {
        // A label other than helperLabel is expected to give the same code as a pkexec that is not
        // there.
        ServiceManagement::blessHelper("other.helper", options);
        ADD_FAILURE() << "no error";
    } catch (const ServiceManagementError& error) {
        EXPECT_EQ(error.code(), ServiceManagementError::Code::launchFailed);
    }
}
