#include "ZelkXPCDataStructures/OvpnHelperAppConnection.h"
#include "ZelkXPCDataStructures/OvpnHelperServiceConnection.h"

namespace zelk::xpc {

using platform::AllowedClasses;
using platform::ArchiveError;
using platform::ArchiveValue;
using platform::ArgumentSpec;
using platform::Date;
using platform::ErrorObject;
using platform::Interface;
using platform::Invocation;
using platform::IPCError;
using platform::KeyedDecoder;
using platform::MethodSpec;
using platform::ValueKind;

namespace {

ArgumentSpec required(ValueKind kind) { return ArgumentSpec{AllowedClasses({kind}), false}; }
ArgumentSpec optional(ValueKind kind) { return ArgumentSpec{AllowedClasses({kind}), true}; }

// Arguments were checked against the interface before they arrive here.
const std::string& text(const ArchiveValue& value) { return *value.get<std::string>(); }
std::int64_t integer(const ArchiveValue& value) { return *value.get<std::int64_t>(); }
std::optional<std::string> optionalText(const ArchiveValue& value) {
    if (const auto* string = value.get<std::string>()) return *string;
    return std::nullopt;
}

}  // namespace

// ---- OvpnHelperServiceConnection ----

const Interface& OvpnHelperServiceConnection::interface() {
    using S = Selector;
    static const Interface instance(
        "OvpnHelperServiceConnection",
        {
            MethodSpec{std::string(S::state), {}, std::vector{required(ValueKind::integer)}},
            MethodSpec{std::string(S::connectionIdentifier), {}, std::vector{required(ValueKind::string)}},
            MethodSpec{std::string(S::fetchConnectionStartDate), {}, std::vector{optional(ValueKind::date)}},
            MethodSpec{std::string(S::helperVersion), {}, std::vector{optional(ValueKind::string)}},
            MethodSpec{std::string(S::ovpnConnect),
                       {ArgumentSpec{AllowedClasses({}, {VPNConfig::className}), false}, required(ValueKind::string),
                        required(ValueKind::string), required(ValueKind::string)},
                       std::vector{optional(ValueKind::error)}},
            MethodSpec{std::string(S::ovpnDisconnect), {}, std::nullopt},
        });
    return instance;
}

OvpnHelperServiceConnectionProxy::OvpnHelperServiceConnectionProxy(platform::RemoteObjectProxy proxy,
                                                                   std::chrono::milliseconds propertyTimeout)
    : proxy_(std::move(proxy)), propertyTimeout_(propertyTimeout) {}

std::int64_t OvpnHelperServiceConnectionProxy::state() {
    try {
        return integer(proxy_.sendSynchronously(Selector::state, {}, propertyTimeout_).at(0));
    } catch (const IPCError&) {
        return OvpnHelperState::disconnected;
    }
}

std::string OvpnHelperServiceConnectionProxy::connectionIdentifier() {
    try {
        return text(proxy_.sendSynchronously(Selector::connectionIdentifier, {}, propertyTimeout_).at(0));
    } catch (const IPCError&) {
        return {};
    }
}

void OvpnHelperServiceConnectionProxy::fetchConnectionStartDateWithCompletionHandler(
    FetchConnectionStartDateCompletion completionHandler) {
    proxy_.send(Selector::fetchConnectionStartDate, {},
                [completionHandler = std::move(completionHandler)](std::vector<ArchiveValue> values) {
                    if (!completionHandler) return;
                    const auto* date = values.at(0).get<Date>();
                    completionHandler(date ? std::optional<Date>(*date) : std::nullopt);
                });
}

void OvpnHelperServiceConnectionProxy::helperVersionWithCompletionHandler(HelperVersionCompletion completionHandler) {
    proxy_.send(Selector::helperVersion, {},
                [completionHandler = std::move(completionHandler)](std::vector<ArchiveValue> values) {
                    if (completionHandler) completionHandler(optionalText(values.at(0)).value_or(std::string()));
                });
}

void OvpnHelperServiceConnectionProxy::ovpnConnectWithPropertiesContainer(const VPNConfig& propertiesContainer,
                                                                          const std::string& binaryPath,
                                                                          const std::string& username,
                                                                          const std::string& password,
                                                                          ConnectReply withReply) {
    proxy_.send(Selector::ovpnConnect, {platform::archiveValue(propertiesContainer), binaryPath, username, password},
                [withReply = std::move(withReply)](std::vector<ArchiveValue> values) {
                    if (!withReply) return;
                    const auto* error = values.at(0).get<ErrorObject>();
                    withReply(error ? std::optional<ErrorObject>(*error) : std::nullopt);
                });
}

void OvpnHelperServiceConnectionProxy::ovpnDisconnect() { proxy_.send(Selector::ovpnDisconnect, {}); }

void OvpnHelperServiceConnectionExporter::invoke(Invocation& invocation) {
    using S = OvpnHelperServiceConnection::Selector;
    const auto& selector = invocation.selector;
    const auto& arguments = invocation.arguments;
    const auto reply = invocation.reply;
    if (selector == S::state) {
        reply({target_->state()});
    } else if (selector == S::connectionIdentifier) {
        reply({target_->connectionIdentifier()});
    } else if (selector == S::fetchConnectionStartDate) {
        target_->fetchConnectionStartDateWithCompletionHandler(
            [reply](std::optional<Date> date) { reply({date ? ArchiveValue(*date) : ArchiveValue()}); });
    } else if (selector == S::helperVersion) {
        target_->helperVersionWithCompletionHandler([reply](std::string version) { reply({std::move(version)}); });
    } else if (selector == S::ovpnConnect) {
        auto container = KeyedDecoder::decodeValue<VPNConfig>(arguments[0]);
        if (!container) throw ArchiveError(ArchiveError::Code::objectNotDecoded, std::string(VPNConfig::className));
        target_->ovpnConnectWithPropertiesContainer(
            *container, text(arguments[1]), text(arguments[2]), text(arguments[3]),
            [reply](std::optional<ErrorObject> error) { reply({error ? ArchiveValue(*error) : ArchiveValue()}); });
    } else if (selector == S::ovpnDisconnect) {
        target_->ovpnDisconnect();
    }
}

// ---- OvpnHelperAppConnection ----

const Interface& OvpnHelperAppConnection::interface() {
    using S = Selector;
    static const Interface instance(
        "OvpnHelperAppConnection",
        {
            MethodSpec{std::string(S::ovpnStateChanged),
                       {required(ValueKind::integer), optional(ValueKind::string)},
                       std::nullopt},
            MethodSpec{std::string(S::ovpnDataUsage),
                       {required(ValueKind::integer), required(ValueKind::integer)},
                       std::nullopt},
            MethodSpec{
                std::string(S::ovpnAssignIp), {required(ValueKind::string), required(ValueKind::string)}, std::nullopt},
            MethodSpec{std::string(S::ovpnRawOutput), {required(ValueKind::string)}, std::nullopt},
        });
    return instance;
}

void OvpnHelperAppConnectionProxy::ovpnStateChangedWithState(std::int64_t state,
                                                             std::optional<std::string> identifier) {
    proxy_.send(Selector::ovpnStateChanged,
                {state, identifier ? ArchiveValue(std::move(*identifier)) : ArchiveValue()});
}

void OvpnHelperAppConnectionProxy::ovpnDataUsageWithBytesIn(std::int64_t bytesIn, std::int64_t bytesOut) {
    proxy_.send(Selector::ovpnDataUsage, {bytesIn, bytesOut});
}

void OvpnHelperAppConnectionProxy::ovpnAssignIpWithIp(const std::string& ip, const std::string& identifier) {
    proxy_.send(Selector::ovpnAssignIp, {ip, identifier});
}

void OvpnHelperAppConnectionProxy::ovpnRawOutputWithOutput(const std::string& output) {
    proxy_.send(Selector::ovpnRawOutput, {output});
}

void OvpnHelperAppConnectionExporter::invoke(Invocation& invocation) {
    using S = OvpnHelperAppConnection::Selector;
    const auto& selector = invocation.selector;
    const auto& arguments = invocation.arguments;
    if (selector == S::ovpnStateChanged) {
        target_->ovpnStateChangedWithState(integer(arguments[0]), optionalText(arguments[1]));
    } else if (selector == S::ovpnDataUsage) {
        target_->ovpnDataUsageWithBytesIn(integer(arguments[0]), integer(arguments[1]));
    } else if (selector == S::ovpnAssignIp) {
        target_->ovpnAssignIpWithIp(text(arguments[0]), text(arguments[1]));
    } else if (selector == S::ovpnRawOutput) {
        target_->ovpnRawOutputWithOutput(text(arguments[0]));
    }
}

}  // namespace zelk::xpc
