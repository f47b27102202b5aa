// The VPN configuration provider over a real keychain (file store or Secret
// Service) and the real template store on the fake service's download host.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "ZelkAppCore/api/JSONCodable.h"
#include "ZelkAppCore/connection/VPNConfigProvider.h"
#include "ZelkAppCore/connection/WireguardConfig.h"
#include "ZelkAppCore/connection/tests/TunnelConfigTestSupport.h"
#include "ZelkKeychain/ZelkKeychain.h"
#include "platform/keychain/tests/KeychainTestSupport.h"

namespace zelk::core::testing {
namespace {

namespace fs = std::filesystem;
namespace routes = tests::tunnelconfig;
using keychain::KeychainType;
using keychain::ZelkKeychain;
using testsupport::readBytes;
using testsupport::runMainQueueUntil;
using xpc::VPNProtocol;
using Error = VPNConfigProvider::CreationError;
using Bytes = std::vector<std::uint8_t>;

// Given both to the store in SetUp and to the reference converter in the IKEv2 test, so that a
// reference taken from the one is resolved by the other in the same group.
constexpr const char* kGroup = "QX7RMB2TWD.group.com.zelkvpn.tunnel";

/// Reads of one service throw a keychain error; everything else is the real store.
class ThrowingReads final : public keychain::KeychainPasswordManaging {
public:
    // Shares ownership of the wrapped store, so items saved through the fixture's own pointer are
    // visible through this wrapper too.
    ThrowingReads(keychain::KeychainPasswordManaging::Ptr store, std::string service)
        : store_(std::move(store)), service_(std::move(service)) {}
    // Writes and deletes pass straight through, so a failure seen by the provider can come only
    // from the read.
    void setPassword(const std::string& password, KeychainType type, const std::string& userName,
                     const std::string& service) override {
        store_->setPassword(password, type, userName, service);
    }
    std::optional<std::string> getPassword(KeychainType type, const std::string& userName,
                                           const std::string& service) override {
        // Only the service name decides, not the account or type. With the private key's service
        // chosen, the login item still reads normally and the provider gets as far as the key.
        if (service == service_) throw ZelkKeychain::KeychainErrorException(ZelkKeychain::KeychainError::unknown);
        return store_->getPassword(type, userName, service);
    }
    std::optional<keychain::Bytes> getPasswordPersistentRef(KeychainType type, const std::string& userName,
                                                            const std::string& service) override {
        // The reference lookup fails in the same way, so a test does not depend on which of the
        // two reads the provider uses.
        if (service == service_) throw ZelkKeychain::KeychainErrorException(ZelkKeychain::KeychainError::unknown);
        return store_->getPasswordPersistentRef(type, userName, service);
    }
    void deletePassword(KeychainType type, const std::string& userName, const std::string& service) override {
        store_->deletePassword(type, userName, service);
    }
    void deleteAllPasswords() override { store_->deleteAllPasswords(); }
    void deleteConfigData(const std::string& username) override { store_->deleteConfigData(username); }

private:
    keychain::KeychainPasswordManaging::Ptr store_;
    std::string service_;
};

// The provider's constructor needs one of these, but no test here looks at the identifier.
struct NoExtensions final : ExtensionIDProvider {
    std::string extensionID(const VPNProtocol&) const override { return "unused"; }
};

// Fixture run once per keychain backend. SetUp prepares the store, the templates and the resolver
// setting; a test then fills the keychain, makes the provider with makeProvider and runs it
// through createNow or create.
class VPNConfigProviderTest : public platform::testing::KeychainBackendTest {
protected:
    void SetUp() override {
        KeychainBackendTest::SetUp();
        // A skip in the base SetUp only leaves that function, so without this return the code
        // below would run with no usable backend.
        if (IsSkipped()) return;
        // Must come before the template manager, whose downloader is built from the scope's api.
        scope.emplace();
        store = std::make_shared<ZelkKeychain>(std::nullopt, kGroup, backend);
        templates = std::make_shared<ConfigTemplateManager>(ConfigTemplatesDownloader(scope->api));
        // A Tessel configuration takes its DNS address from this setting. The "no resolver
        // setting" case removes it to get configData.
        platform::UserDefaults::standard()->set(platform::DefaultsValue(std::string("198.51.100.53")),
                                                WireguardConfig::resolverAddressKey);
    }
    // Releases the users before what they use: the provider, then the stores it was given, then
    // the scope behind the downloader. It also runs after a skipped SetUp, when these members are
    // still empty and the resets do nothing.
    void TearDown() override {
        provider.reset();
        templates.reset();
        store.reset();
        scope.reset();
        KeychainBackendTest::TearDown();
    }

