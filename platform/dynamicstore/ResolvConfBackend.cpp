/*
 * Points the system's resolver at a DNS entity by rewriting resolv.conf, and puts the earlier file
 * back later. apply first stores a JSON record in the state directory with the old file's bytes,
 * its parsed entity and whether it existed, then overwrites resolv.conf with rendered text.
 * restore reads that record, writes the bytes back or removes the file, and deletes the record
 * last. The record is the state that the calls share: while it exists, a further apply leaves it
 * as it is, so it goes on describing the configuration from before the first change.
 */
#include "platform/dynamicstore/ResolvConfBackend.h"

#include <sstream>
#include <vector>

#include "platform/dynamicstore/DnsText.h"
#include "platform/dynamicstore/FileIO.h"
#include "platform/files/AtomicFile.h"

namespace zelk::platform {

namespace {

// The copy is one file: a record that holds the bytes too, so that keeping it
// takes one sync of the file and one of its directory. Copies that older
// versions left keep their bytes in a second file, which restore still reads.
constexpr const char* savedRecordName = "resolv.conf.saved.json";
constexpr const char* legacySavedBytesName = "resolv.conf.saved";

// Two lower-case digits for each byte, so 0x2F becomes "2f". The bytes go into a JSON string,
// which must be valid UTF-8, and a resolv.conf may hold bytes that are not; as hex they come back
// unchanged.
std::string toHex(const fileio::Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

// Reverses toHex: "2f" gives 2 << 4 | 15 = 47. An odd length or any character that toHex does not
// write, upper-case digits included, gives none, so restore fails rather than writing back part of
// a file. Empty text gives an empty list and not none, since the saved file may have been empty.
std::optional<fileio::Bytes> fromHex(const std::string& text) {
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    if (text.size() % 2 != 0) return std::nullopt;
    fileio::Bytes bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = value(text[i]);
        const int low = value(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

// Splits at runs of blanks and never returns an empty word; parse relies on that when it looks at
// tokens[0][0].
std::vector<std::string> words(std::string_view line) {
    std::vector<std::string> out;
    std::string current;
    for (char c : line) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
            if (!current.empty()) out.push_back(std::move(current));
            // A string that was moved from has unspecified contents, so it is cleared before the
            // next word starts.
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

}  // namespace

ResolvConfBackend::ResolvConfBackend(std::filesystem::path resolvConf, std::filesystem::path stateDirectory)
    : resolvConf_(std::move(resolvConf)), stateDirectory_(std::move(stateDirectory)) {}

ResolverBackend::Dictionary ResolvConfBackend::parse(std::string_view text) {
    Dictionary entity = Dictionary::object();
    std::vector<std::string> servers;
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
        auto tokens = words(line);
        if (tokens.empty() || tokens[0][0] == '#' || tokens[0][0] == ';') continue;
        if (tokens[0] == "nameserver" && tokens.size() >= 2) {
            servers.push_back(tokens[1]);
        } else if (tokens[0] == "search" && tokens.size() >= 2) {
            entity["SearchDomains"] = std::vector<std::string>(tokens.begin() + 1, tokens.end());
        } else if (tokens[0] == "domain" && tokens.size() >= 2) {
            entity["DomainName"] = tokens[1];
        }
    }
    // The key is left out when no server was found, so callers need a default for it.
    if (!servers.empty()) entity["ServerAddresses"] = servers;
    return entity;
}

// Writes either a search line or a domain line, not both: DomainName counts only when no valid
// search domain is left.
std::string ResolvConfBackend::render(const Dictionary& entity) {
    std::string text =
        "# Written by ZelkVPN while the VPN is connected; the previous file comes back when it disconnects.\n";
    auto searchDomains = dnstext::validDomains(entity, "SearchDomains");
    if (!searchDomains.empty()) {
        text += "search";
        for (const auto& domain : searchDomains) text += " " + domain;
        text += "\n";
    } else if (auto it = entity.find("DomainName");
               it != entity.end() && it->is_string() && dnstext::isDomainName(it->get<std::string>())) {
        text += "domain " + it->get<std::string>() + "\n";
    }
    for (const auto& server : dnstext::validAddresses(entity, "ServerAddresses")) text += "nameserver " + server + "\n";
    return text;
}

// Follows a link, because resolv.conf itself may be one. An unreadable file gives none, while an
// empty one gives an empty entity.
std::optional<ResolverBackend::Dictionary> ResolvConfBackend::currentEntity() {
    auto bytes = fileio::readFile(resolvConf_, true);
    if (!bytes) return std::nullopt;
    return parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

std::optional<ResolverBackend::Dictionary> ResolvConfBackend::savedEntity() {
    auto record = fileio::readFile(stateDirectory_ / savedRecordName, false);
    if (!record) return std::nullopt;
    // Parsing without exceptions turns damaged text into a discarded value, which is not an object
    // and so ends as none below.
    auto parsed = Dictionary::parse(record->begin(), record->end(), nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    // When there was no resolv.conf to save, the record holds a null entity, and the result is
    // that null value rather than none.
    return parsed.value("entity", Dictionary());
}

bool ResolvConfBackend::apply(const Dictionary& entity) {
    if (!entity.is_object()) return false;
    const auto recordPath = stateDirectory_ / savedRecordName;
    // Only the first apply after a restore makes the copy. A second one would find the tunnel's
    // own text in resolv.conf and save that as the original.
    if (!fileio::exists(recordPath)) {
        // Keep what the file holds now before touching it; without a copy the
        // file is left alone.
        if (!fileio::ensurePrivateDirectory(stateDirectory_)) return false;
        // A link whose target is missing counts as existing here, but reading through it fails, so
        // apply stops before it changes anything.
        const bool existed = fileio::exists(resolvConf_);
        auto bytes = existed ? fileio::readFile(resolvConf_, true) : fileio::Bytes{};
        if (!bytes) return false;
        Dictionary record = {{"path", resolvConf_.string()}, {"existed", existed}};
        record["entity"] = existed
                               ? parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))
                               : Dictionary();
        record["bytes"] = toHex(*bytes);
        // On the disk before the file changes.
        if (!writeFileAtomically(recordPath, fileio::toBytes(record.dump()))) return false;
    }
    // The tunnel's file needs no sync: after a crash the saved copy (synced
    // above) is what gets written back.
    return fileio::writeFileInPlace(resolvConf_, fileio::toBytes(render(entity)), fileio::Durability::cached);
}

bool ResolvConfBackend::restore() {
    const auto recordPath = stateDirectory_ / savedRecordName;
    const auto legacyBytesPath = stateDirectory_ / legacySavedBytesName;
    auto recordBytes = fileio::readFile(recordPath, false);
    if (!recordBytes) return true;
    auto record = Dictionary::parse(recordBytes->begin(), recordBytes->end(), nullptr, false);
    if (!record.is_object()) return false;

    bool ok = false;
    // A record without this key counts as one whose file existed, so resolv.conf is not deleted on
    // the strength of an incomplete record.
    if (record.value("existed", true)) {
        std::optional<fileio::Bytes> bytes;
        // The second file is consulted only when the record has no "bytes" key at all. A key that
        // is present but malformed makes the restore fail.
        if (auto hex = record.find("bytes"); hex != record.end())
            bytes = hex->is_string() ? fromHex(hex->get<std::string>()) : std::nullopt;
        else bytes = fileio::readFile(legacyBytesPath, false);
        // On the disk before the copy is removed.
        ok = bytes && fileio::writeFileInPlace(resolvConf_, *bytes, fileio::Durability::synced);
    } else {
        // A file that is already gone counts as removed, so a restore that stopped after this step
        // can be repeated.
        ok = fileio::removeFile(resolvConf_);
    }
    if (!ok) return false;  // keep the copy for another try
    // The record goes first because it is what marks a copy as kept. In the other order, a stop
    // between the two steps could leave an old-style record whose bytes are gone, and each later
    // restore would fail.
    fileio::removeFile(recordPath);
    fileio::removeFile(legacyBytesPath);
    return true;
}

}  // namespace zelk::platform
