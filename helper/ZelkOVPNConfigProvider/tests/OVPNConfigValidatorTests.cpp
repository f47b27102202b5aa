#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "helper/ZelkOVPNConfigProvider/OVPNConfigValidator.h"
#include "helper/ZelkOVPNConfigProvider/tests/TempDir.h"

using zelk::helper::OVPNConfigReader;
using zelk::helper::OVPNConfigValidator;
using zelk::helper::testing::TempDir;

namespace {

const std::string kCa = "<ca>\n-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----\n</ca>\n";

bool validates(const std::string& content) {
    TempDir dir;
    return OVPNConfigValidator(dir.write("config.ovpn", content).string()).validate();
}

struct Case {
    const char* name;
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
        {"typical client", "client\ndev tun\nproto udp\nremote 10.1.2.3 1194\nauth-user-pass\nverb 3\n" + kCa, true},
        {"empty file", "", true},
        {"comments and blank lines only", "# one\n\n   \n\t# two\n", true},
        {"directive alone", "nobind", true},
        {"leading blanks and tabs", "  \tremote 1.2.3.4\n\t # comment\n", true},
        {"CR LF line ends", "client\r\nremote 1.2.3.4 443\r\n", true},
        {"remote-random has its own entry", "remote-random\n", true},
        {"remote-random-x matches no entry", "remote-random-x\n", false},
        {"directive joined to more text", "remotex 1.2.3.4\n", false},
        {"capital letters", "Remote 1.2.3.4\n", false},
        {"semicolon comment", "; remote 1.2.3.4\n", false},
        {"double dash", "--remote 1.2.3.4\n", false},
        {"two-word entry", "scramble obfuscate secret\n", true},
        {"two-word entry with two blanks", "scramble  obfuscate secret\n", false},
        {"unknown directive", "client\nfoo bar\n", false},
        {"tab after directive", "remote\t1.2.3.4\n", true},
        // Every line terminator separates lines, so nothing hides behind one.
        {"CR alone", "remote 1.2.3.4\rup /bin/sh\n", false},
        {"line separator", "remote 1.2.3.4\xE2\x80\xA8up /bin/sh\n", false},
        {"paragraph separator", "remote 1.2.3.4\xE2\x80\xA9up /bin/sh\n", false},
    });
}

TEST(OVPNConfigValidator, EveryDangerousDirectiveIsRejected) {
    const std::vector<std::string> dangerous = {
        "up /bin/sh", "down /bin/sh", "plugin /tmp/x.so", "script-security 3", "script-security 2",
        "route-up /bin/sh", "route-pre-down /bin/sh", "client-connect /bin/sh", "client-disconnect /bin/sh",
        "ipchange /bin/sh", "learn-address /bin/sh", "auth-user-pass-verify /bin/sh via-env",
        "tls-crypt-v2-verify /bin/sh", "tls-verify /bin/sh", "iproute /bin/sh", "engine dynamic",
        "log /etc/passwd", "log-append /etc/passwd", "status /etc/passwd 1", "writepid /etc/passwd",
        "replay-persist /etc/passwd", "tls-export-cert /tmp", "genkey secret /etc/passwd", "config /tmp/other.ovpn",
        "setenv FOO bar", "management 0.0.0.0 1", "cd /tmp", "daemon", "ifconfig-pool-persist /etc/passwd",
    };
    for (const auto& line : dangerous) {
        EXPECT_FALSE(validates("client\n" + line + "\n")) << line;
        EXPECT_FALSE(validates("client\n\t" + line + "\n")) << line;
    }
    const auto& allowed = OVPNConfigValidator::allowedParams();
    EXPECT_EQ(allowed.size(), 118u);
    for (const char* removed : {"tls-verify", "iproute", "engine", "log", "log-append", "status", "writepid",
                                "replay-persist", "tls-export-cert", "genkey"}) {
        EXPECT_EQ(std::count(allowed.begin(), allowed.end(), removed), 0) << removed;
    }
}

TEST(OVPNConfigValidator, InlineBlocks) {
    expectCases({
        {"ca block", "client\n" + kCa + "verb 3\n", true},
        {"block content is not checked", "<ca>\nup /bin/sh\n# x\n\nanything at all\n</ca>\n", true},
        {"closing tag of another block does not end it", "<ca>\n</cert>\nup /bin/sh\n</ca>\nverb 3\n", true},
        {"two blocks in a row", kCa + "<tls-auth>\nkey\n</tls-auth>\nkey-direction 1\n", true},
        {"indented tags", "  <ca>\nx\n\t</ca>\n", true},
        {"directive after the block is checked", kCa + "up /bin/sh\n", false},
        // OpenVPN ends a block at a line that begins with the closing tag.
        {"closing tag with trailing text ends the block", "<ca>\nx\n</ca> junk\nverb 3\n", true},
        {"and what follows is checked", "<ca>\nx\n</ca>junk\nup /bin/sh\n", false},
        {"vertical tab before the closing tag", "<ca>\nx\n\v</ca>\nup /bin/sh\n", false},
        {"form feed before the closing tag", "<ca>\nx\n\f</ca>\nverb 3\n", true},
        // What OpenVPN would not read as a block start, or as a block end, is refused.
        {"trailing text after the opening tag", "<ca> x\nup /bin/sh\n</ca> x\n", false},
        {"comment after the opening tag", "<ca> # note\nx\n</ca>\n", false},
        {"block that never ends", "client\n<ca>\nx\n", false},
        {"block that never ends because of case", "<ca>\nx\n</CA>\n", false},
        {"closing tag after other text in the block", "<ca>\nxxxx</ca>\nup /bin/sh\n</ca>\n", false},
        {"closing tag after a long line's first piece",
         "<ca>\n" + std::string(255, 'A') + "</ca>\nup /bin/sh\n</ca>\n", false},
        {"closing tag in a comment inside the block", "<ca>\n# </ca>\n</ca>\n", false},
        {"stray closing tag", "client\n</ca>\n", false},
        {"opening tag with a dot", "<ca.x>\nx\n</ca.x>\n", false},
    });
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

TEST(OVPNConfigReader, HandsOutMeaningfulLinesTrimmed) {
    TempDir dir;
    const auto file = dir.write("c.ovpn", "# c\n\n  client \r\n\t\tremote 1.2.3.4\t\n#\nverb 3");
    OVPNConfigReader reader(file.string(), OVPNConfigReader::Encoding::utf8);
    std::vector<std::string> lines;
    while (auto line = reader.nextLine()) lines.push_back(*line);
    EXPECT_EQ(lines, (std::vector<std::string>{"client", "remote 1.2.3.4", "verb 3"}));
    EXPECT_FALSE(reader.nextLine());
}