    // Null means the fixture's real store. The DNS handler notes the flag it is asked with and
    // answers one fixed address, which lets tests check both that it was asked and how. It
    // captures the fixture, so the provider must not outlive it.
    VPNConfigProvider::Ptr makeProvider(keychain::KeychainPasswordManaging::Ptr keychain = nullptr) {
        return std::make_shared<VPNConfigProvider>(keychain ? keychain : store, templates,
                                                   std::make_shared<NoExtensions>(), [this](bool sentrel) {
                                                       dnsQuestions.push_back(sentrel);
                                                       return std::vector<std::string>{"10.0.0.53"};
                                                   });
    }

    // The hash and the name can be left out separately: user(std::nullopt) keeps "alice" and drops
    // only the hash. The default hash is also the default account of storeLogin and
    // storePrivateKey.
    static ZelkUser user(std::optional<std::string> hash = "hash-1", std::optional<std::string> name = "alice") {
        ZelkUser result{std::vector<UserService>{}};
        result.id = 4207;
        result.usernameHash = std::move(hash);
        result.username = std::move(name);
        return result;
    }

    // The version names the template folder the OpenVPN tests fill, and the address and domain
    // reappear in the built configuration.
    static Server server(std::vector<std::string> categories = {}, std::optional<std::string> publicKey = "PUBKEY=") {
        Server s;
        s.id = 7;
        s.ipAddress = "192.0.2.7";
        s.domain = "de7.zelkvpn.test";
        s.version = "2.0.0";
        for (const auto& name : categories) s.categories.push_back({.id = 1, .name = name});
        s.technologies.push_back({.id = 5, .name = "OpenVPN TCP", .identifier = "openvpn_tcp"});
        // Passing no key leaves out the whole technology, not just its key. It is added last so
        // that a test can reach it with back() and clear only the key.
        if (publicKey) {
            s.technologies.push_back(
                {.id = 35, .name = "Tessel", .identifier = "wireguard_udp", .publicKey = publicKey});
        }
        return s;
    }

    // The last argument asks for all networks to be included, which the IKEv2 test expects to find
    // in its result.
    static ConnectionConfig config(VPNProtocol protocol, bool sentrel = true) {
        return ConnectionConfig(ConnectionTarget::quick(), protocol, sentrel, ConnectTrigger::user, true);
    }

    /// Runs createConfig; the answer must come before it returns.
    VPNConfigProvider::Result createNow(VPNConfigProvider& p, const std::optional<ZelkUser>& u, const Server& s,
                                        const ConnectionConfig& c) {
        // A vector rather than a single slot, so a completion called twice shows up as two
        // answers.
        std::vector<VPNConfigProvider::Result> answers;
        p.createConfig(u, s, c, [&](VPNConfigProvider::Result r) { answers.push_back(std::move(r)); });
        EXPECT_EQ(answers.size(), 1u);
        // The missing answer is already recorded as a failure above. The stand-by error spares
        // front() on an empty vector, which would be undefined.
        return answers.empty() ? VPNConfigProvider::Result(Error::Case::unknown) : answers.front();
    }

    /// Runs createConfig and waits for its one answer.
    VPNConfigProvider::Result create(VPNConfigProvider& p, const ZelkUser& u, const Server& s,
                                     const ConnectionConfig& c) {
        std::vector<VPNConfigProvider::Result> answers;
        p.createConfig(u, s, c, [&](VPNConfigProvider::Result r) { answers.push_back(std::move(r)); });
        EXPECT_TRUE(runMainQueueUntil([&] { return !answers.empty(); }));
        // Runs what is still queued after the first answer, so that a second one would be counted
        // by the check below.
        platform::RunLoop::drain();
        EXPECT_EQ(answers.size(), 1u);
        return answers.empty() ? VPNConfigProvider::Result(Error::Case::unknown) : answers.front();
    }

