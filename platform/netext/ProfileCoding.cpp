#include "platform/netext/ProfileCoding.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace zelk::platform::netext_detail {

namespace {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

constexpr int kVersion = 1;
// Values that JSON has no type for are written as one-key objects; a
// dictionary key that starts with '$' gets one more '$' in front.
constexpr const char* kDateTag = "$date";  // integer nanoseconds since 1970
constexpr const char* kDataTag = "$data";  // base64 text
constexpr const char* kDoubleTag = "$double";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct Corrupt : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string base64Encode(const Bytes& bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) |
                                (i + 1 < bytes.size() ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                                (i + 2 < bytes.size() ? std::uint32_t{bytes[i + 2]} : 0);
        out.push_back(kBase64[(n >> 18) & 63]);
        out.push_back(kBase64[(n >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? kBase64[(n >> 6) & 63] : '=');
        out.push_back(i + 2 < bytes.size() ? kBase64[n & 63] : '=');
    }
    return out;
}

Bytes base64Decode(const std::string& text) {
    if (text.size() % 4 != 0) throw Corrupt("bad base64 length");
    auto sextet = [](char c) -> int {
        const char* p = std::strchr(kBase64, c);
        return (c != '\0' && p) ? static_cast<int>(p - kBase64) : -1;
    };
    Bytes out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const int pad = (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=');
        if (pad > 0 && i + 4 != text.size()) throw Corrupt("bad base64 padding");
        std::uint32_t n = 0;
        for (int k = 0; k < 4; ++k) {
            const int v = k >= 4 - pad ? 0 : sextet(text[i + k]);
            if (v < 0) throw Corrupt("bad base64 character");
            n = (n << 6) | static_cast<std::uint32_t>(v);
        }
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

std::string escapeKey(const std::string& key) { return (!key.empty() && key[0] == '$') ? "$" + key : key; }

Json encodeValue(const DefaultsValue& value) {
    return std::visit(
        [](const auto& v) -> Json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, double>) {
                if (std::isnan(v)) return Json{{kDoubleTag, "nan"}};
                if (std::isinf(v)) return Json{{kDoubleTag, v > 0 ? "inf" : "-inf"}};
                return Json(v);
            } else if constexpr (std::is_same_v<T, DefaultsDate>) {
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(v.time_since_epoch());
                return Json{{kDateTag, static_cast<std::int64_t>(ns.count())}};
            } else if constexpr (std::is_same_v<T, DefaultsData>) {
                return Json{{kDataTag, base64Encode(v)}};
            } else if constexpr (std::is_same_v<T, DefaultsList>) {
                Json list = Json::array();
                for (const auto& item : v) list.push_back(encodeValue(item));
                return list;
            } else if constexpr (std::is_same_v<T, DefaultsDictionary>) {
                Json object = Json::object();
                for (const auto& [key, item] : v) object[escapeKey(key)] = encodeValue(item);
                return object;
            } else {
                return Json(v);
            }
        },
        static_cast<const DefaultsVariant&>(value));
}

DefaultsValue decodeValue(const Json& json) {
    switch (json.type()) {
    case Json::value_t::string: return json.get<std::string>();
    case Json::value_t::boolean: return json.get<bool>();
    case Json::value_t::number_integer: return json.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
        const auto n = json.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) throw Corrupt("integer");
        return static_cast<std::int64_t>(n);
    }
    case Json::value_t::number_float: return json.get<double>();
    case Json::value_t::array: {
        DefaultsList list;
        for (const auto& item : json) list.push_back(decodeValue(item));
        return list;
    }
    case Json::value_t::object: {
        if (json.size() == 1) {
            const auto first = json.begin();
            const Json& inner = first.value();
            if (first.key() == kDateTag) {
                if (!inner.is_number_integer()) throw Corrupt("bad date");
                return DefaultsDate(std::chrono::duration_cast<DefaultsDate::duration>(
                    std::chrono::nanoseconds(inner.get<std::int64_t>())));
            }
            if (first.key() == kDataTag) {
                if (!inner.is_string()) throw Corrupt("bad data");
                return base64Decode(inner.get<std::string>());
            }
            if (first.key() == kDoubleTag) {
                const std::string text = inner.is_string() ? inner.get<std::string>() : "";
                if (text == "nan") return std::numeric_limits<double>::quiet_NaN();
                if (text == "inf") return std::numeric_limits<double>::infinity();
                if (text == "-inf") return -std::numeric_limits<double>::infinity();
                throw Corrupt("bad double");
            }
        }
        DefaultsDictionary dictionary;
        for (const auto& [key, item] : json.items()) {
            if (!key.empty() && key[0] == '$' && (key.size() == 1 || key[1] != '$')) throw Corrupt("bad key " + key);
            dictionary.emplace(key.empty() || key[0] != '$' ? key : key.substr(1), decodeValue(item));
        }
        return dictionary;
    }
    default: throw Corrupt("unexpected JSON value");
    }
}

Json optionalText(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

std::optional<std::string> readOptionalText(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw Corrupt(std::string("bad ") + key);
    return it->get<std::string>();
}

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
        Json configuration = Json::object();
        for (const auto& [key, value] : tunnel->providerConfiguration) configuration[escapeKey(key)] = encodeValue(value);
        json["providerConfiguration"] = configuration;
    }
    return json;
}

VPNProtocolConfiguration decodeProtocol(const Json& json) {
    if (!json.is_object()) throw Corrupt("bad protocol");
    VPNProtocolConfiguration p;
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
        const auto configuration = decodeValue(read<Json>(json, "providerConfiguration"));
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
    for (const auto& rule : read<Json>(json, "onDemandRules")) {
        if (!rule.is_object()) throw Corrupt("bad on-demand rule");
        profile.onDemandRules.push_back(OnDemandRule{
            .action = static_cast<OnDemandRule::Action>(read<std::int64_t>(rule, "action")),
            .interfaceTypeMatch = static_cast<OnDemandRule::InterfaceType>(read<std::int64_t>(rule, "interfaceTypeMatch")),
            .SSIDMatch = read<std::vector<std::string>>(rule, "SSIDMatch"),
        });
    }
    profile.isOnDemandEnabled = read<bool>(json, "isOnDemandEnabled");
    profile.isEnabled = read<bool>(json, "isEnabled");
    return profile;
}

}  // namespace

std::string encodeProfiles(const std::vector<VPNProfile>& profiles) {
    Json list = Json::array();
    for (const auto& profile : profiles) list.push_back(encodeProfile(profile));
    const Json root{{"version", kVersion}, {"profiles", list}};
    return root.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::vector<VPNProfile> decodeProfiles(const std::string& text) {
    Json root;
    try {
        root = Json::parse(text);
    } catch (const Json::exception& e) {
        throw Corrupt(e.what());
    }
    if (!root.is_object() || read<int>(root, "version") != kVersion) throw Corrupt("unknown file version");
    std::vector<VPNProfile> profiles;
    const auto list = read<Json>(root, "profiles");
    if (!list.is_array()) throw Corrupt("bad profiles");
    for (const auto& item : list) profiles.push_back(decodeProfile(item));
    return profiles;
}

}  // namespace zelk::platform::netext_detail
