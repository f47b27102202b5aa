#pragma once

#include <cstdint>
#include <string_view>

namespace zelk::helper {

/// The kind of a line of OpenVPN's management interface.
enum class OvpnOutputType : std::uint8_t { unknown = 0, hold = 1, state = 2, password = 3, byteCount = 4 };

/// Tells the kinds of management lines apart.
class OvpnOutputParser {
public:
    /// The first of ">STATE:", ">HOLD:", ">PASSWORD:", ">BYTECOUNT:" (tested
    /// in that order) that the line contains; unknown when none.
    OvpnOutputType outputType(std::string_view line) const;
};

}  // namespace zelk::helper
