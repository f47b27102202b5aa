/*
 * Carries calls between the application and its OpenVPN helper in both directions. For each
 * direction one method table holds the selectors, the argument and reply shapes, and a handler
 * that unpacks the arguments and calls the target. On the sending side a proxy packs typed
 * arguments under a selector; on the receiving side an exporter passes the invocation to the
 * table, which calls the real implementation. Proxy and handler must agree on the order of
 * arguments, as values are matched by position.
 */
#include "ZelkXPCDataStructures/OvpnHelperAppConnection.h"
#include "ZelkXPCDataStructures/OvpnHelperServiceConnection.h"
#include "platform/ipc/MethodTable.h"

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

// The value must be present and of this one kind. Handlers read such arguments without testing for
// absence.
ArgumentSpec required(ValueKind kind) { return ArgumentSpec{AllowedClasses({kind}), false}; }
ArgumentSpec optional(ValueKind kind) { return ArgumentSpec{AllowedClasses({kind}), true}; }

// Arguments were checked against the interface before they arrive here.
const std::string& text(const ArchiveValue& value) { return *value.get<std::string>(); }
std::int64_t integer(const ArchiveValue& value) { return *value.get<std::int64_t>(); }
// An absent value gives a null pointer from get and so becomes nullopt, which keeps it distinct
// from an empty string.
std::optional<std::string> optionalText(const ArchiveValue& value) {
    if (const auto* string = value.get<std::string>()) return *string;
    return std::nullopt;
}

}  // namespace

// ---- OvpnHelperServiceConnection ----

namespace {

using ServiceMethods = platform::MethodTable<OvpnHelperServiceConnection, OvpnHelperServiceConnection::Access>;

// The table is built on the first call and shared from then on; C++ makes that initialization
// thread-safe. Each entry joins a method's wire shape, its handler and the kind of access it
// needs, so a new method is added in one place. A reply shape of nullopt marks a one-way method.
const ServiceMethods& serviceMethods() {
    using S = OvpnHelperServiceConnection::Selector;
    using Access = OvpnHelperServiceConnection::Access;
    // Never destroyed: a connection's thread may still dispatch a message while
    // the process exits.
    static const auto* const instance = new ServiceMethods(
        "OvpnHelperServiceConnection",
        {
            {MethodSpec{std::string(S::state), {}, std::vector{required(ValueKind::integer)}},
             [](OvpnHelperServiceConnection& target, Invocation& invocation) { invocation.reply({target.state()}); },
             Access::readsState},
            {MethodSpec{std::string(S::connectionIdentifier), {}, std::vector{required(ValueKind::string)}},
             [](OvpnHelperServiceConnection& target, Invocation& invocation) {
                 invocation.reply({target.connectionIdentifier()});
             },
             Access::readsState},
            {MethodSpec{std::string(S::fetchConnectionStartDate), {}, std::vector{optional(ValueKind::date)}},
             [](OvpnHelperServiceConnection& target, Invocation& invocation) {
                 // The reply is copied into the callback, so the target may complete after this
                 // handler has returned without touching the invocation again.
                 target.fetchConnectionStartDateWithCompletionHandler(
                     [reply = invocation.reply](std::optional<Date> date) {
                         // A missing date is still answered, with one empty value, so the caller's
                         // completion runs and finds an element at index 0.
                         reply({date ? ArchiveValue(*date) : ArchiveValue()});
                     });
             },
             Access::readsState},
            {MethodSpec{std::string(S::helperVersion), {}, std::vector{optional(ValueKind::string)}},
             [](OvpnHelperServiceConnection& target, Invocation& invocation) {
                 target.helperVersionWithCompletionHandler(
                     [reply = invocation.reply](std::string version) { reply({std::move(version)}); });
             },
             Access::readsState},
            {MethodSpec{std::string(S::ovpnConnect),
                        {ArgumentSpec{AllowedClasses({}, {VPNConfig::className}), false}, required(ValueKind::string),
                         required(ValueKind::string), required(ValueKind::string)},
                        std::vector{optional(ValueKind::error)}},
             [](OvpnHelperServiceConnection& target, Invocation& invocation) {
                 // Position 0 is the configuration, then come binary path, user name and password.
                 // The last three are all strings, so the interface check cannot notice if their
                 // order changes on one side only.
                 const auto& arguments = invocation.arguments;
                 // The interface admits the class, but its contents can still fail to decode. The
                 // exception then leaves the handler before the target is called, so no connection
                 // is attempted with a partial configuration.
                 auto container = KeyedDecoder::decodeValue<VPNConfig>(arguments[0]);
                 if (!container) {
                     throw ArchiveError(ArchiveError::Code::objectNotDecoded, std::string(VPNConfig::className));
                 }
                 target.ovpnConnectWithPropertiesContainer(
                     *container, text(arguments[1]), text(arguments[2]), text(arguments[3]),
                     [reply = invocation.reply](std::optional<ErrorObject> error) {
                         // Absence of an error is sent as an empty value, which the proxy turns
                         // back into nullopt.
                         reply({error ? ArchiveValue(*error) : ArchiveValue()});
                     });
             },
             Access::controlsConnection},
            {MethodSpec{std::string(S::ovpnDisconnect), {}, std::nullopt},
             [](OvpnHelperServiceConnection& target, Invocation&) { target.ovpnDisconnect(); },
             Access::controlsConnection},
        });
    return *instance;
}

}  // namespace

