/*
 * Runs the DNS tool from its two inputs, command line arguments and OpenVPN environment variables,
 * down to the store and the resolver backends beneath it. The parser tests are plain tables; the
 * others seed a store in a temporary directory, call set or restore, and compare entries or files
 * with what was there before. One rule runs through the store tests: what set overwrites is backed
 * up under the tool's own keys, and restore puts it back and removes those keys. The last two
 * tests put a resolv.conf or resolvectl backend under the store and check the effect outside it.
 */
#include <gtest/gtest.h>

#include <functional>

#include "dnstool/DnsService.h"
#include "dnstool/DnsToolCommandLine.h"
#include "dnstool/OvpnForeignOptionParser.h"
#include "platform/dynamicstore/ResolvConfBackend.h"
#include "platform/dynamicstore/ResolvedBackend.h"
#include "tests/support/TestSupport.h"

using namespace zelk::dnstool;
using zelk::platform::DynamicStore;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using Environment = std::map<std::string, std::string>;

namespace {

// Serves twice: as part of the tool's own keys below, and as the metadata flag that marks a DNS
// entity as written by the tool.
const std::string identifier = "com.zelkvpn.osx.ovpnDnsManager";
const std::string globalIPv4 = "State:/Network/Global/IPv4";
const std::string globalDns = "State:/Network/Global/DNS";
const std::string setupDns = "Setup:/Network/Service/SVC-1/DNS";
const std::string stateDns = "State:/Network/Service/SVC-1/DNS";
// Built from identifier at start-up. Initialization follows the order of definition in this file,
// so identifier must stay above it, and the backup keys below.
const std::string marker = "State:/Network/" + identifier;
// The last path parts of the three backup keys must match the names given to DnsService in
// service(). Otherwise expectNoToolKeys would look at keys that are not in use and pass without
// proving anything.
const std::string globalBackup = marker + "/GlobalDNSBackup";
const std::string stateBackup = marker + "/InterfaceDNSBackup";
const std::string setupBackup = marker + "/InterfaceManualDNSBackup";

const Dictionary systemGlobal = {{"ServerAddresses", {"192.168.1.1"}}, {"DomainName", "lan"}};
const Dictionary serviceState = {{"ServerAddresses", {"192.168.1.1"}}, {"SearchDomains", {"lan"}}};
// Differs from serviceState in its server, so a restore that swapped the two service backups would
// fail the comparison.
const Dictionary serviceSetup = {{"ServerAddresses", {"1.1.1.1"}}};

// The exact entity expected after a set: the servers and the tool's flag, nothing else. Comparing
// against it also shows that a DomainName from the replaced entity has not been carried over.
Dictionary tunnelEntity(const Strings& servers) {
    return {{"ServerAddresses", servers}, {"MetaData", {{identifier, true}}}};
}

using TempDir = zelk::testsupport::TemporaryDirectory;
using zelk::testsupport::readFile;
using zelk::testsupport::writeFile;

// The tool's object graph over a store of its own.
class DnsToolTest : public ::testing::Test {
protected:
    // Must be declared before store, whose initializer uses its path. Destruction runs the other
    // way, so the store goes before its directory.
    TempDir dir;
    DynamicStore::Ptr store = std::make_shared<DynamicStore>(dir.path() / "store");

    // A store passed in replaces the fixture's own, which is how a backend gets under the service.
    // Two services made here have only the store in common, so a restore by a new one must work
    // from what is stored.
    DnsService service(DynamicStore::Ptr over = nullptr) {
        auto config = std::make_shared<SystemConfiguration>(over ? over : store);
        return DnsService(identifier, std::make_shared<DnsManager>(config), "InterfaceDNSBackup",
                          "InterfaceManualDNSBackup", "GlobalDNSBackup");
    }
    // A failed ASSERT leaves just this helper: the test is marked as failed, but its body runs on.
    void put(const std::string& key, const Dictionary& value) { ASSERT_TRUE(store->setValue(key, value)); }
    std::optional<Dictionary> get(const std::string& key) { return store->copyValue(key); }
    // A leftover key would matter to the next run, since restore acts on the marker and the
    // backups it finds.
    void expectNoToolKeys() {
        for (const auto& key : {marker, globalBackup, stateBackup, setupBackup}) {
            EXPECT_FALSE(get(key).has_value()) << key;
        }
    }
};

}  // namespace

