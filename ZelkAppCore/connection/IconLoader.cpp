/*
 * Finds and downloads a website's icon in two steps: it fetches the root page of the site, picks
 * an icon link out of the raw HTML bytes, then fetches that image. loadIcon starts the first
 * request, pageLoaded handles its result and starts the second, and a failure at either step goes
 * to the completion. The HTML is not parsed as a document but searched for byte patterns, with the
 * helpers in bytes doing the range work. The request in progress is shared under a mutex so that
 * another thread can cancel it.
 */
#include "ZelkAppCore/connection/IconLoader.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace zelk::core {

using platform::HTTPError;
using platform::URL;
using platform::URLErrorCode;

namespace bytes {

namespace {
std::string_view view(const Data& data) { return {reinterpret_cast<const char*>(data.data()), data.size()}; }
}  // namespace

// The result counts from the start of the data, not of the searched region: looking for "<link" in
// "ab<link" within 1 to 7 finds it at 1 in the region and returns 2 to 7. A reversed range or one
// past the end finds nothing.
std::optional<ByteRange> range(const Data& data, std::string_view text, ByteRange in) {
    if (in.lowerBound > in.upperBound || in.upperBound > data.size()) return std::nullopt;
    const auto region = view(data).substr(in.lowerBound, in.upperBound - in.lowerBound);
    const auto found = region.find(text);
    if (found == std::string_view::npos) return std::nullopt;
    return ByteRange{in.lowerBound + found, in.lowerBound + found + text.size()};
}

// Returns the bytes strictly between the two markers. The end marker is searched only after the
// start match, so an earlier occurrence does not count.
std::optional<Data> slice(const Data& data, std::string_view start, std::string_view end, std::optional<ByteRange> in) {
    const ByteRange whole = in.value_or(ByteRange{0, data.size()});
    const auto startMatch = range(data, start, whole);
    if (!startMatch) return std::nullopt;
    const auto endMatch = range(data, end, {startMatch->upperBound, whole.upperBound});
    if (!endMatch) return std::nullopt;
    return Data(data.begin() + static_cast<std::ptrdiff_t>(startMatch->upperBound),
                data.begin() + static_cast<std::ptrdiff_t>(endMatch->lowerBound));
}

}  // namespace bytes

