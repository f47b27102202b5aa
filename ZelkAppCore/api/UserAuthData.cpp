/*
 * Reads snake_case keys such as `renew_token`, whereas `TokenRenewRequest` sends that same token
 * as `renewToken`.
 */
#include "ZelkAppCore/api/UserAuthData.h"

namespace zelk::core {

UserAuthData UserAuthData::decode(const Decoder& decoder) {
    return UserAuthData{decoder.decode<std::string>("token"), decoder.decode<std::string>("renew_token"),
                        decoder.decodeIfPresent<Date>("expires_at")};
}

}  // namespace zelk::core
