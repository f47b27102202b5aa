/*
 * Asks the service for broker access and reports the outcome through one completion.
 * callOptInRequest builds the form from the application hash and platform details; a successful
 * answer goes through handleOptInResponse, which splits the endpoint into host and port. A failed
 * request or an unusable endpoint gives the completion an empty value, so the receiver sees no
 * reason, only the absence of credentials. The completion should be set before the request is
 * sent.
 */
#include "ZelkAppCore/notifications/MQTTFlow.h"

#include "ZelkAppCore/api/CoreLogger.h"
#include "platform/dispatch/Clock.h"
#include "platform/http/URL.h"

namespace zelk::core {

MQTTOptInApiRequest::MQTTOptInApiRequest(const std::string& appHash, const MQTTPlatformDetails& platformDetails)
    : params_{{"app_user_uid", appHash}, {"platform_id", platformDetails.platformId}} {
    // Both push keys are sent together or not at all.
    if (platformDetails.pushDetails) {
        params_["pns_id"] = platformDetails.pushDetails->pushPlatformId;
        params_["pns_token"] = platformDetails.pushDetails->pushDeviceToken;
    }
}

MQTTOptInResponse MQTTOptInResponse::decode(const Decoder& decoder) {
    return MQTTOptInResponse{.endpoint = decoder.decode<std::string>("endpoint"),
                             .username = decoder.decode<std::string>("username"),
                             .password = decoder.decode<std::string>("password")};
}

void MQTTFlow::callOptInRequest(const MQTTPlatformDetails& platformDetails) {
    auto request = std::make_shared<MQTTOptInApiRequest>(appHashClosure_ ? appHashClosure_() : "", platformDetails);
    // A pending request does not keep the flow alive. If the flow is gone when the answer arrives,
    // the completion is not called.
    std::weak_ptr<MQTTFlow> weak = weak_from_this();
    api_->request<MQTTOptInResponse>(request, nullptr, [weak](APIResult<MQTTOptInResponse> result) {
        auto flow = weak.lock();
        if (!flow) return;
        if (!result.isSuccess()) {
            // The error text ends in the log, since the completion can carry only credentials or
            // nothing.
            coreLogger()->log(platform::LogFlag::info,
                              std::string("[MQTT] Retrieved an error while opting in: ") + result.error().what(),
                              "callOptInRequest(platformDetails:)", __LINE__);
            if (flow->optInCompletion_) flow->optInCompletion_(std::nullopt);
            return;
        }
        flow->handleOptInResponse(result.value());
    });
}

void MQTTFlow::handleOptInResponse(const std::optional<MQTTOptInResponse>& response) {
    std::optional<MQTTCredentials> credentials;
    if (response) {
        const auto url = platform::URL::make(response->endpoint);
        // Host and port must both be present: host "broker" with port 8883 passes, host "broker"
        // without a port leaves the credentials empty.
        if (url && !url->host().empty() && url->port()) {
            // The age of the credentials counts from the arrival of the answer, not from the
            // sending of the request.
            credentials = MQTTCredentials{.clientId = appHashClosure_ ? appHashClosure_() : "",
                                          .host = url->host(),
                                          .port = *url->port(),
                                          .username = response->username,
                                          .password = response->password,
                                          .receivedOn = platform::DispatchClock::current()->date()};
        }
    }
    if (optInCompletion_) optInCompletion_(credentials);
}

}  // namespace zelk::core
