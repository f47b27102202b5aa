/*
 * Carries account data between three shapes: the service's JSON answers, the plain structs, and
 * the database records. Decoding reads each member by its JSON key and builds the struct in one
 * expression, so a failure leaves no half-filled value behind. A first user record needs two
 * answers, CurrentUser for the account and ServiceCredentials for the tunnel login. From then on
 * ZelkUser is the form that is read from a record and written back to one, services included.
 */
#include "ZelkAppCore/account/ZelkUser.h"

namespace zelk::core {

namespace {

std::string dateText(Date date) { return JSONCodable::encodeDate(date); }

}  // namespace

// The values are matched to the fields by position, not by name. `username` and `email` are both
// strings, so swapping them here or in the struct would still compile and mix them up.
CurrentUser CurrentUser::decode(const Decoder& decoder) {
    return CurrentUser{decoder.decode<std::int64_t>("id"),   decoder.decode<std::string>("username"),
                       decoder.decode<std::string>("email"), decoder.decode<Date>("created_at"),
                       decoder.decode<Date>("updated_at"),   decoder.decode<Date>("password_expires_at")};
}

nlohmann::ordered_json CurrentUser::toJSON() const {
    return {{"id", id},
            {"username", username},
            {"email", email},
            {"created_at", dateText(createdAt)},
            {"updated_at", dateText(updatedAt)},
            {"password_expires_at", dateText(passwordExpiresAt)}};
}

// `updatedAt` is not carried over and the country code stays unset. With account "ann" and
// credentials "svc-ann", the record has "ann" as user name and "svc-ann" as `usernameHash`.
User CurrentUser::dbObject(const ServiceCredentials& credentials) const {
    User record;
    record.setId(id);
    record.setUsername(username);
    record.setEmail(email);
    record.setUsernameHash(credentials.username);
    record.setPasswordHash(credentials.password);
    record.setPasswordExpiresAt(passwordExpiresAt);
    record.setCreatedAt(createdAt);
    return record;
}

UserService::Info UserService::Info::decode(const Decoder& decoder) {
    return Info{decoder.decode<std::int64_t>("id"), decoder.decode<std::string>("name"),
                decoder.decode<std::string>("identifier")};
}

nlohmann::ordered_json UserService::Info::toJSON() const {
    return {{"id", id}, {"name", name}, {"identifier", identifier}};
}

// The answer holds two ids: the outer one goes to `id`, the one inside the "service" object to
// `info.id`.
UserService UserService::decode(const Decoder& decoder) {
    return UserService{decoder.decode<std::int64_t>("id"), decoder.decode<Date>("expires_at"),
                       decoder.nested("service").decodeSingle<Info>()};
}

nlohmann::ordered_json UserService::toJSON() const {
    return {{"id", id}, {"expires_at", dateText(expiresAt)}, {"service", info.toJSON()}};
}

// Everything less than a second either side of the expiry gives 0: 999 ms left and 999 ms past
// look the same. 1500 ms past gives -1.
std::int64_t UserService::expiresIn(Date now) const {
    return std::chrono::duration_cast<std::chrono::seconds>(expiresAt - now).count();
}

ServiceCredentials ServiceCredentials::decode(const Decoder& decoder) {
    return ServiceCredentials{
        decoder.decode<std::int64_t>("id"),      decoder.decode<Date>("created_at"),
        decoder.decode<Date>("updated_at"),      decoder.decode<std::string>("username"),
        decoder.decode<std::string>("password"), decoder.decode<std::string>("tessel_private_key")};
}

// The result holds the password and the private key in clear text, so it has to be kept out of
// logs just like the struct.
nlohmann::ordered_json ServiceCredentials::toJSON() const {
    return {{"id", id},
            {"created_at", dateText(createdAt)},
            {"updated_at", dateText(updatedAt)},
            {"username", username},
            {"password", password},
            {"tessel_private_key", privateKey}};
}

ZelkUser::ZelkUser(const User& record)
    : id(record.id()),
      username(record.username()),
      email(record.email()),
      usernameHash(record.usernameHash()),
      passwordHash(record.passwordHash()),
      countryCode(record.countryCode()),
      passwordExpiresAt(record.passwordExpiresAt()),
      createdAt(record.createdAt()) {
    // The order of the list matters beyond display: two users with the same services in a
    // different order do not compare equal.
    for (const auto& item : record.services()) {
        services.push_back(
            UserService{item.id(), item.expiresAt(), {item.serviceID(), item.name(), item.identifier()}});
    }
}

// Unset optionals are handed on as they are, so a field that was none is none again when the
// record is read back.
User ZelkUser::dbObject() const {
    User record;
    record.setId(id);
    record.setUsername(username);
    record.setEmail(email);
    record.setUsernameHash(usernameHash);
    record.setPasswordHash(passwordHash);
    for (const auto& service : services) {
        UserServiceItem item;
        item.setId(service.id);
        item.setExpiresAt(service.expiresAt);
        item.setServiceID(service.info.id);
        item.setName(service.info.name);
        item.setIdentifier(service.info.identifier);
        record.appendService(item);
    }
    record.setCountryCode(countryCode);
    record.setPasswordExpiresAt(passwordExpiresAt);
    record.setCreatedAt(createdAt);
    return record;
}

}  // namespace zelk::core
