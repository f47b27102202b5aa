/*
 * Hands a DNS entity to systemd-resolved by running resolvectl for one link. apply builds the
 * commands, notes the link and the earlier entity in a state file, and only then runs them, so
 * that a link is already on record if apply is interrupted halfway. restore reads the state file,
 * reverts the links listed there and deletes it. The resolver's own configuration files are only
 * read here, not written.
 */
#include "platform/dynamicstore/ResolvedBackend.h"

#include <algorithm>

#include "platform/dynamicstore/DnsText.h"
#include "platform/dynamicstore/FileIO.h"
#include "platform/dynamicstore/ResolvConfBackend.h"
#include "platform/files/AtomicFile.h"

namespace zelk::platform {

namespace {

constexpr const char* stateName = "resolved.json";

}  // namespace

ResolvedBackend::ResolvedBackend(std::string link, std::filesystem::path stateDirectory,
                                 std::filesystem::path resolvectl, std::filesystem::path upstreamResolvConf)
    : link_(std::move(link)),
      stateDirectory_(std::move(stateDirectory)),
      resolvectl_(std::move(resolvectl)),
      upstreamResolvConf_(std::move(upstreamResolvConf)) {}

// Accepts "tun0" but refuses "-tun0", which resolvectl would take for an option. The limit of 15
// leaves room for the terminating zero in the kernel's 16-byte name field.
bool ResolvedBackend::isLinkName(const std::string& link) {
    // Interface names: at most 15 bytes, no '/', no blanks; and never an option.
    if (link.empty() || link.size() > 15 || link.front() == '-' || link == "." || link == "..") return false;
    return std::all_of(link.begin(), link.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.' || c == '@' || c == ':';
    });
}

std::optional<std::vector<std::vector<std::string>>> ResolvedBackend::applyCommands(const std::string& link,
                                                                                    const Dictionary& entity) {
    if (!isLinkName(link) || !entity.is_object()) return std::nullopt;
    std::vector<std::string> dns{"dns", link};
    for (auto& server : dnstext::validAddresses(entity, "ServerAddresses")) dns.push_back(std::move(server));
    // "~." routes every name to this link's servers.
    std::vector<std::string> domain{"domain", link, "~."};
    for (auto& name : dnstext::validDomains(entity, "SearchDomains")) domain.push_back(std::move(name));
    return std::vector<std::vector<std::string>>{dns, domain, {"default-route", link, "yes"}};
}

std::vector<std::string> ResolvedBackend::revertCommand(const std::string& link) { return {"revert", link}; }

// Reads the list of upstream servers that systemd-resolved keeps, since /etc/resolv.conf may name
// just its local stub. An unreadable file gives an empty entity, not none.
std::optional<ResolverBackend::Dictionary> ResolvedBackend::currentEntity() {
    auto bytes = fileio::readFile(upstreamResolvConf_, true);
    if (!bytes) return Dictionary::object();
    return ResolvConfBackend::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

std::optional<ResolverBackend::Dictionary> ResolvedBackend::savedEntity() {
    auto bytes = fileio::readFile(stateDirectory_ / stateName, false);
    if (!bytes) return std::nullopt;
    auto state = Dictionary::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (!state.is_object()) return std::nullopt;
    return state.value("entity", Dictionary());
}

bool ResolvedBackend::apply(const Dictionary& entity) {
    auto commands = applyCommands(link_, entity);
    if (!commands) return false;
    if (!fileio::ensurePrivateDirectory(stateDirectory_)) return false;

    const auto statePath = stateDirectory_ / stateName;
    auto bytes = fileio::readFile(statePath, false);
    Dictionary state = bytes ? Dictionary::parse(bytes->begin(), bytes->end(), nullptr, false) : Dictionary();
    // Taken only when there is no usable state yet. An existing state keeps its entity, so that a
    // second apply does not record the tunnel's servers as the earlier configuration; for the same
    // reason this comes before the commands run.
    if (!state.is_object())
        state = {{"entity", currentEntity().value_or(Dictionary())}, {"links", Dictionary::array()}};
    // Indexing creates a null entry when the key is missing, and the next line turns that, or
    // anything else that is not a list, into an empty list.
    auto& links = state["links"];
    if (!links.is_array()) links = Dictionary::array();
    // Each link is listed once, however often apply runs. Links already noted by another instance
    // with the same state directory stay listed, and restore reverts them too.
    if (std::find(links.begin(), links.end(), link_) == links.end()) links.push_back(link_);
    if (!writeFileAtomically(statePath, fileio::toBytes(state.dump()))) return false;

    bool ok = true;
    // The program runs before ok is looked at, so a failed command does not keep the later ones
    // from running; with the operands swapped it would.
    for (const auto& arguments : *commands) ok = fileio::runProgram(resolvectl_, arguments) == 0 && ok;
    return ok;
}

bool ResolvedBackend::restore() {
    const auto statePath = stateDirectory_ / stateName;
    auto bytes = fileio::readFile(statePath, false);
    if (!bytes) return true;
    auto state = Dictionary::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (state.is_object() && state.contains("links") && state["links"].is_array()) {
        // The links come from the state file and not from link_, so a restore also covers links
        // that an earlier run changed. Names are checked again before they become arguments.
        for (const auto& link : state["links"]) {
            // A link that is gone already took its DNS settings with it.
            if (link.is_string() && isLinkName(link.get<std::string>()))
                fileio::runProgram(resolvectl_, revertCommand(link.get<std::string>()));
        }
    }
    fileio::removeFile(statePath);
    return true;
}

}  // namespace zelk::platform
