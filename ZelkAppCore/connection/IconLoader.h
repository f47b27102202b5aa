#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "ZelkAppCore/api/JSONCodable.h"
#include "ZelkAppCore/connection/RequestValidating.h"
#include "ZelkAppCore/connection/SizeLimitedDataRequest.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/http/Session.h"
#include "platform/http/URL.h"

namespace zelk::core {

/// Plain byte searches over a page, without decoding it as text.
namespace bytes {

/// A half-open range of byte offsets.
struct ByteRange {
    std::size_t lowerBound = 0;
    std::size_t upperBound = 0;
    bool operator==(const ByteRange&) const = default;
};

/// The first occurrence of `text` inside `in`; none when absent or when `in` lies outside `data`.
std::optional<ByteRange> range(const Data& data, std::string_view text, ByteRange in);
/// The bytes between the first `start` inside `in` (all of `data` when none) and
/// the first `end` after it; none when either is missing.
std::optional<Data> slice(const Data& data, std::string_view start, std::string_view end,
                          std::optional<ByteRange> in = std::nullopt);

}  // namespace bytes

/// Finds and downloads the icon of the website behind a web shortcut: loads
/// the site's root page, picks an icon link of the page's head by its declared
/// size (else "/favicon.ico") and downloads that image, each download capped.
/// Only http and https URLs are ever requested. Serves one icon; runs on
/// `processingQueue`, a serial queue.
class IconLoader final : public std::enable_shared_from_this<IconLoader> {
public:
    using Ptr = std::shared_ptr<IconLoader>;
    using Completion = std::function<void(const platform::Result<Data>&)>;

    struct IconLinks {
        std::optional<platform::URL> iconWithDeclaredGoodSize;
        std::optional<platform::URL> iconWithoutDeclaredSize;
    };

    static Ptr make(std::size_t htmlSizeLimit, std::size_t imageSizeLimit, std::int64_t bestIconSize,
                    platform::DispatchQueue::Ptr processingQueue, platform::Session::Ptr networkSession,
                    std::weak_ptr<RequestValidating> requestValidator);

    /// Loads the icon of the site of `pageURL`; call on `processingQueue`.
    /// `completion` runs once, on `processingQueue`, with the icon's bytes or
    /// the URL error that ended the load (`badURL`, `cancelled` when the
    /// validator is gone or refuses, `cannotParseResponse`, `unsupportedURL`
    /// for an icon link of another scheme, `dataLengthExceedsMaximum`, or the
    /// download's), unless the loader is released first (then never).
    void loadIcon(const platform::URL& pageURL, Completion completion);

    /// The download in flight, if any; any thread may cancel its request.
    SizeLimitedDataRequest::Ptr currentRequest() const;

    /// The site's root page: same scheme (http or https only), host and port, path "/".
    static std::optional<platform::URL> rootURL(const platform::URL& url);
    /// The chosen icon of a page: by declared size, else the unsized link, else "/favicon.ico".
    std::optional<platform::URL> iconURL(const Data& page, const platform::URL& baseURL) const;
    IconLinks iconLinks(const Data& region, const platform::URL& baseURL) const;
    /// The href of one `link` tag's attribute bytes when the tag is an icon link.
    static std::optional<platform::URL> iconURLFromLinkAttributes(const Data& attributes, const platform::URL& baseURL);
    static std::optional<platform::URL> url(const Data& href, const platform::URL& baseURL);
    /// The largest number of the tag's sizes value; none without a number.
    static std::optional<std::int64_t> declaredSize(const Data& attributes);

private:
    IconLoader(std::size_t htmlSizeLimit, std::size_t imageSizeLimit, std::int64_t bestIconSize,
               platform::DispatchQueue::Ptr processingQueue, platform::Session::Ptr networkSession,
               std::weak_ptr<RequestValidating> requestValidator);

    bool requestsAllowed(const platform::URL& url) const;
    void setCurrentRequest(SizeLimitedDataRequest::Ptr request);
    void pageLoaded(const platform::URL& rootURL, const platform::Result<SizeLimitedDataRequest::DataWithURL>& result,
                    Completion completion);

    std::size_t htmlSizeLimit_;
    std::size_t imageSizeLimit_;
    std::int64_t bestIconSize_;
    platform::DispatchQueue::Ptr processingQueue_;
    platform::Session::Ptr networkSession_;
    std::weak_ptr<RequestValidating> requestValidator_;
    mutable std::mutex currentRequestMutex_;
    SizeLimitedDataRequest::Ptr currentRequest_;
};

}  // namespace zelk::core