TEST(DnsToolCommandLine, TakesTheLastDnsAssignmentOfValidAddresses) {
    struct Case {
        Strings arguments;
        Strings servers;
    };
    const std::vector<Case> cases = {
        {{"dns=10.8.0.1,10.8.0.2", "tun0", "1500", "1553", "10.8.0.6", "10.8.0.5", "init"}, {"10.8.0.1", "10.8.0.2"}},
        {{"dns=10.8.0.1,,10.8.0.2"}, {"10.8.0.1", "10.8.0.2"}},
        {{"dns=10.8.0.1"}, {"10.8.0.1"}},
        {{"dns="}, {}},
        {{"tun0", "1500"}, {}},
        {{"dns=10.8.0.1", "dns=10.9.0.1"}, {"10.9.0.1"}},
        {{"dns=10.8.0.1", "dns=resolver.example"}, {}},
        {{"dns=1234.1.1.1,10.8.0.1,256.0.0.1,010.1.1.1"}, {"10.8.0.1"}},
        {{"dns=10.8.0.1;reboot"}, {"10.8.0.1"}},
        {{"--up-dns=10.8.0.3"}, {"10.8.0.3"}},
    };
    for (const auto& c : cases) {
        // The expectation below is the same line for the whole table, so the trace is what tells
        // which row failed.
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        EXPECT_EQ(dnsServers(c.arguments), c.servers);
    }
}

TEST(OvpnForeignOptionParser, TakesPushedDnsServersInOptionOrder) {
    struct Case {
        Environment environment;
        Strings servers;
    };
    const std::vector<Case> cases = {
        {{{"foreign_option_1", "dhcp-option DNS 10.8.0.1"},
          {"foreign_option_2", "dhcp-option DOMAIN vpn.example"},
          {"foreign_option_3", "dhcp-option DNS6 fd00::1"},
          {"foreign_option_10", "dhcp-option DNS 10.8.0.3"},
          {"foreign_option_4", "dhcp-option DNS 10.8.0.2"},
          {"dev", "tun0"}},
         {"10.8.0.1", "10.8.0.2", "10.8.0.3"}},
        {{{"foreign_option_1", "dhcp-option DNS fd00::53"}}, {"fd00::53"}},
        {{{"foreign_option_1", "dhcp-option DNS 10.8.0.1; touch /tmp/owned"}}, {}},
        {{{"foreign_option_1", "dhcp-option DNS 999.8.0.1"}}, {}},
        {{{"my_foreign_option_1", "dhcp-option DNS 10.8.0.1"}, {"foreign_option_x", "dhcp-option DNS 10.8.0.2"}}, {}},
        {{{"PATH", "/usr/bin"}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.environment));
        EXPECT_EQ(OvpnForeignOptionParser().dnsServers(c.environment), c.servers);
    }
}

TEST_F(DnsToolTest, CommandLineChoosesWhatToDo) {
    put(globalDns, systemGlobal);
    auto dns = service();
    // An address that is in none of the dns= lists, so the result shows which source was used.
    const Environment pushed = {{"foreign_option_1", "dhcp-option DNS 10.8.0.7"}};

    // No verb, an unknown verb, and set without any server change nothing.
    for (const Strings& commandLine : {Strings{"tool"}, Strings{"tool", "SET", "dns=10.8.0.1"},
                                       Strings{"tool", "unknown"}, Strings{"tool", "set", "tun0", "1500"}}) {
        // The environment is empty here, so the set without dns= has no server from either source
        // and must leave the store alone. SET shows that verbs are case-sensitive.
        runDnsTool(commandLine, {}, dns);
        EXPECT_EQ(get(globalDns), systemGlobal);
        expectNoToolKeys();
    }

    // Both sources offer servers; the dns= list wins over the pushed option.
    runDnsTool({"tool", "set", "dns=10.8.0.1,10.8.0.2", "tun0"}, pushed, dns);
    EXPECT_EQ(get(globalDns), tunnelEntity({"10.8.0.1", "10.8.0.2"}));
    runDnsTool({"tool", "restore", "tun0"}, {}, dns);
    EXPECT_EQ(get(globalDns), systemGlobal);

    // Without a usable dns= list the pushed options decide.
    runDnsTool({"tool", "set", "dns=", "tun0"}, pushed, dns);
    EXPECT_EQ(get(globalDns), tunnelEntity({"10.8.0.7"}));
}

