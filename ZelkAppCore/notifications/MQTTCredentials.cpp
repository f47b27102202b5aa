/*
 * Converts broker credentials between the plain value and the database record, and registers the
 * record's schema as a static object during start-up. Creation time and age both come from
 * DispatchClock, so they follow the same time source.
 */
#include "ZelkAppCore/notifications/MQTTCredentials.h"

#include "platform/dispatch/Clock.h"
#include "platform/objectstore/Schema.h"

namespace zelk::core {

namespace {

using platform::ObjectSchema;
using platform::ObjectSchemaRegistration;
using platform::Property;

// Part of the store file's schema: the type and property names are the file's.
const ObjectSchemaRegistration mqttCredentialsItemType{
    ObjectSchema{MQTTCredentialsItem::className,
                 std::nullopt,
                 {Property::string("clientId"), Property::string("host"), Property::integer("port"),
                  Property::string("username"), Property::string("password"), Property::date("receivedOn")}}};

}  // namespace

MQTTCredentialsItem::MQTTCredentialsItem() : Record(platform::Object(className)) {
    setReceivedOn(platform::DispatchClock::current()->date());
}

// Credentials received 90 seconds ago give 90.0; fractions of a second are kept.
double MQTTCredentials::ageInSeconds() const {
    return std::chrono::duration<double>(platform::DispatchClock::current()->date() - receivedOn).count();
}

MQTTCredentialsItem MQTTCredentials::dbObject() const {
    MQTTCredentialsItem item;
    item.setClientId(clientId);
    item.setHost(host);
    item.setPort(port);
    item.setUsername(username);
    item.setPassword(password);
    // Replaces the creation time set by the record's constructor, so storing old credentials does
    // not make them look fresh.
    item.setReceivedOn(receivedOn);
    return item;
}

MQTTCredentials MQTTCredentialsItem::modelObject() const {
    // Filled by position: the order must follow the struct's fields, where several neighbours are
    // strings and a swap would still compile.
    return MQTTCredentials{clientId(), host(), port(), username(), password(), receivedOn()};
}

}  // namespace zelk::core
