/*
 * Exercises ConfigFileCreator from its input (server address, protocol, XSLT template) to the
 * configuration file on disk. Small builders assemble stylesheets and inputs, and generate() runs
 * the transformation in memory, so most tests compare plain strings. Two tables cover refusals:
 * malformed input or templates, and templates that try to reach files or the network. The
 * remaining tests work in temporary directories and check what createConfigFile writes or leaves
 * unwritten, and how prepareDirectory treats whatever already stands at the path.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "helper/ZelkOVPNConfigProvider/ConfigFileCreator.h"
#include "tests/support/TestSupport.h"

using zelk::helper::ConfigFileCreator;
using zelk::testsupport::readFile;
using TempDir = zelk::testsupport::TemporaryDirectory;
namespace fs = std::filesystem;

namespace {

// Copies the text byte for byte with no terminating zero, so ill-formed or non-ASCII content
// reaches the creator as it is.
std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// A stylesheet whose root template is `body`, with the given output element.
std::string stylesheet(const std::string& body, const std::string& output = R"(<xsl:output method="text"/>)",
                       const std::string& extra = "", const std::string& version = "1.0") {
    // The extra text lands beside the output element, before the template, which is where
    // top-level elements such as xsl:include belong. Body and extra go in unescaped, so a case can
    // pass markup or a deliberately broken expression.
    return R"(<?xml version="1.0" encoding="UTF-8"?>)"
           R"(<xsl:stylesheet version=")" +
           version + R"(" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">)" + output + extra +
           R"(<xsl:template match="/">)" + body + "</xsl:template></xsl:stylesheet>";
}

const std::string kRemoteBody =
    R"(<xsl:text>client&#10;proto </xsl:text>)"
    R"x(<xsl:value-of select="substring-after(/config/technology/@identifier, 'openvpn_')"/>)x"
    R"(<xsl:text>&#10;remote </xsl:text><xsl:value-of select="/config/ips/ip/@address"/>)"
    R"(<xsl:text> 1194</xsl:text>)";

// Without a template text, configTemplateData keeps its default, which is how the tests express a
// missing template.
ConfigFileCreator::Input input(std::string serverIp, std::string protocol, std::optional<std::string> templateText) {
    ConfigFileCreator::Input in;
    in.serverIp = std::move(serverIp);
    in.vpnProtocol = std::move(protocol);
    if (templateText) in.configTemplateData = bytes(*templateText);
    return in;
}

// Lets ConfigFileCreator::Error pass through to the caller; the failure tables depend on catching
// it.
std::string generate(const ConfigFileCreator::Input& in) {
    const auto data = ConfigFileCreator().generateConfigData(in);
    return std::string(data.begin(), data.end());
}

}  // namespace

TEST(ConfigFileCreator, XmlDocumentDescribesServerAndTechnology) {
    // No template is supplied, so this also shows that building the document does not need one.
    // The comparison is exact, blanks included.
    EXPECT_EQ(ConfigFileCreator().xmlDocumentString(input("10.1.2.3", "openvpn_tcp", std::nullopt)),
              R"(<?xml version="1.0" encoding="UTF-8"?> <?xml-stylesheet type="xml/xsl"?> <config> <ips>)"
              R"(<ip version="4" address="10.1.2.3" /></ips> <technology identifier="openvpn_tcp" /> </config>)");
    EXPECT_EQ(ConfigFileCreator::generatedConfigFileName, "config_from_template.ovpn");
}

TEST(ConfigFileCreator, TextOutputIsTheConfigurationByteForByte) {
    EXPECT_EQ(generate(input("10.1.2.3", "openvpn_udp", stylesheet(kRemoteBody))),
              "client\nproto udp\nremote 10.1.2.3 1194");
    // Non-ASCII text passes through unchanged and no line end is added.
    EXPECT_EQ(generate(input("10.1.2.3", "openvpn_tcp", stylesheet("<xsl:text># Zürich ✓</xsl:text>"))), "# Zürich ✓");
    // A template that produces nothing is a success with empty text, not a failure.
    EXPECT_EQ(generate(input("10.1.2.3", "openvpn_tcp", stylesheet(""))), "");
}

TEST(ConfigFileCreator, FailuresCarryTheirDetail) {
    // Each case carries its whole input, since some fail on the address and others on the
    // template.
    struct Case {
        const char* name;
        ConfigFileCreator::Input in;
        std::string detail;  // exact detail, or empty for "any parser or processor description"
    };
    // Shared by the address cases: as this template works with a proper address, a refusal there
    // can only come from the address.
    const std::string good = stylesheet(kRemoteBody);
    ConfigFileCreator::Input notUtf8 = input("10.1.2.3", "openvpn_udp", std::nullopt);
    // 0xC3 opens a two-byte sequence and needs a continuation byte from 0x80 to 0xBF; 0x28 is not
    // one, so the template is ill-formed UTF-8.
    notUtf8.configTemplateData = std::vector<std::uint8_t>{'<', 0xC3, 0x28, '>'};
    // The quote and markup addresses would, if pasted into the XML, end the address attribute and
    // add an attribute or a second ip element. Output must be declared as text: both the xml
    // method and a missing output element are refused. Cases with an empty detail fail inside the
    // XML or XSLT library, whose wording is not pinned here.
    const std::vector<Case> cases = {
        {"no template", input("10.1.2.3", "openvpn_udp", std::nullopt), "Template data not available"},
        {"template not UTF-8", notUtf8, "Template data not available"},
        {"quote in address", input(R"(1.2.3.4" injected=")", "openvpn_udp", good),
         "Server address is not an IPv4 address"},
        {"markup in address", input("1.2.3.4\"/><ip address=\"6.6.6.6", "openvpn_udp", good),
         "Server address is not an IPv4 address"},
        {"host name", input("vpn.example.com", "openvpn_udp", good), "Server address is not an IPv4 address"},
        {"IPv6 address", input("2001:db8::1", "openvpn_udp", good), "Server address is not an IPv4 address"},
        {"empty address", input("", "openvpn_udp", good), "Server address is not an IPv4 address"},
        {"address with blank", input("1.2.3.4 ", "openvpn_udp", good), "Server address is not an IPv4 address"},
        {"xml output", input("10.1.2.3", "openvpn_udp", stylesheet("<remote/>", R"(<xsl:output method="xml"/>)")),
         "applying XSLT failed"},
        {"default output", input("10.1.2.3", "openvpn_udp", stylesheet("<remote/>", "")), "applying XSLT failed"},
        {"not XML", input("10.1.2.3", "openvpn_udp", "remote <xsl:"), ""},
        {"not a stylesheet", input("10.1.2.3", "openvpn_udp", "<config/>"), ""},
        {"bad XPath", input("10.1.2.3", "openvpn_udp", stylesheet(R"x(<xsl:value-of select="(("/>)x")), ""},
        {"terminating message",
         input("10.1.2.3", "openvpn_udp", stylesheet(R"(<xsl:message terminate="yes">stop</xsl:message>)")), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            generate(c.in);
            // Records the failure without leaving the loop, so the other cases still run.
            ADD_FAILURE() << "generation succeeded";
        } catch (const ConfigFileCreator::Error& error) {
            EXPECT_EQ(error.errorCase(), ConfigFileCreator::Error::Case::generationFailed);
            EXPECT_EQ(std::string(error.what()), "Config file generation failed: " + error.detail());
            if (c.detail.empty()) {
                EXPECT_FALSE(error.detail().empty());
                // Rules out the early template check, so the failure must have come from a later
                // stage.
                EXPECT_NE(error.detail(), "Template data not available");
            } else {
                EXPECT_EQ(error.detail(), c.detail);
            }
        }
    }
}

// The template comes from the network and the helper runs as root: it must not
// read or write files, create directories or reach the network.
TEST(ConfigFileCreator, StylesheetCannotReachFilesOrNetwork) {
    TempDir dir;
    const auto secret = dir.write("secret.txt", "TOPSECRET");
    const auto secretXml = dir.write("secret.xml", "<s>TOPSECRET</s>");
    // Defines the named template t, which the xsl:include and xsl:import cases call; its marker
    // text would appear in the output if the stylesheet were loaded.
    const auto included = dir.write(
        "included.xsl", R"(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">)"
                        R"(<xsl:template name="t"><xsl:text>TOPSECRET</xsl:text></xsl:template></xsl:stylesheet>)");
    // The absolute path begins with a slash, so the result has the usual three slashes of a local
    // file URI.
    const std::string secretUri = "file://" + secretXml.string();
    // The test itself creates neither this file nor the directory below, so either one existing
    // would be the stylesheet's doing.
    const auto written = dir / "written.txt";
    const auto createdDir = dir / "created";

    struct Case {
        const char* name;
        std::string stylesheet;
        std::string refusal;
    };
    // The xsl:import case is spelled out in full because XSLT requires imports before any other
    // top-level element, while stylesheet() puts the output element first. The xsl:document cases
    // ask for version 1.1, the draft that introduced that element.
    const std::vector<Case> cases = {
        {"document() of a file", stylesheet(R"x(<xsl:value-of select="document(')x" + secretUri + R"x(')"/>)x"),
         "read rights"},
        {"document() of a plain path",
         stylesheet(R"x(<xsl:value-of select="document(')x" + secretXml.string() + R"x(')"/>)x"), "read rights"},
        {"document() over the network",
         stylesheet(R"x(<xsl:value-of select="document('http://127.0.0.1:9/x.xml')"/>)x"), "read rights"},
        {"xsl:include",
         stylesheet(R"(<xsl:call-template name="t"/>)", R"(<xsl:output method="text"/>)",
                    R"(<xsl:include href=")" + included.string() + R"("/>)"),
         "read rights"},
        {"xsl:import",
         R"(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"><xsl:import href=")" +
             included.string() +
             R"("/><xsl:output method="text"/><xsl:template match="/"><xsl:call-template name="t"/></xsl:template></xsl:stylesheet>)",
         "read rights"},
        {"output document",
         stylesheet(R"(<xsl:document href=")" + written.string() + R"(" method="text">TOPSECRET</xsl:document>)",
                    R"(<xsl:output method="text"/>)", "", "1.1"),
         "write rights"},
        {"output document in a new directory",
         stylesheet(R"(<xsl:document href=")" + (createdDir / "x.txt").string() +
                        R"(" method="text">TOPSECRET</xsl:document>)",
                    R"(<xsl:output method="text"/>)", "", "1.1"),
         "write rights"},
        {"external entity",
         R"(<?xml version="1.0"?><!DOCTYPE xsl:stylesheet [<!ENTITY e SYSTEM ")" + secret.string() +
             R"(">]><xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">)"
             R"(<xsl:output method="text"/><xsl:template match="/"><xsl:text>&e;</xsl:text></xsl:template></xsl:stylesheet>)",
         "content problem"},  // the entity stays an unresolved reference
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string output;
        try {
            output = generate(input("10.1.2.3", "openvpn_udp", c.stylesheet));
        } catch (const ConfigFileCreator::Error& error) {
            // Each of these is refused outright, naming the refused access.
            EXPECT_NE(std::string(error.what()).find(c.refusal), std::string::npos) << error.what();
            // A refusal with the expected wording ends the case; the lines after the handler run
            // only when generation returned text.
            continue;
        }
        // Already a failure; the checks after it show what the template managed to read or write.
        ADD_FAILURE() << "template was applied";
        EXPECT_EQ(output.find("TOPSECRET"), std::string::npos) << output;
        EXPECT_FALSE(fs::exists(written));
        EXPECT_FALSE(fs::exists(createdDir));
    }
}

TEST(ConfigFileCreator, CreateConfigFileWritesTheBytesIntoTheDirectory) {
    TempDir dir;
    const ConfigFileCreator creator;
    const auto configDir = dir / "configs";
    // The directory has to exist before createConfigFile, which reports a file system error for a
    // missing one.
    creator.prepareDirectory(configDir);
    const auto file = creator.createConfigFile(input("10.1.2.3", "openvpn_tcp", stylesheet(kRemoteBody)), configDir);
    EXPECT_EQ(file, configDir / "config_from_template.ovpn");
    EXPECT_EQ(readFile(file), "client\nproto tcp\nremote 10.1.2.3 1194");

    // A second file replaces the first.
    creator.createConfigFile(input("10.9.9.9", "openvpn_udp", stylesheet(kRemoteBody)), configDir);
    // The exact comparison shows that the old content was replaced, not appended to.
    EXPECT_EQ(readFile(file), "client\nproto udp\nremote 10.9.9.9 1194");
}

TEST(ConfigFileCreator, FailedGenerationWritesNothing) {
    TempDir dir;
    const ConfigFileCreator creator;
    const auto configDir = dir / "configs";
    creator.prepareDirectory(configDir);
    // The first call fails on the address, the second on the absent template.
    EXPECT_THROW(creator.createConfigFile(input("1.2.3.4\" x=\"", "openvpn_tcp", stylesheet(kRemoteBody)), configDir),
                 ConfigFileCreator::Error);
    EXPECT_THROW(creator.createConfigFile(input("10.1.2.3", "openvpn_tcp", std::nullopt), configDir),
                 ConfigFileCreator::Error);
    // prepareDirectory left the directory empty, so any entry, even a partial file, would come
    // from the failed calls.
    EXPECT_TRUE(fs::is_empty(configDir));
}

TEST(ConfigFileCreator, WriteFailureIsTheFileSystemError) {
    TempDir dir;
    // The input is valid, so generation succeeds and only the write into the nonexistent directory
    // can fail. The error arrives as filesystem_error, not as ConfigFileCreator::Error.
    EXPECT_THROW(ConfigFileCreator().createConfigFile(input("10.1.2.3", "openvpn_tcp", stylesheet(kRemoteBody)),
                                                      dir / "missing"),
                 fs::filesystem_error);
}

TEST(ConfigFileCreator, PrepareDirectoryLeavesAFreshOwnerOnlyDirectory) {
    TempDir dir;
    const ConfigFileCreator creator;

    // An older configuration and other files are removed.
    const auto configDir = dir / "VPNConfigs" / "com.zelkvpn.osx.helper";
    // A nested directory with a file in it makes sure that removal is recursive.
    fs::create_directories(configDir / "sub");
    zelk::testsupport::writeFile(configDir / "config_from_template.ovpn", "old");
    zelk::testsupport::writeFile(configDir / "sub" / "other", "x");
    creator.prepareDirectory(configDir);
    EXPECT_TRUE(fs::is_directory(configDir));
    EXPECT_TRUE(fs::is_empty(configDir));
    struct stat info {};
    ASSERT_EQ(::stat(configDir.c_str(), &info), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode must
    // be exactly 0700 with none of those set.
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    // A file at the path is replaced by a directory; missing parents are made.
    const auto fileThere = dir.write("plain", "x");
    creator.prepareDirectory(fileThere);
    EXPECT_TRUE(fs::is_directory(fileThere));
    // Neither a nor b exists yet, so the whole chain has to be created.
    creator.prepareDirectory(dir / "a" / "b" / "c");
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));

    // A symbolic link at the path is removed, not followed.
    const auto target = dir / "target";
    fs::create_directory(target);
    zelk::testsupport::writeFile(target / "keep", "x");
    fs::create_directory_symlink(target, dir / "link");
    creator.prepareDirectory(dir / "link");
    // symlink_status looks at the path itself; a plain is_directory would follow a surviving link
    // to the target and pass wrongly.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "link")));
    // Emptying the directory through the link would have deleted this file.
    EXPECT_TRUE(fs::exists(target / "keep"));
}
