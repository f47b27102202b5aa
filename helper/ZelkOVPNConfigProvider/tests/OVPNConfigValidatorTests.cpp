#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "helper/ZelkOVPNConfigProvider/OVPNConfigValidator.h"
#include "tests/support/TestSupport.h"

using zelk::helper::OVPNConfigValidator;
using TempDir = zelk::testsupport::TemporaryDirectory;

namespace {

const std::string kPem = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----\n";
const std::string kCa = "<ca>\n" + kPem + "</ca>\n";
const std::string kClient = "client\ndev tun\nproto udp\nremote 10.1.2.3 1194\nauth-user-pass\nverb 3\n" + kCa;

bool validates(const std::string& content) {
    TempDir dir;
    return OVPNConfigValidator(dir.write("config.ovpn", content).string()).validate();
}

struct Case {
    std::string name;
    std::string content;
    bool valid;
};

void expectCases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(validates(c.content), c.valid) << c.name;
    }
}

}  // namespace

TEST(OVPNConfigValidator, AllowedAndRejectedLines) {
    expectCases({
        {"typical client", kClient, true},
        {"empty file", "", true},
        {"comments and blank lines only", "# one\n\n   \n\t# two\n; three\n", true},
        {"directive alone", "nobind", true},
        {"leading blanks and tabs", "  \tremote 1.2.3.4\n\t # comment\n", true},
        {"CR LF line ends", "client\r\nremote 1.2.3.4 443\r\n", true},
        {"remote-random has its own entry", "remote-random\n", true},
        {"remote-random-x matches no entry", "remote-random-x\n", false},
        {"directive joined to more text", "remotex 1.2.3.4\n", false},
        {"capital letters", "Remote 1.2.3.4\n", false},
        {"unknown directive", "client\nfoo bar\n", false},
        // OpenVPN's own syntax: the directive is what OpenVPN reads.
        {"semicolon comment", "; up /bin/sh\n", true},
        {"double dash", "--remote 1.2.3.4\n", true},
        {"quoted name", "\"remote\" '1.2.3.4'\n", true},
        {"two-word entry", "scramble obfuscate secret\n", true},
        {"two-word entry with two blanks", "scramble \t obfuscate secret\n", true},
        {"two-word entry quoted as one word", "\"scramble obfuscate\" secret\n", false},
        {"first word of the two-word entry alone", "scramble secret\n", false},
    });
}

TEST(OVPNConfigValidator, EveryDangerousDirectiveIsRejected) {
    const std::vector<std::string> dangerous = {
        "up /bin/sh",
        "down /bin/sh",
        "plugin /tmp/x.so",
        "script-security 3",
        "script-security 2",
        "route-up /bin/sh",
        "route-pre-down /bin/sh",
        "client-connect /bin/sh",
        "client-disconnect /bin/sh",
        "ipchange /bin/sh",
        "learn-address /bin/sh",
        "auth-user-pass-verify /bin/sh via-env",
        "tls-crypt-v2-verify /bin/sh",
        "tls-verify /bin/sh",
        "iproute /bin/sh",
        "engine dynamic",
        "log /etc/passwd",
        "log-append /etc/passwd",
        "status /etc/passwd 1",
        "writepid /etc/passwd",
        "replay-persist /etc/passwd",
        "tls-export-cert /tmp",
        "genkey secret /etc/passwd",
        "config /tmp/other.ovpn",
        "setenv FOO bar",
        "management 0.0.0.0 1",
        "cd /tmp",
        "daemon",
        "ifconfig-pool-persist /etc/passwd",
        "chroot /tmp",
        "dev-node /dev/null",
        "capath /etc",
        "http-proxy 127.0.0.1 3128 /etc/shadow basic",
        "socks-proxy 127.0.0.1 1080 /etc/shadow",
        "askpass /etc/shadow",
        "tls-crypt /etc/shadow",
    };
    for (const auto& line : dangerous) {
        EXPECT_FALSE(validates(kClient + line + "\n")) << line;
        EXPECT_FALSE(validates(kClient + "\t" + line + "\n")) << line;
        // Inside a connection block too.
        EXPECT_FALSE(validates(kClient + "<connection>\nremote 10.1.2.4\n" + line + "\n</connection>\n")) << line;
    }
    const auto& allowed = OVPNConfigValidator::allowedParams();
    EXPECT_EQ(allowed.size(), 115u);
    for (const char* removed : {"tls-verify", "iproute", "engine", "log", "log-append", "status", "writepid",
                                "replay-persist", "tls-export-cert", "genkey", "chroot", "dev-node", "capath"}) {
        EXPECT_EQ(std::count(allowed.begin(), allowed.end(), removed), 0) << removed;
    }
}