// Taken from the same table that dispatches the calls, so the declared shapes and the handlers
// cannot drift apart.
const Interface& OvpnHelperServiceConnection::interface() { return serviceMethods().interface(); }

// Looks up the access tag of a selector without calling anything. The state selector gives
// readsState and the connect selector controlsConnection; a selector that is not in the table
// gives nullopt, which callers must handle separately from both.
std::optional<OvpnHelperServiceConnection::Access> OvpnHelperServiceConnection::access(std::string_view selector) {
    const Access* found = serviceMethods().tag(selector);
    return found == nullptr ? std::nullopt : std::optional<Access>(*found);
}

// The timeout applies only to the two getters that wait for their answer; the other calls do not
// use it.
OvpnHelperServiceConnectionProxy::OvpnHelperServiceConnectionProxy(platform::RemoteObjectProxy proxy,
                                                                   std::chrono::milliseconds propertyTimeout)
    : proxy_(std::move(proxy)), propertyTimeout_(propertyTimeout) {}

// Blocks the calling thread for the round trip, bounded by the property timeout. A failed call is
// reported as disconnected, so callers cannot tell an unreachable helper from one without a
// connection.
std::int64_t OvpnHelperServiceConnectionProxy::state() {
    try {
        return integer(proxy_.sendSynchronously(Selector::state, {}, propertyTimeout_).at(0));
    } catch (const IPCError&) {
        return OvpnHelperState::disconnected;
    }
}

// Waits like the state getter. An empty string can mean that the call failed.
std::string OvpnHelperServiceConnectionProxy::connectionIdentifier() {
    try {
        return text(proxy_.sendSynchronously(Selector::connectionIdentifier, {}, propertyTimeout_).at(0));
    } catch (const IPCError&) {
        return {};
    }
}

// Returns without waiting; the completion is moved into the reply handler and runs when the answer
// arrives. A null completion is accepted: the request is still sent and its answer dropped.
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
                    // The interface lets the version be absent, while the completion takes a plain
                    // string, so absence arrives as an empty string.
                    if (completionHandler) completionHandler(optionalText(values.at(0)).value_or(std::string()));
                });
}

void OvpnHelperServiceConnectionProxy::ovpnConnectWithPropertiesContainer(const VPNConfig& propertiesContainer,
                                                                          const std::string& binaryPath,
                                                                          const std::string& username,
                                                                          const std::string& password,
                                                                          ConnectReply withReply) {
    // The configuration is archived as an object and the three strings follow in the order in
    // which the helper's handler reads them.
    proxy_.send(Selector::ovpnConnect, {platform::archiveValue(propertiesContainer), binaryPath, username, password},
                [withReply = std::move(withReply)](std::vector<ArchiveValue> values) {
                    if (!withReply) return;
                    const auto* error = values.at(0).get<ErrorObject>();
                    // The error is copied out of the reply values, which last only as long as this
                    // handler's call.
                    withReply(error ? std::optional<ErrorObject>(*error) : std::nullopt);
                });
}