TEST_F(DnsToolTest, SetAndRestoreLeaveTheStoreAsItWas) {
    struct Case {
        std::string name;
        // Seeds the store and is also the expected content after the restore; a watched key
        // missing here must be absent again.
        std::map<std::string, Dictionary> before;
    };
    const Dictionary primary = {{"PrimaryService", "SVC-1"}};
    const std::vector<Case> cases = {
        {"service with configured DNS",
         {{globalIPv4, primary}, {globalDns, systemGlobal}, {stateDns, serviceState}, {setupDns, serviceSetup}}},
        {"service without configured DNS",
         {{globalIPv4, primary}, {globalDns, systemGlobal}, {stateDns, serviceState}}},
        {"service without any DNS", {{globalIPv4, primary}, {globalDns, systemGlobal}}},
        {"no primary service", {{globalDns, systemGlobal}}},
        {"no global DNS", {}},
    };
    // The entries that belong to the system, as opposed to the tool's own keys, which
    // expectNoToolKeys covers.
    const std::vector<std::string> watched = {globalIPv4, globalDns, stateDns, setupDns};

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one store, so entries of the previous row have to go first. The tool's
        // own keys need no clearing, as each row ends by checking that they are gone.
        for (const auto& key : watched) store->removeValue(key);
        for (const auto& [key, value] : c.before) put(key, value);
        auto dns = service();

        dns.set({"10.8.0.1", "10.8.0.2"});
        EXPECT_EQ(get(globalDns), tunnelEntity({"10.8.0.1", "10.8.0.2"}));
        // With a primary service, set writes both of its DNS entries, even in the row where it had
        // neither. The marker records the service id, by which restore finds them again.
        if (c.before.count(globalIPv4)) {
            EXPECT_EQ(get(stateDns), tunnelEntity({"10.8.0.1", "10.8.0.2"}));
            EXPECT_EQ(get(setupDns), tunnelEntity({"10.8.0.1", "10.8.0.2"}));
            EXPECT_EQ(get(marker), Dictionary({{"MetaData", {{"PrimaryServiceId", "SVC-1"}}}}));
        }
        // A backup is expected only where there was an entry to copy.
        if (c.before.count(globalDns)) {
            EXPECT_EQ(get(globalBackup), systemGlobal);
        }

        // A second set (OpenVPN restarted the tunnel) must not back up the tunnel's own entities.
        dns.set({"10.9.0.1"});
        EXPECT_EQ(get(globalDns), tunnelEntity({"10.9.0.1"}));

        dns.restore();
        for (const auto& key : watched) {
            auto it = c.before.find(key);
            // An entry that set created must be removed, not left empty. The explicit optional
            // gives both branches of the conditional a common type.
            EXPECT_EQ(get(key), it == c.before.end() ? std::nullopt : std::optional<Dictionary>(it->second)) << key;
        }
        expectNoToolKeys();
    }
}

TEST_F(DnsToolTest, RestoreWithoutBackupsRemovesOnlyTheToolsOwnEntries) {
    const Dictionary someoneElses = {{"ServerAddresses", {"172.16.0.1"}}};
    // The store has no global IPv4 entry in this test, so the service id can come from the marker
    // alone.
    put(marker, {{"MetaData", {{"PrimaryServiceId", "SVC-1"}}}});
    put(setupDns, tunnelEntity({"10.8.0.1"}));
    // Lacks the tool's flag, so restore must keep it although it sits under a key the marker leads
    // to.
    put(stateDns, someoneElses);
    put(globalDns, tunnelEntity({"10.8.0.1"}));

    service().restore();
    EXPECT_FALSE(get(setupDns).has_value());
    EXPECT_EQ(get(stateDns), someoneElses);
    EXPECT_FALSE(get(globalDns).has_value());
    expectNoToolKeys();

    // Without a marker no service key is looked at; the global copy comes back.
    put(globalBackup, systemGlobal);
    put(globalDns, tunnelEntity({"10.8.0.1"}));
    // Carries the tool's flag and still stays, because without a marker restore does not know
    // which service to look at.
    put(setupDns, tunnelEntity({"10.8.0.1"}));
    service().restore();
    EXPECT_EQ(get(globalDns), systemGlobal);
    EXPECT_EQ(get(setupDns), tunnelEntity({"10.8.0.1"}));
    expectNoToolKeys();
}

TEST_F(DnsToolTest, ValuesThatAreNotDictionariesCountAsAbsent) {
    put(globalIPv4, {{"PrimaryService", "SVC-1"}});
    // A string here and an array below: neither is a DNS entity that could be put back, so set
    // must make no backup of them.
    ASSERT_TRUE(store->setValue(stateDns, "not a dictionary"));
    ASSERT_TRUE(store->setValue(globalDns, Dictionary::array({"1.1.1.1"})));
    auto dns = service();
    dns.set({"10.8.0.1"});
    EXPECT_FALSE(get(stateBackup).has_value());
    EXPECT_FALSE(get(globalBackup).has_value());

    // MetaData is text, to which no flag can be added; addMetaData has to replace it with a
    // dictionary holding just the flag.
    DnsSettings settings(Dictionary{{"MetaData", "text"}, {"DomainName", "x"}});
    dns.addMetaData(settings);
    EXPECT_EQ(settings.metaData(), Dictionary({{identifier, true}}));
    // No value means that the key is taken out, not that an empty one is stored.
    settings.setDomainName(std::nullopt);
    EXPECT_FALSE(settings.config.contains("DomainName"));
}

