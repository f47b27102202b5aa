/*
 * Test double for the API layer: requestData, download and requestDecodable all funnel into one
 * private recorder, which appends the request's path to a list and then calls an optional hook.
 * Completions are dropped uncalled, so code waiting on a reply stays pending. A test can read the
 * list afterwards or act from the hook while the request is being made.
 */
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ZelkAppCore/api/APIRequestConvertible.h"
#include "ZelkAppCore/api/ZelkAPI.h"

namespace zelk::app::testing {

/// An executor that records the path of every request and answers none: a browser
/// sign-in started over it stays in "getting the page address".
class HeldAPI final : public core::API {
public:
    explicit HeldAPI(std::function<void(const std::string& path)> onRequest_ = {}) : onRequest(std::move(onRequest_)) {}

    platform::DataRequest::Ptr requestData(platform::URLRequestConvertible::Ptr request, platform::DispatchQueue::Ptr,
                                           DataCompletion) override {
        record(request);
        return nullptr;
    }
    void download(platform::URLRequestConvertible::Ptr request, const std::filesystem::path&,
                  std::function<void(bool)>) override {
        record(request);
    }

    std::function<void(const std::string& path)> onRequest;
    std::vector<std::string> paths;

protected:
    platform::DataRequest::Ptr requestDecodable(platform::URLRequestConvertible::Ptr request,
                                                platform::DispatchQueue::Ptr, Decode, DecodableCompletion) override {
        record(request);
        return nullptr;
    }

private:
    void record(const platform::URLRequestConvertible::Ptr& request) {
        const auto* apiRequest = dynamic_cast<const core::APIRequestConvertible*>(request.get());
        // A null request, or one of another type, makes the cast yield null and is recorded as an
        // empty path, so it still adds an entry.
        const std::string path = apiRequest ? apiRequest->path() : std::string();
        // Stored before the hook runs, so inside the hook paths.back() is the current request.
        paths.push_back(path);
        if (onRequest) onRequest(path);
    }
};

}  // namespace zelk::app::testing
