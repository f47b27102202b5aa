#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ZelkAppCore/account/AccountRequests.h"
#include "ZelkAppCore/account/ZelkUser.h"
#include "ZelkAppCore/api/ISPDetails.h"
#include "ZelkAppCore/api/UserAuthDataProvider.h"
#include "ZelkAppCore/api/WeakDelegatesContainer.h"
#include "ZelkAppCore/api/ZelkAPI.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkKeychain/ZelkKeychain.h"
#include "platform/http/URL.h"
#include "platform/position/Position.h"

namespace zelk::core {

/// Told whenever the stored user changes; gets the user as stored (none after a sign-out).
class UserObserverDelegate {
public:
    virtual ~UserObserverDelegate() noexcept = default;
    virtual void userDidChange(const std::optional<ZelkUser>& user) = 0;
};

/// The service names of the signed-in user's keychain items.
struct KeychainServiceName {
    static constexpr const char* appLogin = "appLogin";        ///< the VPN service password
    static constexpr const char* tesselLogin = "tesselLogin";  ///< the Tessel private key
};

/// The signed-in user: turns tokens into a stored user with its keychain items,
/// signs out locally, and carries the account requests made for the user.
/// Use from the main thread; completions arrive on the main queue.
class UserSession : public std::enable_shared_from_this<UserSession> {
public:
    using Ptr = std::shared_ptr<UserSession>;

    enum class LogoutReason {
        failedToParseLocalAuthData,
        failedToRenewTokenInAPI,
        failedVPNCredentialParsing,
        failedToOpenDatabase,
        manual,
    };

    using UserObservers = WeakDelegatesContainer<UserObserverDelegate>;
    using LoginCompletion = std::function<void(APIResult<bool>)>;
    using UserCompletion = std::function<void(APIResult<ZelkUser>)>;

    /// User-defaults keys of the stored position.
    static constexpr const char* latitudeKey = "AppCore.UserSession.latitude";
    static constexpr const char* longitudeKey = "AppCore.UserSession.longitude";

    /// Makes the session and makes it the current one.
    static Ptr make(API::Ptr api, keychain::KeychainPasswordManaging::Ptr keychain, DBHelper::Ptr dbHelper,
                    UserAuthDataProvider::Ptr userAuthDataProvider);
    /// The most recently made session; before the first, one without collaborators
    /// whose only use is `location()` (its other operations fail or do nothing).
    static Ptr current();

    virtual ~UserSession() noexcept = default;

    /// The stored user, read afresh; none when none is stored.
    virtual std::optional<ZelkUser> user() const;
    bool isUserLoggedIn() const { return user().has_value(); }

    /// The user's stored position: present only when both keys hold numbers.
    std::optional<platform::Position> location() const;
    /// Writes both keys, or removes both for none.
    void setLocation(const std::optional<platform::Position>& location);

    std::function<void(LogoutReason)> logoutHandler;
    UserObservers& userObserver() { return userObserver_; }

    /// Signs in with a user name and password (a token request, then the user).
    virtual void login(const std::string& username, const std::string& password, LoginCompletion completion);
    /// Stores the tokens, then fetches and stores the user with its keychain items.
    virtual void handleUserLogin(const UserAuthData& userAuthData, UserCompletion completion);
    /// Drops the tokens at the service. Changes nothing stored.
    virtual void deleteToken(API::DataCompletion completion = {});
    /// Ends the browser sign-in at the service. Changes nothing stored.
    virtual void deleteZelkAuthToken(API::DataCompletion completion = {});
    /// Fetches the user with the stored tokens and stores it; true when it was stored.
    virtual void requestAndCacheUser(std::function<void(bool)> completion);

    // Requests made for the signed-in user.
    virtual void requestPasswordChange(API::DataCompletion completion);
    /// Stores the position and country code of the service's view of this connection.
    virtual void updateUserLocation();
    virtual void requestISPDetails(std::function<void(std::optional<ISPDetails>)> completion);
    virtual void updateUserData(const std::optional<ISPDetails>& ispDetails);
    virtual void requestAccountAlerts(std::function<void(APIResult<AccountAlerts>)> completion);
    /// `url` with a trusted pass ("trusted_pass_token", "owner_id") appended to its query.
    /// Only an https address on the account web site's host (the service setting
    /// `accountWebsiteHostSetting`) gets a pass; for any other address, and when the
    /// installation has no such setting, no pass is requested and the completion gets none.
    virtual void requestTrustedPassURL(const std::string& url,
                                       std::function<void(std::optional<platform::URL>)> completion);
    virtual void requestMFAStatus(std::function<void(std::optional<MFAStatus::StatusType>)> completion);

    /// Signs out locally: the keychain items, the user record, the tokens; observers are told.
    void removeUser();

    /// Service setting (the core's resource "accountWebsiteHost.txt"): the host of the account web site.
    static constexpr const char* accountWebsiteHostSetting = "accountWebsiteHost";
    /// Whether a trusted pass may be added to `url`.
    static bool acceptsTrustedPass(const platform::URL& url);

protected:
    UserSession(API::Ptr api, keychain::KeychainPasswordManaging::Ptr keychain, DBHelper::Ptr dbHelper,
                UserAuthDataProvider::Ptr userAuthDataProvider);

private:
    void fetchUser(UserCompletion completion);
    bool saveCredentialsToKeychain(const std::string& usernameHash, const std::string& passwordHash);
    bool savePrivateKeyToKeychain(const std::string& usernameHash, const std::string& privateKey);
    void notifyUserObservers();

    API::Ptr api_;
    keychain::KeychainPasswordManaging::Ptr keychain_;
    DBHelper::Ptr dbHelper_;
    UserAuthDataProvider::Ptr userAuthDataProvider_;
    UserObservers userObserver_;
};

}  // namespace zelk::core