TEST_F(DnsToolTest, ResolvConfComesBackByteForByte) {
    const auto resolvConf = dir.path() / "resolv.conf";
    // The comment and the options line do not appear in the DNS entities, so an identical file at
    // the end cannot have been put together from those alone.
    const std::string original = "# managed elsewhere\nsearch lan\noptions rotate\nnameserver 192.168.1.1\n";
    writeFile(resolvConf, original);
    const auto root = dir.path() / "dns-store";
    auto withBackend = std::make_shared<DynamicStore>(
        root, std::make_shared<zelk::platform::ResolvConfBackend>(resolvConf, root / "resolver"));
    auto dns = service(withBackend);
    auto read = [&] { return readFile(resolvConf); };

    runDnsTool({"tool", "set", "tun0"}, {{"foreign_option_1", "dhcp-option DNS 10.8.0.1"}}, dns);
    EXPECT_NE(read().find("nameserver 10.8.0.1\n"), std::string::npos);
    // No restore comes between the two sets, so the original must outlive a second rewrite of the
    // file.
    runDnsTool({"tool", "set", "dns=10.9.0.1,10.9.0.2"}, {}, dns);
    EXPECT_NE(read().find("nameserver 10.9.0.1\nnameserver 10.9.0.2\n"), std::string::npos);
    runDnsTool({"tool", "restore"}, {}, dns);
    EXPECT_EQ(read(), original);
}

TEST_F(DnsToolTest, ARestoreWithNothingToRestoreChangesNothing) {
    const auto resolvConf = dir.path() / "resolv.conf";
    // Has no newline at its end, so a restore that wrote the file anew line by line would be
    // caught.
    const std::string original = "# the system's own\nnameserver 192.168.1.1\noptions edns0";
    writeFile(resolvConf, original);
    writeFile(dir.path() / "upstream.conf", "nameserver 192.168.1.1\n");
    // Stands in for resolvectl: records each call.
    const auto resolvectl = dir.path() / "resolvectl";
    const auto calls = dir.path() / "resolvectl.calls";
    writeFile(resolvectl, "#!/bin/sh\necho \"$*\" >>\"" + calls.string() + "\"\n");
    // The stub has to be executable to be run in place of resolvectl.
    fs::permissions(resolvectl, fs::perms::owner_all);

    const struct {
        const char* name;
        std::function<zelk::platform::ResolverBackend::Ptr(const fs::path&)> make;
    } backends[] = {
        {"resolv.conf",
         [&](const fs::path& state) { return std::make_shared<zelk::platform::ResolvConfBackend>(resolvConf, state); }},
        {"systemd-resolved",
         [&](const fs::path& state) {
             return std::make_shared<zelk::platform::ResolvedBackend>("tun0", state, resolvectl,
                                                                      dir.path() / "upstream.conf");
         }},
    };
    for (const auto& backend : backends) {
        SCOPED_TRACE(backend.name);
        // Each backend starts with a store directory of its own. The resolv.conf and the call log
        // are shared by both rounds, hence the comparison of snapshots rather than with fixed
        // content.
        const auto root = dir.path() / (std::string("store-") + backend.name);
        auto dns = service(std::make_shared<DynamicStore>(root, backend.make(root / "resolver")));
        // Everything a restore could touch: resolv.conf, resolvectl's calls, the store's files.
        const auto snapshot = [&] {
            std::map<std::string, std::string> files = {{"resolv.conf", readFile(resolvConf)},
                                                        {"calls", readFile(calls)}};
            std::error_code error;
            // The error_code forms do not throw: if the directory does not exist, the walk ends at
            // once and the snapshot holds just the two entries above.
            for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
                // Directories are recorded too, so that creating an empty one counts as a change.
                files[it->path().string()] = it->is_regular_file() ? readFile(it->path()) : "<directory>";
            }
            return files;
        };

        // Taken after the service is built, so that files made by constructing it are not blamed
        // on the restore.
        const auto fresh = snapshot();
        runDnsTool({"tool", "restore"}, {{"dev", "tun0"}}, dns);
        EXPECT_EQ(snapshot(), fresh);

        runDnsTool({"tool", "set", "dns=10.9.0.1"}, {{"dev", "tun0"}}, dns);
        // Shows that a snapshot does notice a set; otherwise the equal snapshots around it would
        // prove little.
        EXPECT_NE(snapshot(), fresh);
        runDnsTool({"tool", "restore"}, {{"dev", "tun0"}}, dns);
        EXPECT_EQ(readFile(resolvConf), original);
        // A new baseline is needed because the call log only grows, so the state after a restore
        // need not equal the fresh one. The second restore must add no call and touch no file.
        const auto restored = snapshot();
        runDnsTool({"tool", "restore"}, {{"dev", "tun0"}}, dns);
        EXPECT_EQ(snapshot(), restored);
    }
}
