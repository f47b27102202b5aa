/*
 * Sorts management lines by substring search, so a marker counts even after leading text, and a
 * line holding two markers takes the kind tested first.
 */
#include "helper/OvpnOutputParser.h"

namespace zelk::helper {

OvpnOutputType OvpnOutputParser::outputType(std::string_view line) const {
    if (line.find(">STATE:") != std::string_view::npos) return OvpnOutputType::state;
    if (line.find(">HOLD:") != std::string_view::npos) return OvpnOutputType::hold;
    if (line.find(">PASSWORD:") != std::string_view::npos) return OvpnOutputType::password;
    if (line.find(">BYTECOUNT:") != std::string_view::npos) return OvpnOutputType::byteCount;
    return OvpnOutputType::unknown;
}

}  // namespace zelk::helper
