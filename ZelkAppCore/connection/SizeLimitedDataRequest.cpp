/*
 * Collects a streamed response body up to a limit and turns the end of the transfer into one
 * callback. `make` attaches both handlers; `didReceive` fills the buffer and cancels at the limit,
 * and `didCompleteResponse` decides what is reported. The buffer and the limit flag need no lock
 * because both handlers run on the serial queue, while `request_` has a mutex since other threads
 * may ask for it.
 */
#include "ZelkAppCore/connection/SizeLimitedDataRequest.h"

#include <string>
#include <utility>

#include "ZelkAppCore/api/CoreLogger.h"

namespace zelk::core {

using platform::HTTPError;
using platform::Result;
using platform::URLErrorCode;

SizeLimitedDataRequest::SizeLimitedDataRequest(platform::DispatchQueue::Ptr processingQueue, std::size_t responseLimit,
                                               LimitPolicy limitPolicy, Callback callback)
    : callback_(std::move(callback)),
      processingQueue_(std::move(processingQueue)),
      responseLimit_(responseLimit),
      limitPolicy_(limitPolicy) {}

SizeLimitedDataRequest::Ptr SizeLimitedDataRequest::make(platform::DispatchQueue::Ptr processingQueue,
                                                         const platform::Session::Ptr& session,
                                                         const platform::URL& url, std::size_t responseLimit,
                                                         LimitPolicy limitPolicy, Callback callback) {
    Ptr self(new SizeLimitedDataRequest(processingQueue, responseLimit, limitPolicy, std::move(callback)));
    auto request = session->request(url.absoluteString(), platform::HTTPMethod::get, std::nullopt, nullptr);
    {
        // The request is stored before the handlers are attached, so the first chunk already finds
        // it if it has to cancel.
        std::lock_guard lock(self->requestMutex_);
        self->request_ = request;
    }
    // The handlers hold the object weakly: a strong reference would keep it alive through its own
    // request, and dropping it would no longer cancel the transfer.
    std::weak_ptr<SizeLimitedDataRequest> weak = self;
    request
        ->stream(processingQueue,
                 [weak](const platform::Bytes& chunk) {
                     if (auto strong = weak.lock()) strong->didReceive(chunk);
                 })
        .responseData(processingQueue, [weak](const platform::DataResponse<platform::Bytes>& response) {
            if (auto strong = weak.lock()) strong->didCompleteResponse(response);
        });
    return self;
}

SizeLimitedDataRequest::~SizeLimitedDataRequest() {
    if (auto request = this->request()) request->cancel();
}

platform::DataRequest::Ptr SizeLimitedDataRequest::request() const {
    std::lock_guard lock(requestMutex_);
    return request_;
}

void SizeLimitedDataRequest::didReceive(const Data& data) {
    // This cannot wrap, as the buffer stays within the limit. With a limit of 10 and 8 bytes held,
    // a chunk of 5 has its first 2 bytes kept and sets the flag; a chunk of 2 just fits and does
    // not.
    const std::size_t remaining = responseLimit_ - cumulativeData_.size();
    if (data.size() <= remaining) {
        cumulativeData_.insert(cumulativeData_.end(), data.begin(), data.end());
        return;
    }
    limitExceeded_ = true;
    if (remaining > 0 && !data.empty()) {
        cumulativeData_.insert(cumulativeData_.end(), data.begin(),
                               data.begin() + static_cast<std::ptrdiff_t>(remaining));
    }
    if (auto request = this->request()) request->cancel();
}

void SizeLimitedDataRequest::didCompleteResponse(const platform::DataResponse<platform::Bytes>& response) {
    std::optional<platform::URL> responseURL;
    if (response.response) responseURL = platform::URL::makeAbsolute(response.response->url);
    {
        // Clearing the request makes `request()` return none from here on and leaves the
        // destructor nothing to cancel.
        std::lock_guard lock(requestMutex_);
        request_.reset();
    }
    // The owner may drop this object from inside the callback: nothing of it is used after.
    const auto callback = std::move(callback_);
    const HTTPError* error = response.result.errorPointer();
    // The whole body may arrive before the cancellation at the limit does: it was too long all the same.
    if (limitExceeded_ || (error && cumulativeData_.size() == responseLimit_)) {
        coreLogger()->info("Web icon loading exceeded size limit.");
        if (limitPolicy_ == LimitPolicy::cancel) {
            callback(HTTPError::urlError(URLErrorCode::dataLengthExceedsMaximum));
        } else {
            callback(DataWithURL{cumulativeData_, responseURL});
        }
    } else if (error) {
        coreLogger()->info(std::string("Web icon loading failed: ") + error->what());
        callback(*error);
    } else {
        callback(DataWithURL{cumulativeData_, responseURL});
    }
}

}  // namespace zelk::core
