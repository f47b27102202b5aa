/*
 * Downloads a body through a session configured like the default one except for its cache policy,
 * and reports a failed transfer as an empty optional.
 */
#include "ZelkAppCore/api/ResourceDownloader.h"

namespace zelk::core {

ResourceDownloader::ResourceDownloader(platform::CachePolicy cachePolicy) {
    // This is a copy, so the default session's own cache policy stays unchanged.
    auto configuration = platform::Session::default_()->configuration();
    configuration.requestCachePolicy = cachePolicy;
    sessionManager_ = platform::Session::make(configuration);
}

void ResourceDownloader::downloadResource(const platform::URL& url,
                                          std::function<void(std::optional<Data>)> completion) {
    sessionManager_->request(url.absoluteString())
        ->responseData([completion = std::move(completion)](const platform::DataResponse<platform::Bytes>& response) {
            if (response.result.isSuccess()) {
                completion(response.result.value());
            } else {
                completion(std::nullopt);
            }
        });
}

}  // namespace zelk::core