namespace {

HTTPError urlError(URLErrorCode code) { return HTTPError::urlError(code); }

bool isWebScheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

/// An attribute's value in double quotes, else in single quotes.
std::optional<Data> attribute(const Data& attributes, std::string_view name) {
    // The leading space keeps a longer name from matching by its tail: " rel=" is not found in "
    // data-rel=".
    const std::string marker = " " + std::string(name) + "=";
    if (auto value = bytes::slice(attributes, marker + "\"", "\"")) return value;
    return bytes::slice(attributes, marker + "'", "'");
}

/// A decimal integer with an optional sign; none for anything else, an overflow included.
std::optional<std::int64_t> decimal(std::string_view text) {
    const bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

IconLoader::IconLoader(std::size_t htmlSizeLimit, std::size_t imageSizeLimit, std::int64_t bestIconSize,
                       platform::DispatchQueue::Ptr processingQueue, platform::Session::Ptr networkSession,
                       std::weak_ptr<RequestValidating> requestValidator)
    : htmlSizeLimit_(htmlSizeLimit),
      imageSizeLimit_(imageSizeLimit),
      bestIconSize_(bestIconSize),
      processingQueue_(std::move(processingQueue)),
      networkSession_(std::move(networkSession)),
      requestValidator_(std::move(requestValidator)) {}

IconLoader::Ptr IconLoader::make(std::size_t htmlSizeLimit, std::size_t imageSizeLimit, std::int64_t bestIconSize,
                                 platform::DispatchQueue::Ptr processingQueue, platform::Session::Ptr networkSession,
                                 std::weak_ptr<RequestValidating> requestValidator) {
    return Ptr(new IconLoader(htmlSizeLimit, imageSizeLimit, bestIconSize, std::move(processingQueue),
                              std::move(networkSession), std::move(requestValidator)));
}

SizeLimitedDataRequest::Ptr IconLoader::currentRequest() const {
    std::lock_guard lock(currentRequestMutex_);
    return currentRequest_;
}

void IconLoader::setCurrentRequest(SizeLimitedDataRequest::Ptr request) {
    // Declared before the lock so that it is destroyed after the lock is released. The old
    // request's clean-up thus never runs while the mutex is held.
    SizeLimitedDataRequest::Ptr previous;
    std::lock_guard lock(currentRequestMutex_);
    previous = std::exchange(currentRequest_, std::move(request));
}

bool IconLoader::requestsAllowed(const URL& url) const {
    const auto validator = requestValidator_.lock();
    return validator && validator->validate(platform::URLRequest(url.absoluteString())).has_value();
}

void IconLoader::loadIcon(const URL& pageURL, Completion completion) {
    const auto root = rootURL(pageURL);
    if (!root) {
        completion(urlError(URLErrorCode::badURL));
        return;
    }
    if (!requestsAllowed(*root)) {
        completion(urlError(URLErrorCode::cancelled));
        return;
    }
    // The loader keeps the request, so a strong capture in its callback could keep both alive. If
    // the loader is gone when the result arrives, the completion is not called.
    std::weak_ptr<IconLoader> weak = shared_from_this();
    setCurrentRequest(SizeLimitedDataRequest::make(
        processingQueue_, networkSession_, *root, htmlSizeLimit_, SizeLimitedDataRequest::LimitPolicy::truncate,
        [weak, root = *root, completion](const platform::Result<SizeLimitedDataRequest::DataWithURL>& result) {
            if (auto self = weak.lock()) self->pageLoaded(root, result, completion);
        }));
}

void IconLoader::pageLoaded(const URL& root, const platform::Result<SizeLimitedDataRequest::DataWithURL>& result,
                            Completion completion) {
    if (result.isFailure()) {
        completion(result.error());
        return;
    }
    // Relative links are resolved against the URL reported with the result, which can differ from
    // the root after a redirect.
    const URL baseURL = result.value().url.value_or(root);
    const auto icon = iconURL(result.value().data, baseURL);
    if (!icon) {
        completion(urlError(URLErrorCode::cannotParseResponse));
        return;
    }
    // The link comes from the page: a file: or ftp: href must not read anything.
    if (!isWebScheme(icon->scheme())) {
        completion(urlError(URLErrorCode::unsupportedURL));
        return;
    }
    // Asked again because the answer may have changed while the page was loading, and the icon may
    // be on another host.
    if (!requestsAllowed(*icon)) {
        completion(urlError(URLErrorCode::cancelled));
        return;
    }
    std::weak_ptr<IconLoader> weak = shared_from_this();
    // The page is requested with the truncate policy but the image with cancel: icon links usually
    // stand near the start of a page, while part of an image is no usable icon.
    setCurrentRequest(SizeLimitedDataRequest::make(
        processingQueue_, networkSession_, *icon, imageSizeLimit_, SizeLimitedDataRequest::LimitPolicy::cancel,
        [weak, completion](const platform::Result<SizeLimitedDataRequest::DataWithURL>& iconResult) {
            if (!weak.lock()) return;
            if (iconResult.isFailure()) {
                completion(iconResult.error());
            } else {
                completion(iconResult.value().data);
            }
        }));
}

// Only scheme, host and port are carried over, so the path, query and any user name of the page
// visited are not sent to the site.
std::optional<URL> IconLoader::rootURL(const URL& url) {
    if (!isWebScheme(url.scheme())) return std::nullopt;
    platform::URLComponents components;
    components.scheme = url.scheme();
    components.host = url.host();
    components.port = url.port();
    components.percentEncodedPath = "/";
    return URL::make(components.string());
}

std::optional<URL> IconLoader::iconURL(const Data& page, const URL& baseURL) const {
    // If either marker is absent, for instance because the page was cut at the size limit before
    // "</head", the whole page is searched instead.
    const auto head = bytes::slice(page, "<head", "</head");
    const auto links = iconLinks(head ? *head : page, baseURL);
    // An icon that declares only a smaller size is not used: with a best size of 48, a single link
    // of 32 falls through to /favicon.ico.
    if (links.iconWithDeclaredGoodSize) return links.iconWithDeclaredGoodSize;
    if (links.iconWithoutDeclaredSize) return links.iconWithoutDeclaredSize;
    return URL::resolving("/favicon.ico", baseURL);
}

IconLoader::IconLinks IconLoader::iconLinks(const Data& region, const URL& baseURL) const {
    std::optional<URL> best;
    std::int64_t bestSize = 0;
    std::optional<URL> unsized;
    std::size_t position = 0;
    for (;;) {
        const auto open = bytes::range(region, "<link", {position, region.size()});
        if (!open) break;
        const auto close = bytes::range(region, ">", {open->upperBound, region.size()});
        if (!close) break;
        const Data attributes(region.begin() + static_cast<std::ptrdiff_t>(open->upperBound),
                              region.begin() + static_cast<std::ptrdiff_t>(close->lowerBound));
        // The next search starts at the closing ">", which lies beyond this "<link", so each round
        // moves forward.
        position = close->lowerBound;
        auto url = iconURLFromLinkAttributes(attributes, baseURL);
        if (!url) continue;
        const auto size = declaredSize(attributes);
        if (!size) {
            unsized = std::move(url);
            continue;
        }
        // Below the best size a larger icon wins; from there on a smaller one wins as long as it
        // is still big enough. With a best size of 48, the sizes 16, 180, 64 and 32 select 16,
        // then 180, then 64, and 32 is passed over. The outcome is the smallest size of at least
        // 48, whatever the order of the links.
        if ((bestSize<bestIconSize_&& * size> bestSize) || (*size < bestSize && *size >= bestIconSize_)) {
            best = std::move(url);
            bestSize = *size;
        }
    }
    IconLinks links;
    if (bestSize >= bestIconSize_) links.iconWithDeclaredGoodSize = std::move(best);
    links.iconWithoutDeclaredSize = std::move(unsized);
    return links;
}

std::optional<URL> IconLoader::iconURLFromLinkAttributes(const Data& attributes, const URL& baseURL) {
    const auto rel = attribute(attributes, "rel");
    if (!rel) return std::nullopt;
    const std::string_view relText(reinterpret_cast<const char*>(rel->data()), rel->size());
    // Only apple-touch-icon is matched as part of the text, so "apple-touch-icon-precomposed"
    // counts too, while "mask-icon" does not.
    const bool isIcon = relText == "icon" || relText.find("apple-touch-icon") != std::string_view::npos ||
                        relText == "shortcut icon" || relText == "icon shortcut";
    if (!isIcon) return std::nullopt;
    const auto href = attribute(attributes, "href");
    if (!href) return std::nullopt;
    return url(*href, baseURL);
}

std::optional<URL> IconLoader::url(const Data& href, const URL& baseURL) {
    // Bytes outside ASCII (invalid UTF-8 included) make no URL either way.
    const std::string text(href.begin(), href.end());
    if (auto resolved = URL::resolving(text, baseURL)) return resolved;
    // A link that begins with "//" names a host but no scheme. If it did not resolve as it stands,
    // it is tried again with the scheme of the base URL in front.
    if (text.starts_with("//") && !baseURL.scheme().empty())
        return URL::resolving(baseURL.scheme() + ":" + text, baseURL);
    return std::nullopt;
}

// Takes the largest number found, widths and heights alike: "16x16 32x32" gives 32. A value
// without a number, such as "any", gives none, and iconLinks then treats the link as one without a
// size.
std::optional<std::int64_t> IconLoader::declaredSize(const Data& attributes) {
    const auto sizes = attribute(attributes, "sizes");
    if (!sizes) return std::nullopt;
    std::optional<std::int64_t> largest;
    const std::string_view text(reinterpret_cast<const char*>(sizes->data()), sizes->size());
    std::size_t start = 0;
    while (start <= text.size()) {
        // Without a further separator the end is clamped to the text size, which makes the next
        // start one past it and ends the loop. Adjacent separators give an empty piece, which is
        // skipped.
        const auto end = std::min(text.find_first_of("xX ", start), text.size());
        if (end > start) {
            if (const auto number = decimal(text.substr(start, end - start))) {
                largest = largest ? std::max(*largest, *number) : *number;
            }
        }
        start = end + 1;
    }
    return largest;
}

}  // namespace zelk::core
