/*
 * Turns a support message into a JSON request and posts it to the configured host over HTTPS.
 * sendRequest() joins the address, the body and the system report, and both of its paths deliver
 * the outcome through the main queue.
 */
#include "ZelkVPN/support/ZendeskService.h"

#include "ZelkAppCore/api/CoreBundle.h"
#include "ZelkVPN/base/SystemInformation.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/http/Session.h"

namespace zelk::app {

std::optional<std::string> ZendeskService::requestsURL() {
    const auto host = core::serviceSetting(helpDeskHostSetting);
    if (!host) return std::nullopt;
    return "https://" + *host + requestsPath;
}

nlohmann::json ZendeskService::requestBody(const std::string& email, const std::string& message,
                                           const std::string& report) {
    // The form has no name field to draw on, so the email serves as the name too. Message and
    // report are joined with nothing between them: any gap has to be part of the report.
    return {{"request",
             {{"requester", {{"email", email}, {"name", email}}},
              {"subject", subject},
              {"comment", {{"body", message + report}}},
              {"tags", nlohmann::json::array({tag})}}}};
}

void ZendeskService::sendRequest(const std::string& email, const std::string& message,
                                 std::function<void(bool)> completion) {
    const auto main = platform::DispatchQueue::main();
    const auto url = requestsURL();
    if (!url) {
        // Queued rather than called directly, so the completion runs asynchronously here too, as
        // it does after a real request.
        main->async([completion = std::move(completion)] { completion(false); });
        return;
    }
    platform::URLRequest request(*url, platform::CachePolicy::reloadIgnoringLocalCacheData, timeoutInterval);
    request.httpMethod = "POST";
    request.headers.set("Content-Type", "application/json");
    // Text that is not UTF-8 is replaced rather than refused: the message goes out whole.
    const std::string body =
        requestBody(email, message, systemReport()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    request.httpBody = platform::Bytes(body.begin(), body.end());
    // The process's general session: no token, no pinning, no retrier.
    platform::Session::default_()
        ->request(platform::URLRequestConvertible::make(std::move(request)))
        ->validate()
        .responseData(main,
                      [completion = std::move(completion)](const platform::DataResponse<platform::Bytes>& response) {
                          // validate() has already turned an unaccepted status into a failure, so
                          // this one test covers refusals as well as transport errors.
                          completion(!response.result.isFailure());
                      });
}

}  // namespace zelk::app
