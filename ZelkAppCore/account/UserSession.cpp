/*
 * Signs a user in and out, keeps the stored copy of that user and runs the account's requests.
 * `login` obtains tokens and `handleUserLogin` receives them; both store them and continue in
 * `fetchUser`, which collects the user, services and credentials, writes keychain and database,
 * and then informs caller and observers. `removeUser` clears what that chain stored. The session
 * last made is shared through `current()` behind a mutex, and a session without collaborators
 * stands in before that, which is why methods test their members for null.
 */
#include "ZelkAppCore/account/UserSession.h"

#include <cctype>
#include <chrono>
#include <mutex>

#include "ZelkAppCore/api/CoreBundle.h"
#include "ZelkAppCore/database/DatabaseDefaultLogger.h"
#include "ZelkAppCore/database/StoreWrite.h"
#include "platform/defaults/UserDefaults.h"

namespace zelk::core {

namespace {

using Case = ResponseError::Case;

// Guards the contents of `currentSlot()`, which takes no lock itself; its callers must hold this
// mutex while they read or replace the pointer.
std::mutex gCurrentMutex;

UserSession::Ptr& currentSlot() {
    // Allocated once and never deleted, so the slot remains usable for code that still runs while
    // static objects are being destroyed.
    static auto* session = new UserSession::Ptr();
    return *session;
}

/// Whether a keychain deletion failed only because the item was not there.
bool isMissingItem(const std::exception& error) {
    // A missing item can arrive as either of two exception types, a system status or the keychain
    // library's own error. An exception of another type is not taken for a missing item.
    if (const auto* status = dynamic_cast<const platform::OSStatusError*>(&error)) {
        return status->code() == platform::errSecItemNotFound;
    }
    if (const auto* keychainError = dynamic_cast<const keychain::ZelkKeychain::KeychainErrorException*>(&error)) {
        return keychainError->error() == keychain::ZelkKeychain::KeychainError::noPassword;
    }
    return false;
}

}  // namespace

// A session without collaborators: stands in until the application makes the real one.
class DetachedUserSession final : public UserSession {
public:
    // With all four members null, `user()` gives none, `login` answers with an unexpected error
    // and `removeUser` does nothing.
    DetachedUserSession() : UserSession(nullptr, nullptr, nullptr, nullptr) {}
};

UserSession::UserSession(API::Ptr api, keychain::KeychainPasswordManaging::Ptr keychain, DBHelper::Ptr dbHelper,
                         UserAuthDataProvider::Ptr userAuthDataProvider)
    : api_(std::move(api)),
      keychain_(std::move(keychain)),
      dbHelper_(std::move(dbHelper)),
      userAuthDataProvider_(std::move(userAuthDataProvider)) {}

UserSession::Ptr UserSession::make(API::Ptr api, keychain::KeychainPasswordManaging::Ptr keychain,
                                   DBHelper::Ptr dbHelper, UserAuthDataProvider::Ptr userAuthDataProvider) {
    Ptr session(
        new UserSession(std::move(api), std::move(keychain), std::move(dbHelper), std::move(userAuthDataProvider)));
    // The session is built before the lock is taken, so construction does not hold up other
    // threads calling `current()`.
    std::lock_guard lock(gCurrentMutex);
    currentSlot() = session;
    return session;
}

UserSession::Ptr UserSession::current() {
    std::lock_guard lock(gCurrentMutex);
    auto& slot = currentSlot();
    if (!slot) slot = std::make_shared<DetachedUserSession>();
    return slot;
}

std::optional<ZelkUser> UserSession::user() const { return dbHelper_ ? dbHelper_->getUser() : std::nullopt; }

// ---------------------------------------------------------------- position

std::optional<platform::Position> UserSession::location() const {
    const auto defaults = platform::UserDefaults::standard();
    const auto latitude = defaults->value<double>(latitudeKey);
    const auto longitude = defaults->value<double>(longitudeKey);
    // Half a position counts as none. The test is for presence, not for zero, so latitude 0 with
    // longitude 0 is a valid position.
    if (!latitude || !longitude) return std::nullopt;
    return platform::Position{*latitude, *longitude};
}

void UserSession::setLocation(const std::optional<platform::Position>& location) {
    const auto defaults = platform::UserDefaults::standard();
    if (!location) {
        defaults->removeObject(latitudeKey);
        defaults->removeObject(longitudeKey);
        return;
    }
    defaults->set(platform::DefaultsValue(location->latitude), latitudeKey);
    defaults->set(platform::DefaultsValue(location->longitude), longitudeKey);
}

// ---------------------------------------------------------------- sign-in

void UserSession::login(const std::string& username, const std::string& password, LoginCompletion completion) {
    // This is the one guard of the sign-in chain: a session that has an API must have the auth
    // data provider, database helper and keychain too, because the later steps use them unchecked.
    if (!api_) return completion(ResponseError(Case::unexpected, 0));
    std::weak_ptr<UserSession> weak = weak_from_this();
    api_->request<UserAuthData>(
        std::make_shared<CreateTokenRequest>(username, password), nullptr,
        [weak, completion = std::move(completion)](APIResult<UserAuthData> result) {
            if (!result.isSuccess()) {
                const auto& error = result.error();
                // Both refusals mean wrong credentials to the caller and keep their response code:
                // a bad request with code 400 becomes unauthorized with code 400. Other failures
                // are reduced to unexpected with code 0.
                if (error.errorCase() == Case::unauthorized || error.errorCase() == Case::badRequest) {
                    return completion(ResponseError(Case::unauthorized, error.responseCode()));
                }
                return completion(ResponseError(Case::unexpected, 0));
            }
            auto self = weak.lock();
            if (!self) return;
            // Stored before the user is fetched, so the tokens are in place when the follow-up
            // requests are made. A failure later in the chain leaves them there; `removeUser`
            // clears them.
            self->userAuthDataProvider_->setUserAuthData(result.value());
            self->requestAndCacheUser([completion](bool stored) {
                if (stored) return completion(true);
                completion(ResponseError(Case::unexpected, 0));
            });
        });
}

void UserSession::handleUserLogin(const UserAuthData& userAuthData, UserCompletion completion) {
    if (!api_) return completion(ResponseError(Case::unexpected, 0));
    // An empty token is logged but does not stop the sign-in; the pair is stored as given and the
    // requests that follow decide the outcome.
    if (userAuthData.token.empty()) databaseDefaultLogger()->error("handleUserLogin token is empty");
    if (userAuthData.renewToken.empty()) databaseDefaultLogger()->error("handleUserLogin renewToken is empty");
    userAuthDataProvider_->setUserAuthData(userAuthData);
    fetchUser(std::move(completion));
}

// Reduces the result to whether a user was fetched and stored; the user itself can then be read
// through `user()`.
void UserSession::requestAndCacheUser(std::function<void(bool)> completion) {
    if (!api_) return completion(false);
    fetchUser([completion = std::move(completion)](APIResult<ZelkUser> result) { completion(result.isSuccess()); });
}

// Sends three requests one after the other, each from the handler of the one before: user details,
// services, credentials. They fill one shared user object, and nothing is written to keychain or
// database until the last has succeeded, so an earlier failure leaves the stored user as it was.
void UserSession::fetchUser(UserCompletion completion) {
    std::weak_ptr<UserSession> weak = weak_from_this();
    api_->request<CurrentUser>(
        std::make_shared<UserDetailsRequest>(), nullptr,
        [weak, completion = std::move(completion)](APIResult<CurrentUser> current) {
            if (!current.isSuccess()) return completion(current.error());
            auto session = weak.lock();
            if (!session) return completion(ResponseError(Case::unexpected, 0));
            // `createUser` wants credentials that are not known yet. The username and password of
            // the result are set further down, once the service has sent them.
            ServiceCredentials placeholder;
            placeholder.createdAt = placeholder.updatedAt = std::chrono::system_clock::now();
            auto user = std::make_shared<ZelkUser>(session->dbHelper_->createUser(current.value(), placeholder));
            session->api_->request<std::vector<UserService>>(
                std::make_shared<UserServicesRequest>(), nullptr,
                [weak, user, completion](APIResult<std::vector<UserService>> services) {
                    auto self = weak.lock();
                    if (!self) return;
                    if (!services.isSuccess()) return completion(services.error());
                    user->services = services.value();
                    // The last handler holds `self` strongly, so from here on the session lives
                    // until the credentials have been stored and reported.
                    self->api_->request<ServiceCredentials>(
                        std::make_shared<ServiceCredentialsRequest>(), nullptr,
                        [self, user, completion](APIResult<ServiceCredentials> credentials) {
                            if (!credentials.isSuccess()) return completion(credentials.error());
                            const auto& value = credentials.value();
                            // Must be set before `dbObject()` below, so that the record carries
                            // them. `removeUser` later takes the keychain account name from that
                            // record.
                            user->usernameHash = value.username;
                            user->passwordHash = value.password;
                            // The result is not used: a private key that cannot be saved is logged
                            // and the sign-in goes on, whereas a password that cannot be saved
                            // ends it.
                            self->savePrivateKeyToKeychain(value.username, value.privateKey);
                            // The keychain comes before the database, so a failed password write
                            // returns without replacing the stored user.
                            if (!self->saveCredentialsToKeychain(value.username, value.password)) {
                                return completion(ResponseError(Case::unexpected, 0));
                            }
                            const User record = user->dbObject();
                            const auto& realmHelper = self->dbHelper_->realmHelper();
                            // `replaceUser` runs inside `writeIn`, which hands back an error text
                            // on failure and none on success.
                            if (auto error = writeIn(realmHelper->realm(), [&] { realmHelper->replaceUser(record); })) {
                                // Without a stored user nobody is signed in: say so.
                                databaseDefaultLogger()->error("Save user error: " + *error);
                                return completion(ResponseError(Case::unexpected, 0));
                            }
                            // By now the user is stored, so both the caller and the observers, who
                            // are told afterwards, find the new one through `user()`.
                            completion(*user);
                            self->notifyUserObservers();
                        });
                });
        });
}

// Turns a keychain exception into false, so that it does not escape into the API's answer handling
// and the caller can report an error instead.
bool UserSession::saveCredentialsToKeychain(const std::string& usernameHash, const std::string& passwordHash) {
    try {
        keychain_->setPassword(passwordHash, keychain::KeychainType::password, usernameHash,
                               KeychainServiceName::appLogin);
        return true;
    } catch (const std::exception& error) {
        databaseDefaultLogger()->error(std::string("Failed to save credentials: ") + error.what());
        return false;
    }
}

bool UserSession::savePrivateKeyToKeychain(const std::string& usernameHash, const std::string& privateKey) {
    try {
        // Uses the same account name and type as the password; the service name alone tells the
        // two items apart.
        keychain_->setPassword(privateKey, keychain::KeychainType::password, usernameHash,
                               KeychainServiceName::tesselLogin);
        return true;
    } catch (const std::exception& error) {
        databaseDefaultLogger()->error(std::string("Failed to save private key:  ") + error.what());
        return false;
    }
}

// ---------------------------------------------------------------- sign-out

void UserSession::removeUser() {
    if (!dbHelper_) return;
    // Read before anything is deleted: the keychain items are found by the name in the stored
    // record, which is no longer available once the database has removed the user.
    const auto stored = user();
    if (stored && stored->usernameHash && keychain_) {
        const std::string& name = *stored->usernameHash;
        // Every deletion is tried: one missing or stuck item must not leave the others behind.
        const std::function<void()> deletions[] = {
            [&] { keychain_->deletePassword(keychain::KeychainType::password, name, KeychainServiceName::appLogin); },
            [&] {
                keychain_->deletePassword(keychain::KeychainType::password, name, KeychainServiceName::tesselLogin);
            },
            [&] { keychain_->deleteConfigData(name); },
        };
        for (const auto& deletion : deletions) {
            try {
                deletion();
            } catch (const std::exception& error) {
                // An item that was not there is a normal outcome, for instance when no
                // configuration was saved, so it is not logged as an error.
                if (!isMissingItem(error)) databaseDefaultLogger()->error(std::string("clearPassword ") + error.what());
            }
        }
    }
    // Record and tokens go before the observers are told, so an observer that reads the session
    // already sees it signed out. This sends nothing to the service; ending tokens there is the
    // work of `deleteToken` and `deleteZelkAuthToken`.
    dbHelper_->removeUser();
    userAuthDataProvider_->clearAuthData();
    notifyUserObservers();
}

void UserSession::deleteToken(API::DataCompletion completion) {
    // Without an executor nothing is sent; a caller that waits still hears of it.
    if (!api_) {
        if (completion) completion(ResponseError(Case::unexpected, 0));
        return;
    }
    // An empty completion is replaced by one that does nothing, because calling an empty
    // `std::function` throws.
    api_->requestData(
        std::make_shared<DeleteTokenRequest>(), nullptr,
        completion ? std::move(completion) : [](APIResult<std::optional<platform::Bytes>>) {});
}

void UserSession::deleteZelkAuthToken(API::DataCompletion completion) {
    // Without an executor nothing is sent; a caller that waits still hears of it.
    if (!api_) {
        if (completion) completion(ResponseError(Case::unexpected, 0));
        return;
    }
    api_->requestData(
        std::make_shared<ZelkAuthLogoutRequest>(), nullptr,
        completion ? std::move(completion) : [](APIResult<std::optional<platform::Bytes>>) {});
}

void UserSession::notifyUserObservers() {
    // The user is read anew for each observer, so one that changes the stored user affects what
    // the next is given.
    userObserver_.notify([this](UserObserverDelegate& observer) { observer.userDidChange(user()); });
}

// ---------------------------------------------------------------- requests for the user

void UserSession::requestPasswordChange(API::DataCompletion completion) {
    // Unlike the two token deletions, the completion must not be empty here: without an API it is
    // called unchecked.
    if (!api_) return completion(ResponseError(Case::unexpected, 0));
    api_->requestData(std::make_shared<PasswordChangeRequest>(), nullptr, std::move(completion));
}

void UserSession::updateUserLocation() {
    if (!api_) return;
    std::weak_ptr<UserSession> weak = weak_from_this();
    api_->request<std::optional<ISPDetails>>(std::make_shared<ISPDetailsRequest>(), nullptr,
                                             [weak](APIResult<std::optional<ISPDetails>> result) {
                                                 auto self = weak.lock();
                                                 // A failed lookup is dropped silently and leaves the
                                                 // position and country code from the last successful
                                                 // one in place.
                                                 if (!self || !result.isSuccess()) return;
                                                 self->updateUserData(result.value());
                                             });
}

// A failed request and an answer without details both arrive as none. The handler does not capture
// the session, so the caller is answered even if the session has gone by then.
void UserSession::requestISPDetails(std::function<void(std::optional<ISPDetails>)> completion) {
    if (!api_) return completion(std::nullopt);
    api_->request<std::optional<ISPDetails>>(
        std::make_shared<ISPDetailsRequest>(), nullptr,
        [completion = std::move(completion)](APIResult<std::optional<ISPDetails>> result) {
            completion(result.isSuccess() ? result.value() : std::nullopt);
        });
}

void UserSession::updateUserData(const std::optional<ISPDetails>& ispDetails) {
    // No details means nothing new is known, so the stored values are kept rather than erased.
    if (!ispDetails) return;
    setLocation(platform::Position{ispDetails->location.lat, ispDetails->location.lng});
    if (dbHelper_) dbHelper_->realmHelper()->updateUserCountryCode(ispDetails->countryCode);
}

void UserSession::requestAccountAlerts(std::function<void(APIResult<AccountAlerts>)> completion) {
    if (!api_) return completion(ResponseError(Case::unexpected, 0));
    api_->request<AccountAlerts>(std::make_shared<AccountAlertsRequest>(), nullptr, std::move(completion));
}

bool UserSession::acceptsTrustedPass(const platform::URL& url) {
    const auto host = serviceSetting(accountWebsiteHostSetting);
    // Without a configured host no URL is accepted.
    if (!host) return false;
    auto lower = [](std::string text) {
        // The cast to unsigned char is needed because `tolower` is undefined for negative values,
        // which a plain char can hold.
        for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Lowercasing both sides makes scheme and host comparisons ignore case, but the whole host
        // must match: a subdomain of the configured one is refused.
        return text;
    };
    // No user information: "https://site@elsewhere" must not pass for the site.
    return lower(url.scheme()) == "https" && !url.components().userInfo && lower(url.host()) == lower(*host);
}

void UserSession::requestTrustedPassURL(const std::string& url,
                                        std::function<void(std::optional<platform::URL>)> completion) {
    auto target = platform::URL::make(url);
    // The URL is checked before the request is sent, so no pass is even created for a target that
    // may not receive it. The test of `target` must precede its dereference.
    if (!api_ || !target || !acceptsTrustedPass(*target)) return completion(std::nullopt);
    // The handler owns a copy of the URL's components and edits it, hence `mutable`; the caller's
    // string is not needed after this call returns.
    api_->request<std::optional<TrustedPass>>(std::make_shared<TrustedPassTokenRequest>(), nullptr,
                                              [components = target->components(), completion = std::move(completion)](
                                                  APIResult<std::optional<TrustedPass>> result) mutable {
                                                  if (!result.isSuccess() || !result.value())
                                                      return completion(std::nullopt);
                                                  const auto& pass = *result.value();
                                                  std::string query = components.percentEncodedQuery.value_or("");
                                                  // An existing query is kept and extended: "a=1"
                                                  // becomes "a=1&trusted_pass_token=T&owner_id=7",
                                                  // while an empty one gets no leading "&".
                                                  if (!query.empty()) query += "&";
                                                  // Token and id are encoded one by one, so an "&" or
                                                  // "=" inside them cannot split the query. The result
                                                  // goes into the already encoded query field, which
                                                  // leaves the existing part in its encoded form.
                                                  query += "trusted_pass_token=" + platform::percentEncode(pass.token) +
                                                           "&owner_id=" + platform::percentEncode(pass.id);
                                                  components.percentEncodedQuery = std::move(query);
                                                  // The finished URL is parsed again, so the caller
                                                  // can still receive none if the parts do not form a
                                                  // valid one.
                                                  completion(platform::URL::make(components.string()));
                                              });
}

void UserSession::requestMFAStatus(std::function<void(std::optional<MFAStatus::StatusType>)> completion) {
    if (!api_) return completion(std::nullopt);
    api_->request<std::optional<MFAStatus>>(
        std::make_shared<MFAStatusRequest>(), nullptr,
        [completion = std::move(completion)](APIResult<std::optional<MFAStatus>> result) {
            // None means that no status could be learned, which is different from `unavailable`, a
            // status the service itself reports.
            if (!result.isSuccess() || !result.value()) return completion(std::nullopt);
            completion(result.value()->status);
        });
}

}  // namespace zelk::core
