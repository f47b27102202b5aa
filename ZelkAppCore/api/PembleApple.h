#pragma once

#include <string>

#include "ZelkAppCore/api/DomainRotation.h"

namespace zelk::core {

/// Stand-in for the maker's domain library: answers the current API domain
/// from a setting instead of finding it on the network.
namespace PembleApple {

/// The setting's text, verbatim ("URL:<suffix>" or "ERROR:<code>"): the
/// environment variable ZELK_API_DOMAIN when set, else the text default
/// "AppCore.apiDomain" of the standard user defaults, else the first line of the
/// core bundle's resource "apiDomain.txt"; "ERROR:4" when none holds one.
std::string domain();

constexpr const char* environmentVariable = "ZELK_API_DOMAIN";
constexpr const char* defaultsKey = "AppCore.apiDomain";
constexpr const char* resourceName = "apiDomain";

}  // namespace PembleApple

/// The domain library as a DomainProviding.
class PembleAppleDomainProvider final : public DomainProviding {
public:
    std::string domain() override { return PembleApple::domain(); }
};

}  // namespace zelk::core