// Sent without a reply handler, matching the one-way entry in the table, so the caller gets no
// confirmation from this call.
void OvpnHelperServiceConnectionProxy::ovpnDisconnect() { proxy_.send(Selector::ovpnDisconnect, {}); }

// The table picks the handler for the invocation. The target is dereferenced without a test, so
// the exporter must have been built with a non-null one.
void OvpnHelperServiceConnectionExporter::invoke(Invocation& invocation) {
    serviceMethods().invoke(*target_, invocation);
}

// ---- OvpnHelperAppConnection ----

namespace {

using AppMethods = platform::MethodTable<OvpnHelperAppConnection>;

// Built once and shared like the service table, but without access tags. Each entry has nullopt as
// its reply shape, so no handler here answers the caller.
const AppMethods& appMethods() {
    using S = OvpnHelperAppConnection::Selector;
    // Never destroyed: a connection's thread may still dispatch a message while
    // the process exits.
    static const auto* const instance = new AppMethods(
        "OvpnHelperAppConnection",
        {
            {MethodSpec{std::string(S::ovpnStateChanged),
                        {required(ValueKind::integer), optional(ValueKind::string)},
                        std::nullopt},
             [](OvpnHelperAppConnection& target, Invocation& invocation) {
                 // The state crosses as a plain number and is passed on without a range check; the
                 // implementation has to cope with numbers it does not know.
                 target.ovpnStateChangedWithState(integer(invocation.arguments[0]),
                                                  optionalText(invocation.arguments[1]));
             }},
            {MethodSpec{std::string(S::ovpnDataUsage),
                        {required(ValueKind::integer), required(ValueKind::integer)},
                        std::nullopt},
             [](OvpnHelperAppConnection& target, Invocation& invocation) {
                 // Incoming bytes come first. Both arguments are integers, so swapping them on one
                 // side would pass the interface check and exchange the counters.
                 target.ovpnDataUsageWithBytesIn(integer(invocation.arguments[0]), integer(invocation.arguments[1]));
             }},
            {MethodSpec{std::string(S::ovpnAssignIp),
                        {required(ValueKind::string), required(ValueKind::string)},
                        std::nullopt},
             [](OvpnHelperAppConnection& target, Invocation& invocation) {
                 // The address comes before the identifier; both are required strings, so only the
                 // position tells them apart.
                 target.ovpnAssignIpWithIp(text(invocation.arguments[0]), text(invocation.arguments[1]));
             }},
            {MethodSpec{std::string(S::ovpnRawOutput), {required(ValueKind::string)}, std::nullopt},
             [](OvpnHelperAppConnection& target, Invocation& invocation) {
                 target.ovpnRawOutputWithOutput(text(invocation.arguments[0]));
             }},
        });
    return *instance;
}

}  // namespace

// The first call from either this or the exporter builds the table, and both then use the same
// one.
const Interface& OvpnHelperAppConnection::interface() { return appMethods().interface(); }

void OvpnHelperAppConnectionProxy::ovpnStateChangedWithState(std::int64_t state,
                                                             std::optional<std::string> identifier) {
    // An absent identifier still takes its place as an empty value, so two arguments are sent in
    // either case and the handler can read index 1.
    proxy_.send(Selector::ovpnStateChanged,
                {state, identifier ? ArchiveValue(std::move(*identifier)) : ArchiveValue()});
}

void OvpnHelperAppConnectionProxy::ovpnDataUsageWithBytesIn(std::int64_t bytesIn, std::int64_t bytesOut) {
    // One-way, like the other callbacks: the helper does not wait for the application to process
    // the counters.
    proxy_.send(Selector::ovpnDataUsage, {bytesIn, bytesOut});
}

void OvpnHelperAppConnectionProxy::ovpnAssignIpWithIp(const std::string& ip, const std::string& identifier) {
    proxy_.send(Selector::ovpnAssignIp, {ip, identifier});
}

void OvpnHelperAppConnectionProxy::ovpnRawOutputWithOutput(const std::string& output) {
    proxy_.send(Selector::ovpnRawOutput, {output});
}

// Receives what the proxy's calls send and runs the matching table handler on the application's
// implementation, which must not be null.
void OvpnHelperAppConnectionExporter::invoke(Invocation& invocation) { appMethods().invoke(*target_, invocation); }

}  // namespace zelk::xpc
