/*
 * Turns lists of VPN profiles into versioned JSON text and back, for the store that keeps them on
 * disk. Encoding and decoding mirror each other level by level: file, profile, protocol, security
 * association, so a key added on one side needs its counterpart on the other. Optional texts are
 * written as null, while most other keys must be present when read. A failed check throws Corrupt
 * and gives up the whole text, so a caller gets the complete list or nothing.
 */
#include "platform/netext/ProfileCoding.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/defaults/DefaultsJSON.h"
#include "platform/json/BoundedJSON.h"

namespace zelk::platform::netext_detail {

namespace {

using Json = nlohmann::json;

// Written into each file and compared for equality on reading, so raising it makes files with the
// old number unreadable unless decodeProfiles learns to accept them too.
constexpr int kVersion = 1;

// A profile is a few KB; a larger file was not written here.
constexpr std::size_t maxProfilesFileBytes = std::size_t{16} * 1024 * 1024;

// Deriving from std::runtime_error keeps the promise of decodeProfiles to its callers, who can't
// see this type.
struct Corrupt : std::runtime_error {
    using std::runtime_error::runtime_error;
};

Json optionalText(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// A missing key and an explicit null both give no value. An empty string is a value and stays
// distinct from none; a number or an object under the key is an error.
std::optional<std::string> readOptionalText(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw Corrupt(std::string("bad ") + key);
    return it->get<std::string>();
}

// Reads a key that must be there. The library's conversion error is turned into Corrupt with the
// key's name, so the message says which setting is bad. With T = Json it hands back a copy of the
// nested value unchecked, leaving its type to the caller.
template <class T>
T read(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) throw Corrupt(std::string("missing ") + key);
    try {
        return it->get<T>();
    } catch (const Json::exception&) {
        throw Corrupt(std::string("bad ") + key);
    }
}

// The enums go into the file as their numbers, so the enumerator values are part of the format:
// AES256 is stored as 4 and group14 as 14. Renumbering an enumerator would change the meaning of
// profiles already saved.
Json encodeSA(const IKEv2SecurityAssociationParameters& p) {
    return Json{{"encryptionAlgorithm", static_cast<std::int64_t>(p.encryptionAlgorithm)},
                {"integrityAlgorithm", static_cast<std::int64_t>(p.integrityAlgorithm)},
                {"diffieHellmanGroup", static_cast<std::int64_t>(p.diffieHellmanGroup)},
                {"lifetimeMinutes", p.lifetimeMinutes}};
}

IKEv2SecurityAssociationParameters decodeSA(const Json& json) {
    if (!json.is_object()) throw Corrupt("bad security association");
    return IKEv2SecurityAssociationParameters{
        .encryptionAlgorithm = static_cast<IKEv2EncryptionAlgorithm>(read<std::int64_t>(json, "encryptionAlgorithm")),
        .integrityAlgorithm = static_cast<IKEv2IntegrityAlgorithm>(read<std::int64_t>(json, "integrityAlgorithm")),
        .diffieHellmanGroup = static_cast<IKEv2DiffieHellmanGroup>(read<std::int64_t>(json, "diffieHellmanGroup")),
        .lifetimeMinutes = read<std::int32_t>(json, "lifetimeMinutes"),
    };
}

// The shared settings and those of the active variant sit side by side in one flat object, with
// "type" telling which variant's keys to expect. A key name must therefore not be used for both
// purposes.
Json encodeProtocol(const VPNProtocolConfiguration& p) {
    Json json{{"serverAddress", optionalText(p.serverAddress)},
              {"username", optionalText(p.username)},
              {"passwordReference", p.passwordReference ? Json(base64Encode(*p.passwordReference)) : Json(nullptr)},
              {"includeAllNetworks", p.includeAllNetworks},
              {"excludeLocalNetworks", p.excludeLocalNetworks},
              {"disconnectOnSleep", p.disconnectOnSleep}};
    if (const auto* ike = p.ikev2Settings()) {
        json["type"] = "ikev2";
        json["localIdentifier"] = optionalText(ike->localIdentifier);
        json["remoteIdentifier"] = optionalText(ike->remoteIdentifier);
        json["useExtendedAuthentication"] = ike->useExtendedAuthentication;
        json["ikeSecurityAssociationParameters"] = encodeSA(ike->ikeSecurityAssociationParameters);
        json["childSecurityAssociationParameters"] = encodeSA(ike->childSecurityAssociationParameters);
    } else if (const auto* tunnel = p.tunnelProviderSettings()) {
        json["type"] = "tunnelProvider";
        json["providerBundleIdentifier"] = optionalText(tunnel->providerBundleIdentifier);
        // The map is wrapped as a single dictionary value, so nested property-list values go
        // through the same conversion as the top level; decodeProtocol unwraps it again.
        json["providerConfiguration"] = defaultsValueToJSON(DefaultsValue(tunnel->providerConfiguration));
    }
    return json;
}

VPNProtocolConfiguration decodeProtocol(const Json& json) {
    if (!json.is_object()) throw Corrupt("bad protocol");
    VPNProtocolConfiguration p;
    // The type is read first because it decides which keys are required: an IKEv2 protocol needs
    // both security associations, a tunnel provider needs providerConfiguration.
    const auto type = read<std::string>(json, "type");
    if (type == "ikev2") {
        IKEv2Settings ike;
        ike.localIdentifier = readOptionalText(json, "localIdentifier");
        ike.remoteIdentifier = readOptionalText(json, "remoteIdentifier");
        ike.useExtendedAuthentication = read<bool>(json, "useExtendedAuthentication");
        ike.ikeSecurityAssociationParameters = decodeSA(read<Json>(json, "ikeSecurityAssociationParameters"));
        ike.childSecurityAssociationParameters = decodeSA(read<Json>(json, "childSecurityAssociationParameters"));
        p.settings = ike;
    } else if (type == "tunnelProvider") {
        TunnelProviderSettings tunnel;
        tunnel.providerBundleIdentifier = readOptionalText(json, "providerBundleIdentifier");
        const auto configuration = defaultsValueFromJSON(read<Json>(json, "providerConfiguration"));
        // Any property-list value could stand here, such as an array, but the settings are looked
        // up by text key, so only a dictionary is accepted.
        const auto* dictionary = configuration.getIf<DefaultsDictionary>();
        if (!dictionary) throw Corrupt("bad providerConfiguration");
        tunnel.providerConfiguration = *dictionary;
        p.settings = tunnel;
    } else {
        throw Corrupt("unknown protocol type " + type);
    }
    p.serverAddress = readOptionalText(json, "serverAddress");
    p.username = readOptionalText(json, "username");
    if (auto reference = readOptionalText(json, "passwordReference")) p.passwordReference = base64Decode(*reference);
    p.includeAllNetworks = read<bool>(json, "includeAllNetworks");
    p.excludeLocalNetworks = read<bool>(json, "excludeLocalNetworks");
    p.disconnectOnSleep = read<bool>(json, "disconnectOnSleep");
    return p;
}

Json encodeProfile(const VPNProfile& profile) {
    // Starts as an explicit array because a default Json is null; a profile without rules is then
    // stored as [].
    Json rules = Json::array();
    for (const auto& rule : profile.onDemandRules) {
        rules.push_back(Json{{"action", static_cast<std::int64_t>(rule.action)},
                             {"interfaceTypeMatch", static_cast<std::int64_t>(rule.interfaceTypeMatch)},
                             {"SSIDMatch", rule.SSIDMatch}});
    }
    return Json{{"identifier", profile.identifier},
                {"kind", profile.kind == VPNProfile::Kind::personalVPN ? "personalVPN" : "tunnelProvider"},
                {"localizedDescription", optionalText(profile.localizedDescription)},
                {"protocolConfiguration",
                 profile.protocolConfiguration ? encodeProtocol(*profile.protocolConfiguration) : Json(nullptr)},
                {"onDemandRules", rules},
                {"isOnDemandEnabled", profile.isOnDemandEnabled},
                {"isEnabled", profile.isEnabled}};
}

// Checks the form of a profile, not whether it could be started. One without a protocol decodes
// normally, and problemOf in the store turns it down when its tunnel is to start.
VPNProfile decodeProfile(const Json& json) {
    if (!json.is_object()) throw Corrupt("bad profile");
    VPNProfile profile;
    profile.identifier = read<std::string>(json, "identifier");
    const auto kind = read<std::string>(json, "kind");
    if (kind == "personalVPN") {
        profile.kind = VPNProfile::Kind::personalVPN;
    } else if (kind == "tunnelProvider") {
        profile.kind = VPNProfile::Kind::tunnelProvider;
    } else {
        throw Corrupt("unknown profile kind " + kind);
    }
    profile.localizedDescription = readOptionalText(json, "localizedDescription");
    if (auto it = json.find("protocolConfiguration"); it != json.end() && !it->is_null()) {
        profile.protocolConfiguration = decodeProtocol(*it);
    }
    // The order of the array is kept, which matters because the first matching rule applies. The
    // copy returned by read lives until the loop ends.
    for (const auto& rule : read<Json>(json, "onDemandRules")) {
        if (!rule.is_object()) throw Corrupt("bad on-demand rule");
        profile.onDemandRules.push_back(OnDemandRule{
            .action = static_cast<OnDemandRule::Action>(read<std::int64_t>(rule, "action")),
            .interfaceTypeMatch =
                static_cast<OnDemandRule::InterfaceType>(read<std::int64_t>(rule, "interfaceTypeMatch")),
            .SSIDMatch = read<std::vector<std::string>>(rule, "SSIDMatch"),
        });
    }
    profile.isOnDemandEnabled = read<bool>(json, "isOnDemandEnabled");
    profile.isEnabled = read<bool>(json, "isEnabled");
    return profile;
}

}  // namespace

std::string encodeProfiles(const std::vector<VPNProfile>& profiles) {
    // An empty list must come out as [] and not as null, since decodeProfiles insists on an array.
    Json list = Json::array();
    for (const auto& profile : profiles) list.push_back(encodeProfile(profile));
    const Json root{{"version", kVersion}, {"profiles", list}};
    // Indents by two spaces. The replace handler puts the Unicode replacement character in place
    // of bytes that are not valid UTF-8; the default handler would throw and the profiles could
    // not be saved.
    return root.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::vector<VPNProfile> decodeProfiles(const std::string& text) {
    Json root;
    try {
        // The size limit is handed to the parser, and its JSON exceptions become Corrupt, so
        // callers need not know the JSON library.
        root = parseJSON(text, maxProfilesFileBytes);
    } catch (const Json::exception& e) {
        throw Corrupt(e.what());
    }
    // The version is checked before any profile is touched, because the keys below are only known
    // for this format. A file with version 2 is refused here.
    if (!root.is_object() || read<int>(root, "version") != kVersion) throw Corrupt("unknown file version");
    std::vector<VPNProfile> profiles;
    const auto list = read<Json>(root, "profiles");
    if (!list.is_array()) throw Corrupt("bad profiles");
    // One bad profile throws out of the loop, so a list that silently lacks an entry, and might be
    // saved back that way, is never returned.
    for (const auto& item : list) profiles.push_back(decodeProfile(item));
    return profiles;
}

}  // namespace zelk::platform::netext_detail
