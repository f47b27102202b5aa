#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "ZelkAppCore/api/JSONCodable.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/http/Session.h"
#include "platform/http/URL.h"

namespace zelk::core {

/// Downloads the body of one URL with a GET and never keeps more than
/// `responseLimit` bytes: a longer body is cut off there, its transfer
/// cancelled, and reported as the first bytes (`truncate`) or as the URL error
/// `dataLengthExceedsMaximum` (`cancel`), also when the rest of the body had
/// already arrived. A body longer than the request's own bound (the HTTP
/// layer's default, far above any icon or page read here) fails with that error
/// under either policy. The HTTP status is not examined.
///
/// The owner keeps the object alive for the whole download; once it is
/// dropped, its transfer is cancelled and the callback never runs. Chunks and
/// the completion are handled on `processingQueue`, which must be serial.
class SizeLimitedDataRequest final : public std::enable_shared_from_this<SizeLimitedDataRequest> {
public:
    using Ptr = std::shared_ptr<SizeLimitedDataRequest>;

    enum class LimitPolicy { truncate, cancel };

    struct DataWithURL {
        Data data;
        /// The response's URL (after redirects); none when no response arrived.
        std::optional<platform::URL> url;
    };

    using Callback = std::function<void(const platform::Result<DataWithURL>&)>;

    /// Starts the download at once. `callback` runs exactly once, on `processingQueue`.
    static Ptr make(platform::DispatchQueue::Ptr processingQueue, const platform::Session::Ptr& session,
                    const platform::URL& url, std::size_t responseLimit, LimitPolicy limitPolicy, Callback callback);
    ~SizeLimitedDataRequest();
    SizeLimitedDataRequest(const SizeLimitedDataRequest&) = delete;
    SizeLimitedDataRequest& operator=(const SizeLimitedDataRequest&) = delete;

    /// The transfer in flight, none once it has completed. Any thread may cancel
    /// it; the download then fails with its `cancelled` error.
    platform::DataRequest::Ptr request() const;

    /// One received chunk (on `processingQueue`).
    void didReceive(const Data& data);
    /// The end of the transfer (on `processingQueue`); the body came through `didReceive`.
    void didCompleteResponse(const platform::DataResponse<platform::Bytes>& response);

    const Data& cumulativeData() const { return cumulativeData_; }
    std::size_t responseLimit() const { return responseLimit_; }
    LimitPolicy limitPolicy() const { return limitPolicy_; }

private:
    SizeLimitedDataRequest(platform::DispatchQueue::Ptr processingQueue, std::size_t responseLimit,
                           LimitPolicy limitPolicy, Callback callback);

    Data cumulativeData_;
    /// A chunk went past the limit (the transfer may still end without an error).
    bool limitExceeded_ = false;
    mutable std::mutex requestMutex_;
    platform::DataRequest::Ptr request_;
    Callback callback_;
    platform::DispatchQueue::Ptr processingQueue_;
    std::size_t responseLimit_;
    LimitPolicy limitPolicy_;
};

}  // namespace zelk::core