TEST(OVPNConfigValidator, FilesOnlyInline) {
    std::vector<Case> cases;
    for (const std::string name :
         {"ca", "cert", "key", "dh", "pkcs12", "extra-certs", "tls-auth", "secret", "crl-verify"}) {
        const std::string block = "<" + name + ">\n" + kPem + "</" + name + ">\n";
        cases.push_back({name + " inline", block, true});
        cases.push_back({name + " from a file", name + " /etc/shadow\n", false});
        cases.push_back({name + " from a file after inline", block + name + " /x\n", false});
        cases.push_back({name + " alone", name + "\n", false});
    }
    cases.push_back({"credentials asked for", "auth-user-pass\n", true});
    cases.push_back({"inline credentials", "<auth-user-pass>\nuser\npass\n</auth-user-pass>\n", true});
    cases.push_back({"credentials from a file", "auth-user-pass /root/x\n", false});
    cases.push_back({"block of a directive that takes no file", "<verb>\n3\n</verb>\n", false});
    cases.push_back({"block of an unknown directive", "<tls-crypt>\nx\n</tls-crypt>\n", false});
    cases.push_back({"file in a connection block",
                     "<connection>\nremote 10.1.2.4\ntls-auth /etc/shadow 1\n</connection>\n", false});
    cases.push_back({"connection block of allowed directives",
                     "<connection>\nremote 10.1.2.4 443\nproto tcp-client\n</connection>\n", true});
    expectCases(cases);
}

// Files that made the old line-splitting reader and OpenVPN disagree, and the
// tricks behind them: each must be refused, or read the way OpenVPN reads it.
TEST(OVPNConfigValidator, ReadsWhatOpenVpnReads) {
    const std::string nbsp = "\xC2\xA0";
    expectCases({
        {"carriage return in a comment", kClient + "# \r<cert>\nroute-up \"/bin/sh -c id\"\n# \r</cert>\n", false},
        {"line separator in a comment", kClient + "# \xE2\x80\xA8<cert>\nup /bin/sh\n# \xE2\x80\xA8</cert>\n", false},
        {"paragraph separator in a comment", kClient + "# \xE2\x80\xA9<cert>\nup /bin/sh\n", false},
        {"no-break space before a closing tag",
         "<ca>\n" + kPem + nbsp + "</ca>\n<cert>\n</ca>\nplugin /x.so\n" + nbsp + "</cert>\n", false},
        {"no-break space before a directive", kClient + nbsp + "verb 3\n", false},
        {"vertical tab before a closing tag", "<ca>\nx\n\v</ca>\nup /bin/sh\n", false},
        {"form feed before a closing tag", "<ca>\nx\n\f</ca>\nverb 3\n", true},
        {"double-quoted script directive", "\"up\" /bin/sh\n", false},
        {"single-quoted script directive", "'up' /bin/sh\n", false},
        {"escaped script directive", "u\\p /bin/sh\n", false},
        {"script directive with leading dashes", "--up /bin/sh\n", false},
        {"NUL hiding the rest of a line", std::string("verb 3\0\nup /bin/sh\n", 19), false},
        {"long line read in pieces", "verb 3 #" + std::string(247, ' ') + "up /bin/sh\n", false},
        {"long line in a block", "<ca>\n" + std::string(255, 'A') + "</ca>\nup /bin/sh\n</ca>\n", false},
        {"byte order mark at the start", "\xEF\xBB\xBF" + kClient, true},
        {"byte order mark before a later directive", kClient + "\xEF\xBB\xBFverb 3\n", false},
        {"text after a closing tag", "<ca>\nx\n</ca> up /bin/sh\n", false},
        {"opening tag with more tokens", "<ca> up\nx\n</ca>\n", false},
        {"comment after an opening tag", "<ca> # note\nx\n</ca>\n", true},
        {"directive inside a block is content", "<ca>\nup /bin/sh\n# x\n\n</cert>\n</ca>\nverb 3\n", true},
        {"stray closing tag", "client\n</ca>\n", false},
        {"block that never ends", "client\n<ca>\nx\n", false},
        {"block inside a connection block", "<connection>\nremote 10.1.2.4\n<ca>\nx\n</ca>\n</connection>\n", false},
        {"control character in a parameter", "verb \"3\x1b\"\n", false},
        // One line for OpenVPN: "up" is only a parameter of remote.
        {"carriage return inside a line", "remote 10.1.2.3 1194\rup /bin/sh\n", true},
    });
}

