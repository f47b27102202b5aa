// The built installer as root in a staged tree: a root-made temporary folder
// stands for /, the signed installer lies below it where the package puts it,
// and signed copies of small programs stand for the daemon, the DNS tool and
// OpenVPN in the package's folder.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/process/Process.h"
#include "platform/servicemanagement/ServiceManagement.h"
#include "tests/support/TestSupport.h"

using namespace zelk::platform;
namespace fs = std::filesystem;

namespace {

const fs::path kDir = ZELK_SM_DIR;
const fs::path kPrefix = ZELK_SM_PREFIX;
const fs::path kSigned = ZELK_SM_SIGNED_DIR;
constexpr std::array<const char*, 3> kTools = {"com.zelkvpn.osx.helper", "com.zelkvpn.osx.ovpnDnsManager", "ovpn"};
constexpr std::array<const char*, 2> kUnits = {"com.zelkvpn.osx.helper.service", "com.zelkvpn.osx.helper.socket"};
constexpr uid_t kNobody = 65534;

using zelk::testsupport::readFile;

constexpr auto kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec;

void copyFile(const fs::path& from, const fs::path& to, fs::perms perms) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, perms);
}

// Runs a program to its end (bounded); its exit code, what it wrote to standard error in `error`.
int runProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {},
               std::string* error = nullptr) {
    const auto result =
        run({.arguments = arguments, .environment = environment, .output = Stream::pipe(), .error = Stream::pipe()},
            std::chrono::seconds(60));
    if (error) *error = result.output + result.error;
    return result.exitCode();
}

class InstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the installer runs as root";
        ::umask(022);  // the folders made here must be writable by root only
        dir_ = std::make_unique<zelk::testsupport::TemporaryDirectory>("zelk-installer");
        fs::permissions(root(), kExecutable);
        fs::create_directories(installer().parent_path());
        copyFile(ZELK_SM_INSTALLER, installer(), kExecutable);
        makePackage({"true", "false", "sleep"});
    }

    fs::path root() const { return dir_->path(); }
    fs::path below(const fs::path& path) const { return root() / path.relative_path(); }
    fs::path installer() const { return below(kPrefix / "lib/zelkvpn/libexec/zelkvpn-install-helper"); }
    fs::path source() const { return below(kPrefix / "share/zelkvpn/com.zelkvpn.osx"); }
    fs::path tools() const { return below(kPrefix / "lib/zelkvpn/PrivilegedHelperTools"); }
    fs::path units() const { return below("/etc/systemd/system"); }

    // The package's folder anew with signed copies of `programs` as the three
    // tools, in order, and the units beside it.
    void makePackage(const std::array<const char*, 3>& programs) {
        fs::remove_all(source());
        fs::create_directories(source());
        for (std::size_t i = 0; i < kTools.size(); ++i) {
            copyFile(kSigned / programs[i], source() / kTools[i], kExecutable);
        }
        for (const char* unit : kUnits) {
            copyFile(kDir / unit, source().parent_path() / unit,
                     fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
        }
    }

    // Runs the staged installer as pkexec would, for this user (root); its exit code.
    int install(const std::vector<std::string>& extraArguments = {}) {
        std::vector<std::string> arguments = {installer().string(), "install"};
        arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
        return runProgram(arguments, {"PKEXEC_UID=" + std::to_string(::getuid())}, &output_);
    }

    // Every entry of the tools folder and the units folder, hidden ones too:
    // name, then owner, mode and a digest of the content.
    std::map<std::string, std::string> installation() const {
        std::map<std::string, std::string> entries;
        for (const auto& folder : {tools(), units()}) {
            if (!fs::exists(folder)) continue;
            for (const auto& entry : fs::directory_iterator(folder)) {
                struct stat info {};
                ::lstat(entry.path().c_str(), &info);
                entries[entry.path().filename().string()] =
                    std::to_string(info.st_uid) + ":" + std::to_string(info.st_gid) + " " +
                    std::to_string(info.st_mode & 07777) + " " +
                    std::to_string(std::hash<std::string>{}(readFile(entry.path())));
            }
        }
        return entries;
    }

    std::unique_ptr<zelk::testsupport::TemporaryDirectory> dir_;
    std::string output_;
};

