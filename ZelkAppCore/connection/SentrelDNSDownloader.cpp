/*
 * Keeps a mutex-guarded list of DNS server addresses, filled from the bundled file at construction
 * and replaced when a downloaded file parses. Both sources go through parseDns(), which returns
 * none on failure, so the list in use then stays. A file downloaded earlier is not read at
 * construction; a new object starts from the bundled list again.
 */
#include "ZelkAppCore/connection/SentrelDNSDownloader.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "ZelkAppCore/api/CoreBundle.h"
#include "ZelkAppCore/api/CoreLogger.h"
#include "ZelkAppCore/api/JSONCodable.h"
#include "ZelkAppCore/api/Location.h"
#include "ZelkAppCore/database/ApplicationSupport.h"
#include "platform/bundle/Bundle.h"

namespace fs = std::filesystem;

namespace zelk::core {

namespace {

constexpr const char* fileName = "sentrel.json";

/// The decoded list file.
struct SentrelConfiguration {
    std::vector<std::string> servers;  // "servers"
    static SentrelConfiguration decode(const Decoder& decoder) {
        return SentrelConfiguration{decoder.decode<std::vector<std::string>>("servers")};
    }
};

std::string readText(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) throw std::runtime_error("The file “" + path.filename().string() + "” couldn’t be opened.");
    // The size is checked before any content is read, so an oversized file never fills memory.
    // Exactly 1,048,576 bytes still pass; one more is refused.
    if (size > SentrelDNSDownloader::maximumFileSize) {
        throw std::runtime_error("The file “" + path.filename().string() + "” is too large.");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("The file “" + path.filename().string() + "” couldn’t be opened.");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("The file “" + path.filename().string() + "” couldn’t be read.");
    return text;
}

}  // namespace

SentrelDNSDownloader::SentrelDNSDownloader(API::Ptr api) : api_(std::move(api)) {
    const fs::path support = applicationSupportDirectory();
    const std::string& identifier = platform::Bundle::main()->bundleIdentifier();
    // Without a support folder or a bundle identifier the path stays unset, and updateDNS() then
    // does nothing.
    if (!support.empty() && !identifier.empty()) appSupportDir_ = support / identifier;
    // A virtual call made in a constructor runs this class's version, even when a subclass
    // overrides it.
    setDNSFromBundle();
}

std::vector<std::string> SentrelDNSDownloader::sentrelDns() const {
    std::lock_guard lock(mutex_);
    return sentrelDns_;
}

void SentrelDNSDownloader::setSentrelDns(std::vector<std::string> servers) {
    std::lock_guard lock(mutex_);
    sentrelDns_ = std::move(servers);
}

void SentrelDNSDownloader::setDNSFromBundle() {
    const auto file = bundle()->path("sentrel", "json");
    if (!file) {
        coreLogger()->error("Failed to get bundled sentrel file.");
        return;
    }
    if (auto servers = parseDns(*file)) setSentrelDns(std::move(*servers));
}

void SentrelDNSDownloader::updateDNS() {
    if (!appSupportDir_) return;
    const fs::path destination = *appSupportDir_ / fileName;
    std::weak_ptr<SentrelDNSDownloader> weakSelf = weak_from_this();
    // Raised before the download starts, so a completion that runs at once cannot take the count
    // below zero.
    ++*downloadsInFlight_;
    api_->download(std::make_shared<SentrelDnsAPIRequest>(), destination,
                   [weakSelf, destination, inFlight = downloadsInFlight_](bool ok) {
                       // The locked pointer keeps the downloader alive while the file is parsed
                       // and the list replaced. If it is already gone, the result is ignored.
                       if (const auto self = weakSelf.lock(); ok && self) {
                           if (auto servers = parseDns(destination)) self->setSentrelDns(std::move(*servers));
                       }
                       // Lowered last and on every outcome, so the list has already been replaced
                       // when this download stops counting as in flight.
                       --*inFlight;
                   });
}

std::optional<std::vector<std::string>> SentrelDNSDownloader::parseDns(const fs::path& from) {
    try {
        const auto configuration = JSONCodable::decodeString<SentrelConfiguration>(readText(from), false);
        std::vector<std::string> servers;
        for (const auto& server : configuration.servers) {
            if (IPValidator::validate(server)) servers.push_back(server);
        }
        // A readable file whose entries were all dropped gives an empty list, not none, and so
        // counts as a result.
        return servers;
    } catch (const std::exception& error) {
        coreLogger()->error(std::string("Parsing sentrel servers error: ") + error.what());
        return std::nullopt;
    }
}

}  // namespace zelk::core