TEST(OVPNConfigValidator, CanonicalConfiguration) {
    TempDir dir;
    OVPNConfigValidator validator(
        dir.write("config.ovpn",
                  "\xEF\xBB\xBF# generated\r\nclient\r\n--dev tun\r\n; old\r\nremote 10.1.2.3 1194 # main\r\n"
                  "remote 10.1.2.3 1194\rup /bin/sh\r\n"
                  "verify-x509-name 'server \"one\"' name\r\n <ca>\r\n" +
                      kPem +
                      "</ca>\r\n"
                      "<connection>\r\nremote 10.1.2.4\r\n</connection>\r\n")
            .string());
    EXPECT_EQ(validator.canonicalConfiguration(), "");
    ASSERT_TRUE(validator.validate());
    EXPECT_EQ(validator.canonicalConfiguration(),
              "client\ndev \"tun\"\nremote \"10.1.2.3\" \"1194\"\nremote \"10.1.2.3\" \"1194\" \"up\" \"/bin/sh\"\n"
              "verify-x509-name \"server \\\"one\\\"\" \"name\"\n<ca>\n" +
                  kPem +
                  "</ca>\n"
                  "<connection>\nremote \"10.1.2.4\"\n</connection>\n");

    OVPNConfigValidator refused(dir.write("refused.ovpn", "up /bin/sh\n").string());
    EXPECT_FALSE(refused.validate());
    EXPECT_EQ(refused.canonicalConfiguration(), "");
}

TEST(OVPNConfigValidator, ConstructionErrors) {
    TempDir dir;
    try {
        OVPNConfigValidator validator((dir / "missing.ovpn").string());
        ADD_FAILURE() << "no error";
    } catch (const OVPNConfigValidator::ConfigError& error) {
        EXPECT_EQ(error.errorCase(), OVPNConfigValidator::ConfigError::Case::fileNotFound);
        EXPECT_STREQ(error.what(), "Config file doesn't exist.");
    }
    const auto notUtf8 = dir.write("latin1.ovpn", "remote caf\xE9\n");
    for (const auto& path : {notUtf8, dir.path()}) {
        try {
            OVPNConfigValidator validator(path.string());
            ADD_FAILURE() << "no error for " << path;
        } catch (const OVPNConfigValidator::ConfigError& error) {
            EXPECT_EQ(error.errorCase(), OVPNConfigValidator::ConfigError::Case::cantRead);
            EXPECT_STREQ(error.what(), "Config file can't be read.");
        }
    }
    EXPECT_STREQ(OVPNConfigValidator::ConfigError(OVPNConfigValidator::ConfigError::Case::ownerIsNotRoot).what(),
                 "Config file owner is not root.");
    EXPECT_EQ(static_cast<int>(OVPNConfigValidator::ConfigError::Case::cantRead), 2);
}