TEST_F(InstallerTest, InstallsTheSignedToolsByteForByteAndTheUnitsAndReplacesAnInstallation) {
    for (const auto& programs : {std::array{"true", "false", "sleep"}, std::array{"sleep", "true", "false"}}) {
        makePackage(programs);
        ASSERT_EQ(install(), 0) << output_;
        for (std::size_t i = 0; i < kTools.size(); ++i) {
            SCOPED_TRACE(kTools[i]);
            EXPECT_EQ(readFile(tools() / kTools[i]), readFile(kSigned / programs[i]));
            struct stat info {};
            ASSERT_EQ(::lstat((tools() / kTools[i]).c_str(), &info), 0);
            EXPECT_TRUE(S_ISREG(info.st_mode));
            EXPECT_EQ(info.st_mode & 07777, 0755u);
            EXPECT_EQ(info.st_uid, 0u);
            EXPECT_EQ(info.st_gid, 0u);
        }
        for (const char* unit : kUnits) EXPECT_EQ(readFile(units() / unit), readFile(kDir / unit)) << unit;
        // Nothing else: no temporary file left behind.
        EXPECT_EQ(installation().size(), kTools.size() + kUnits.size());
    }
}

TEST_F(InstallerTest, RefusesWhatItCannotTrustAndLeavesThePreviousInstallationAsItWas) {
    const fs::path work = root() / "work";
    fs::create_directories(work);

    // Another identity of the same shape as the build's: a root and a code-signing leaf it issued.
    const std::string openssl = "/usr/bin/openssl";
    const auto at = [&](const char* name) { return (work / name).string(); };
    ASSERT_EQ(runProgram({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                          "-nodes", "-days", "2", "-subj", "/O=ZelkVPN Build/CN=ZelkVPN Build Code Signing Root",
                          "-keyout", at("root.key"), "-out", at("root.pem")}),
              0);
    ASSERT_EQ(runProgram({openssl, "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                          "-subj", "/O=ZelkVPN Build/CN=ZelkVPN Build Code Signing", "-keyout", at("leaf.key"), "-out",
                          at("leaf.csr")}),
              0);
    ASSERT_EQ(runProgram({openssl, "x509", "-req", "-in", at("leaf.csr"), "-CA", at("root.pem"), "-CAkey",
                          at("root.key"), "-CAcreateserial", "-days", "2", "-out", at("leaf.pem")}),
              0);

    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::vector<std::string> arguments;
        std::string says;  // part of the installer's message
    };
    const fs::path ovpn = source() / "ovpn";
    const std::vector<Case> cases = {
        {"a path argument", [] {}, {(root() / "elsewhere").string()}, "takes no path"},
        {"a tool that is a link to a root-only file",
         [&] {
             copyFile(kSigned / "true", work / "secret", fs::perms::owner_read | fs::perms::owner_write);
             fs::remove(ovpn);
             fs::create_symlink(work / "secret", ovpn);
         },
         {},
         "it is a link"},
        {"an unsigned tool", [&] { copyFile("/usr/bin/true", ovpn, kExecutable); }, {}, "not signed"},
        {"a tool signed by another identity",
         [&] {
             ASSERT_EQ(runProgram({ZELK_CODESIGN_TOOL, "sign", "--key", at("leaf.key"), "--cert", at("leaf.pem"),
                                   "--chain", at("root.pem"), ovpn.string()}),
                       0);
         },
         {},
         "not signed with the installer's own certificates"},
        {"a tool of another user",
         [&] { ASSERT_EQ(::chown((source() / kTools[1]).c_str(), kNobody, kNobody), 0); },
         {},
         "is not root's"},
        {"a tool the group may change",
         [&] { fs::permissions(source() / kTools[0], kExecutable | fs::perms::group_write); },
         {},
         "may be changed by others than root"},
        {"a package folder of another user",
         [&] { ASSERT_EQ(::chown(source().c_str(), kNobody, 0), 0); },
         {},
         "is not root's"},
        {"a package folder others may change",
         [&] { fs::permissions(source(), kExecutable | fs::perms::others_write); },
         {},
         "may be changed by others than root"},
        {"a package folder that is a link",
         [&] {
             fs::rename(source(), work / "package");
             fs::create_symlink(work / "package", source());
         },
         {},
         "a link"},
        {"a missing tool", [&] { fs::remove(ovpn); }, {}, "No such file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makePackage({"true", "false", "sleep"});
        ASSERT_EQ(install(), 0) << output_;
        const auto previous = installation();
        // Other programs than those installed: a partial installation would show.
        makePackage({"sleep", "true", "false"});
        c.prepare();
        EXPECT_NE(install(c.arguments), 0);
        EXPECT_NE(output_.find(c.says), std::string::npos) << output_;
        EXPECT_EQ(installation(), previous);
    }
}