    // The default account is the hash of user(), so a plain storeLogin() is the login that user()
    // needs.
    void storeLogin(const std::string& account = "hash-1", const std::string& password = "vpn-password") {
        store->setPassword(password, KeychainType::password, account, VPNConfigProvider::passwordService);
    }
    // Same account and type as the login, but another service, which is what lets ThrowingReads
    // fail one of the two items alone.
    void storePrivateKey(const std::string& key, const std::string& account = "hash-1") {
        store->setPassword(key, KeychainType::password, account, VPNConfigProvider::privateKeyService);
    }
    // Gives the path where the template store looks for an already present file: a folder per
    // version with one file for plain and one for XOR.
    fs::path templateFile(const std::string& version, bool isXor) const {
        return scope->templatesFolder() / version /
               (isXor ? ConfigTemplateManager::configTemplateXorName : ConfigTemplateManager::configTemplateName);
    }

    // Optional because it may be created only once the base SetUp has gone through without a skip.
    std::optional<TunnelConfigScope> scope;
    ZelkKeychain::Ptr store;
    ConfigTemplateManager::Ptr templates;
    VPNConfigProvider::Ptr provider;
    // One entry for each call of the DNS handler, holding the Sentrel flag it got; empty means it
    // was not asked.
    std::vector<bool> dnsQuestions;
};

// Returns a reference into the result, so a caller that passes a temporary must copy the
// configuration, as "const auto built" does. On an error it records a failure and returns an empty
// static configuration, which lets the test run on to its other checks.
const xpc::VPNConfig& configOf(const VPNConfigProvider::Result& result) {
    if (const auto* error = std::get_if<Error>(&result)) {
        ADD_FAILURE() << "failed with " << error->what();
        static const xpc::VPNConfig none("", "", {}, "", "", std::nullopt, false, {}, VPNProtocol::ike, false,
                                         std::nullopt, std::nullopt);
        return none;
    }
    return std::get<xpc::VPNConfig>(result);
}

// Gives nullopt for a success, so comparing with an expected case fails with a message instead of
// throwing from std::get.
std::optional<Error::Case> errorOf(const VPNConfigProvider::Result& result) {
    if (const auto* error = std::get_if<Error>(&result)) return error->errorCase();
    return std::nullopt;
}

// Each row breaks one input and expects the matching error, with the answer given before
// createConfig returns and no DNS question asked.
TEST_P(VPNConfigProviderTest, EachFailureIsOneCreationErrorBeforeTheDNSHandlerIsAsked) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::optional<ZelkUser> user;
        Server server;
        VPNProtocol protocol;
        Error::Case expected;
        keychain::KeychainPasswordManaging::Ptr keychain;
    };
    // Called while the table is being built, before any item exists. The wrapper reads through the
    // shared store, so it sees what prepare saves later.
    const auto throwingTessel = [this] {
        return std::make_shared<ThrowingReads>(store, VPNConfigProvider::privateKeyService);
    };
    // The rows follow the order of the provider's needs: a user, a login item, a private key, a
    // public key, a resolver. Later rows supply what earlier ones lacked, so each reaches the next
    // check.
    const std::vector<Case> cases = {
        {"no user", [] {}, std::nullopt, server(), VPNProtocol::ike, Error::Case::userCredentials, nullptr},
        {"neither hash nor name", [] {}, user(std::nullopt, std::nullopt), server(), VPNProtocol::ike,
         Error::Case::userCredentials, nullptr},
        {"no login item", [] {}, user(), server(), VPNProtocol::ike, Error::Case::noPasswordInKeychain, nullptr},
        {"login stored under the name only", [this] { storeLogin("alice"); }, user(), server(), VPNProtocol::ike,
         Error::Case::noPasswordInKeychain, nullptr},
        {"no private key", [this] { storeLogin(); }, user(), server(), VPNProtocol::wireguard, Error::Case::privateKey,
         nullptr},
        {"empty private key",
         [this] {
             // The item exists but holds no characters, which must count as no key and not as a
             // valid empty one.
             storeLogin();
             storePrivateKey("");
         },
         user(), server(), VPNProtocol::wireguard, Error::Case::privateKey, nullptr},
        {"private key not UTF-8",
         [this] {
             storeLogin();
             // The bytes 0xff and 0xfe never occur in UTF-8, so the stored item cannot become
             // text.
             storePrivateKey("\xff\xfe key");
         },
         user(), server(), VPNProtocol::wireguard, Error::Case::privateKey, nullptr},
        {"private key read throws",
         [this] {
             storeLogin();
             // A good key is stored, so the error can come only from the throwing read and not
             // from a missing item.
             storePrivateKey("KEY=");
         },
         user(), server(), VPNProtocol::wireguard, Error::Case::privateKey, throwingTessel()},
        {"no Tessel technology",
         [this] {
             storeLogin();
             storePrivateKey("KEY=");
         },
         user(), server({}, std::nullopt), VPNProtocol::wireguard, Error::Case::publicKey, nullptr},
        {"no resolver setting",
         [this] {
             storeLogin();
             storePrivateKey("KEY=");
             // Has to happen in prepare, because the loop sets the address again before each row.
             platform::UserDefaults::standard()->removeObject(WireguardConfig::resolverAddressKey);
         },
         user(), server(), VPNProtocol::wireguard, Error::Case::configData, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The keychain, the setting and the recorded questions are shared by the rows, so they are
        // reset first. Doing this after prepare would wipe what the row has just set up.
        platform::testing::removeAllItems(*backend);
        platform::UserDefaults::standard()->set(platform::DefaultsValue(std::string("198.51.100.53")),
                                                WireguardConfig::resolverAddressKey);
        dnsQuestions.clear();
        c.prepare();
        provider = makeProvider(c.keychain);
        // createNow also checks that exactly one answer came, and came at once.
        EXPECT_EQ(errorOf(createNow(*provider, c.user, c.server, config(c.protocol))), c.expected);
        EXPECT_TRUE(dnsQuestions.empty());
    }
    // Reuses the provider, login and private key of the last row, where the resolver setting is
    // still removed. Getting publicKey and not configData shows that the server's key is checked
    // before the resolver.
    auto technologyWithoutKey = server();
    technologyWithoutKey.technologies.back().publicKey.reset();
    EXPECT_EQ(errorOf(createNow(*provider, user(), technologyWithoutKey, config(VPNProtocol::wireguard))),
              Error::Case::publicKey);

    EXPECT_EQ(Error(Error::Case::configData).errorDescription(), "Failed to get data from API");
    EXPECT_EQ(Error(Error::Case::userCredentials).errorDescription(), "Failed to find user info");
    EXPECT_EQ(Error(Error::Case::privateKey).errorDescription(), "Failed to get private key");
    EXPECT_EQ(Error(Error::Case::publicKey).errorDescription(), "Failed to get public key");
    // A missing password has no text of its own, unlike the four cases above.
    EXPECT_EQ(Error(Error::Case::noPasswordInKeychain).errorDescription(), std::nullopt);
    EXPECT_EQ(Error(Error::Case::unknown), Error(Error::Case::unknown));
}

// An item that is present but cannot be read must be told apart from a missing one, which gives
// noPasswordInKeychain.
TEST_P(VPNConfigProviderTest, UnreadableLoginItemIsFailedToExtract) {
    // Saved first, while the store can still be opened.
    storeLogin();
    provider = makeProvider();
    if (GetParam() == platform::KeychainBackendKind::file) {
        // The store's key gone: the item exists but cannot be read.
        fs::remove(directory->path() / "config" / "keychain.key");
    } else {
        // The Secret Service keeps the item but will not hand out its secret while the collection
        // is locked.
        ASSERT_TRUE(platform::testing::lockDefaultCollection());
    }
    EXPECT_EQ(errorOf(createNow(*provider, user(), server(), config(VPNProtocol::ike))),
              Error::Case::failedToExtractPasswordFromKeychain);
    EXPECT_TRUE(dnsQuestions.empty());
    // Brings the keyring back for the tests that follow. The checks above are EXPECT, not ASSERT,
    // so a failure there does not skip this step.
    if (GetParam() == platform::KeychainBackendKind::secretService) {
        ASSERT_TRUE(platform::testing::restartKeyringDaemon());
    }
}

TEST_P(VPNConfigProviderTest, IKEv2UsesTheHashAccountAndCopiesTheRulesOfTheMoment) {
    storeLogin("hash-1", "hash-password");
    // Both accounts exist with different passwords, so the password found through the reference
    // tells which account was used.
    storeLogin("alice", "name-password");
    provider = makeProvider();
    // Built before any rule is set. The second build uses the same provider, so the rules must be
    // read at each build and not kept from construction.
    EXPECT_TRUE(configOf(createNow(*provider, user(), server(), config(VPNProtocol::ike))).onDemandRules().empty());

    const xpc::OnDemandRule rule{.action = xpc::OnDemandRule::Action::disconnect,
                                 .interfaceTypeMatch = xpc::OnDemandRule::InterfaceType::wiFi,
                                 .SSIDMatch = {"home"}};
    provider->setOnDemandRules({rule});
    // Drops the question of the first build, leaving only the one asked with Sentrel off.
    dnsQuestions.clear();
    const auto built = configOf(createNow(*provider, user(), server(), config(VPNProtocol::ike, false)));
    // Cleared before the checks: the configuration must hold its own copy, so the rule is still
    // expected in it below.
    provider->setOnDemandRules({});

    EXPECT_EQ(built.serverDomain(), "de7.zelkvpn.test");
    EXPECT_EQ(built.serverIp(), "192.0.2.7");
    EXPECT_EQ(built.dns(), std::vector<std::string>{"10.0.0.53"});
    EXPECT_EQ(dnsQuestions, std::vector<bool>{false});
    // The numeric id 4207 is carried as text.
    EXPECT_EQ(built.userId(), "4207");
    EXPECT_EQ(built.username(), "hash-1");
    ASSERT_TRUE(built.passwordRef());
    // The service is spelled out here, while storeLogin uses the constant. A changed constant
    // would therefore break this check, as stored logins would no longer be found under the old
    // name.
    EXPECT_EQ(built.passwordRef(), store->getPasswordPersistentRef(KeychainType::password, "hash-1", "appLogin"));
    // Follows the reference back to the secret. The bytes spell "hash-password", not
    // "name-password".
    EXPECT_EQ(keychain::PersistentReferenceConverter(kGroup, backend).convert(*built.passwordRef()),
              Bytes({'h', 'a', 's', 'h', '-', 'p', 'a', 's', 's', 'w', 'o', 'r', 'd'}));
    EXPECT_FALSE(built.shouldUseSentrel());
    EXPECT_EQ(built.onDemandRules(), std::vector<xpc::OnDemandRule>{rule});
    EXPECT_EQ(built.vpnProtocol(), VPNProtocol::ike);
    EXPECT_TRUE(built.includeAllNetworksIfSupported());
    // IKEv2 needs no template, so no data may be attached.
    EXPECT_FALSE(built.configTemplateData());
    EXPECT_FALSE(built.generatedConfigDestinationURL());

    // Without a hash the name is the account.
    EXPECT_EQ(configOf(createNow(*provider, user(std::nullopt), server(), config(VPNProtocol::ike))).username(),
              "alice");
}

TEST_P(VPNConfigProviderTest, TesselConfigurationCarriesTheJSON) {
    storeLogin();
    storePrivateKey("PRIVATE=");
    provider = makeProvider();
    const auto built = configOf(createNow(*provider, user(), server(), config(VPNProtocol::wireguard)));
    EXPECT_EQ(built.vpnProtocol(), VPNProtocol::wireguard);
    EXPECT_EQ(built.username(), "hash-1");
    EXPECT_TRUE(built.passwordRef());
    EXPECT_FALSE(built.generatedConfigDestinationURL());
    // The handler is asked here too, although the JSON takes its DNS address from the setting.
    EXPECT_EQ(dnsQuestions, std::vector<bool>{true});
    ASSERT_TRUE(built.configTemplateData());

    const auto json = nlohmann::json::parse(built.configTemplateData()->begin(), built.configTemplateData()->end());
    // The server's IP address, not its domain, joined with the port.
    EXPECT_EQ(json["peer"]["endpoint"], "192.0.2.7:51820");
    EXPECT_EQ(json["peer"]["allowed_ips"], "0.0.0.0/0");
    // The type is checked apart from the value because nlohmann compares numbers by value, and
    // 25.0 would equal 25.
    EXPECT_TRUE(json["peer"]["persistent_keepalive"].is_number_integer());
    EXPECT_EQ(json["peer"]["persistent_keepalive"], 25);
    EXPECT_EQ(json["peer"]["public_key"], "PUBKEY=");
    EXPECT_EQ(json["interface"]["address"], "10.5.0.2/16");
    EXPECT_EQ(json["interface"]["private_key"], "PRIVATE=");
    EXPECT_EQ(json["interface"]["dns"], "198.51.100.53");
}

TEST_P(VPNConfigProviderTest, OpenVPNTakesTheTemplateOfTheTransport) {
    storeLogin();
    // Both files lie in the folder of the server's version, so the store can answer without a
    // download; the request count at the end checks that.
    TunnelConfigScope::put(templateFile("2.0.0", false), "plain template");
    TunnelConfigScope::put(templateFile("2.0.0", true), "xor template");
    provider = makeProvider();
    struct Case {
        VPNProtocol requested;
        std::vector<std::string> categories;
        std::string protocol;
        std::string templateText;
    };
    // The last two rows show that the category need not match one exact spelling and need not be
    // the first in the list.
    const Case cases[] = {
        {VPNProtocol::ovpn(VPNProtocol::CommunicationProtocol::tcp), {"Standard VPN"}, "openvpn_tcp", "plain template"},
        {VPNProtocol::ovpn(VPNProtocol::CommunicationProtocol::tcp),
         {"Obfuscated Servers"},
         "openvpn_xor_tcp",
         "xor template"},
        {VPNProtocol::ovpn(VPNProtocol::CommunicationProtocol::udp),
         {"P2P", "obfuscated"},
         "openvpn_xor_udp",
         "xor template"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.protocol);
        // Uses the waiting helper, which accepts an answer given through the main queue.
        const auto built = configOf(create(*provider, user(), server(c.categories), config(c.requested)));
        EXPECT_EQ(built.vpnProtocol().rawValue(), c.protocol);
        EXPECT_EQ(built.configTemplateData(), Bytes(c.templateText.begin(), c.templateText.end()));
        EXPECT_FALSE(built.generatedConfigDestinationURL());
        EXPECT_EQ(built.username(), "hash-1");
    }
    EXPECT_EQ(scope->service().requests().size(), 0u);
}

TEST_P(VPNConfigProviderTest, OpenVPNBuildsWhenTheTemplateArrives) {
    storeLogin();
    // No file is put on disk, so the template has to come from the service.
    scope->service().setRoutes({routes::template_("2.0.0", false, "downloaded template")});
    provider = makeProvider();
    std::vector<VPNConfigProvider::Result> answers;
    provider->createConfig(user(), server(), config(VPNProtocol::ovpn(VPNProtocol::CommunicationProtocol::tcp)),
                           [&](VPNConfigProvider::Result r) { answers.push_back(std::move(r)); });
    // With the download still open there must be neither an answer nor a DNS question; both belong
    // to the build that follows the template.
    EXPECT_TRUE(answers.empty());
    EXPECT_TRUE(dnsQuestions.empty());
    const xpc::OnDemandRule rule{.action = xpc::OnDemandRule::Action::connect};
    // Set between the request and the answer. Finding it in the result shows that the rules are
    // read when the configuration is built, not when it is requested.
    provider->setOnDemandRules({rule});

    ASSERT_TRUE(runMainQueueUntil([&] { return !answers.empty(); }));
    platform::RunLoop::drain();
    ASSERT_EQ(answers.size(), 1u);
    const auto& built = configOf(answers.front());
    EXPECT_EQ(built.onDemandRules(), std::vector<xpc::OnDemandRule>{rule});
    EXPECT_EQ(dnsQuestions, std::vector<bool>{true});
    const std::string text = "downloaded template";
    EXPECT_EQ(built.configTemplateData(), Bytes(text.begin(), text.end()));
}

TEST_P(VPNConfigProviderTest, ProviderGoneBeforeTheTemplateIsUnknown) {
    // The login is present, so unknown cannot be mistaken for a credentials error.
    storeLogin();
    scope->service().setRoutes({routes::template_("2.0.0", false, "late template")});
    provider = makeProvider();
    std::vector<VPNConfigProvider::Result> answers;
    provider->createConfig(user(), server(), config(VPNProtocol::ovpn(VPNProtocol::CommunicationProtocol::udp)),
                           [&](VPNConfigProvider::Result r) { answers.push_back(std::move(r)); });
    // Drops the fixture's pointer while the template is pending. The pending request must not keep
    // the provider alive, yet the caller must still get its one answer.
    provider.reset();
    ASSERT_TRUE(runMainQueueUntil([&] { return !answers.empty(); }));
    platform::RunLoop::drain();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(errorOf(answers.front()), Error::Case::unknown);
    EXPECT_TRUE(dnsQuestions.empty());
}

/// A template store whose file cannot be read as a file.
class UnreadableTemplates final : public ConfigTemplateManager {
public:
    UnreadableTemplates(ConfigTemplatesDownloader downloader, fs::path answer)
        : ConfigTemplateManager(std::move(downloader)), answer_(std::move(answer)) {}
    // Answers at once with the fixed path, whatever version or transport is asked for, which is
    // why the test below can use createNow.
    void requestTemplateUrl(const std::string&, VPNProtocol::CommunicationProtocol, CompletionHandler done) override {
        done(answer_);
    }

private:
    fs::path answer_;
};

TEST_P(VPNConfigProviderTest, UnreadableOrMissingTemplateStillSucceedsWithoutTemplateData) {
    storeLogin();
    // A folder exists at its path but cannot be read as a file; the second path is never created.
    fs::create_directories(scope->templatesFolder() / "a-folder");
    for (const auto& answer : {scope->templatesFolder() / "a-folder", scope->templatesFolder() / "missing"}) {
        SCOPED_TRACE(answer.string());
        // The provider gets its template store at construction, so each new store needs a new
        // provider.
        templates = std::make_shared<UnreadableTemplates>(ConfigTemplatesDownloader(scope->api), answer);
        provider = makeProvider();
        const auto built = configOf(
            createNow(*provider, user(), server(), config(VPNProtocol::ovpn(VPNProtocol::CommunicationProtocol::udp))));
        EXPECT_EQ(built.vpnProtocol().rawValue(), "openvpn_udp");
        // The build goes on without the template, and the absent data is the only sign of it.
        EXPECT_FALSE(built.configTemplateData());
    }
    // The real store with neither the server's version nor "1.0.0": no template either.
    templates = std::make_shared<ConfigTemplateManager>(ConfigTemplatesDownloader(scope->api));
    // No route is set for the service here and no file is on disk, so the real store has nothing
    // to offer.
    provider = makeProvider();
    const auto built = configOf(
        create(*provider, user(), server(), config(VPNProtocol::ovpn(VPNProtocol::CommunicationProtocol::tcp))));
    EXPECT_FALSE(built.configTemplateData());
}

// Repeats every test of the fixture for each backend kind that testedBackendKinds reports, with
// the kind in the test's name.
INSTANTIATE_TEST_SUITE_P(Backends, VPNConfigProviderTest, ::testing::ValuesIn(platform::testing::testedBackendKinds()),
                         platform::testing::backendParamName);

}  // namespace
}  // namespace zelk::core::testing