// blessHelper with a stand-in for pkexec that runs the staged installer as
// pkexec would, giving it the environment of the case.
TEST_F(InstallerTest, BlessHelperRunsTheInstallerAndReportsItsFailures) {
    const auto pkexec = root() / "pkexec";
    const auto standIn = [&](const std::string& environment) {
        zelk::testsupport::writeFile(pkexec, "#!/bin/sh\nexec env -u PKEXEC_UID " + environment + " \"$@\"\n");
        fs::permissions(pkexec, fs::perms::owner_all);
    };
    const ServiceManagement::Options options{.pkexec = pkexec, .installer = installer()};
    standIn("PKEXEC_UID=0");
    ASSERT_NO_THROW(ServiceManagement::blessHelper(ServiceManagement::helperLabel, options));
    EXPECT_EQ(readFile(tools() / "ovpn"), readFile(kSigned / "sleep"));

    struct Case {
        const char* name;
        std::string environment;
        std::function<void()> prepare;
    };
    const std::vector<Case> cases = {
        {"a missing tool", "PKEXEC_UID=0", [&] { fs::remove(source() / "ovpn"); }},
        // pkexec names the installing user, who joins the socket's group.
        {"no installing user", "", [] {}},
        {"an installing user that is no number", "PKEXEC_UID='0;id'", [] {}},
        {"an installing user that does not exist", "PKEXEC_UID=4000000000", [] {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makePackage({"sleep", "true", "false"});
        standIn(c.environment);
        c.prepare();
        try {
            ServiceManagement::blessHelper(ServiceManagement::helperLabel, options);
            ADD_FAILURE() << "no error";
        } catch (const ServiceManagementError& error) {
            EXPECT_EQ(error.code(), ServiceManagementError::Code::installFailed) << error.what();
        }
        EXPECT_EQ(readFile(tools() / "ovpn"), readFile(kSigned / "sleep"));
    }
}

// The real installation without systemd, in namespaces of its own (see the
// script), with a stand-in daemon that ends after a moment.
TEST_F(InstallerTest, WithoutSystemdTheRealInstallationMakesTheGroupAndSupervisesTheDaemon) {
    makePackage({"daemon", "true", "false"});
    fs::create_directories(below("/etc"));
    std::string output;
    const int status = runProgram(
        {"/usr/bin/unshare", "--mount", "--pid", "--fork", "--kill-child", "--mount-proc", "--propagation", "private",
         "/bin/bash", (kDir / "tests/install-without-systemd.sh").string(), root().string(), kPrefix.string()},
        {}, &output);
    ASSERT_EQ(status, 0) << output;
    const auto line = [&](const std::string& text) { return output.find(text + "\n") != std::string::npos; };
    // The group's members, as getent lists them: the installing user among them.
    const auto group = output.find("group zelkvpn:");
    ASSERT_NE(group, std::string::npos) << output;
    const std::string members = "," + output.substr(group + 14, output.find('\n', group) - group - 14) + ",";
    EXPECT_NE(members.find(",nobody,"), std::string::npos) << output;
    EXPECT_TRUE(line("supervisor " + (kPrefix / "lib/zelkvpn/libexec/zelkvpn-install-helper").string() + " supervise "))
        << output;
    EXPECT_TRUE(line("restarted")) << output;
    EXPECT_TRUE(line("replaced")) << output;
    EXPECT_TRUE(line("stopped")) << output;
}

}  // namespace
