// The netlink socket speaking generic netlink to the kernel's own controller,
// which every kernel has: a request's answer comes with its acknowledgement,
// a refusal as the kernel's errno.
#include <gtest/gtest.h>

#include <linux/genetlink.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/netlink/Rtnetlink.h"
#include "platform/netlink/RtnetlinkMessages.h"

namespace zelk::platform {
namespace {

std::vector<std::uint8_t> getFamily(const std::string& name) {
    std::vector<std::uint8_t> payload(GENL_HDRLEN, 0);
    payload[0] = CTRL_CMD_GETFAMILY;
    payload[1] = 1;
    nlattr header{.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + name.size() + 1),
                  .nla_type = CTRL_ATTR_FAMILY_NAME};
    const auto at = payload.size();
    payload.resize(at + NLA_ALIGN(header.nla_len), 0);
    std::memcpy(payload.data() + at, &header, sizeof header);
    std::memcpy(payload.data() + at + NLA_HDRLEN, name.c_str(), name.size() + 1);
    return payload;
}

std::optional<std::uint16_t> familyID(const RtnetlinkSocket::DumpedMessage& message) {
    if (message.payload.size() < GENL_HDRLEN) return std::nullopt;
    for (const auto& attribute :
         rtnetlink::splitAttributes(std::span<const std::uint8_t>(message.payload).subspan(GENL_HDRLEN))) {
        if (attribute.type == CTRL_ATTR_FAMILY_ID && attribute.data.size() >= 2) {
            std::uint16_t id = 0;
            std::memcpy(&id, attribute.data.data(), sizeof id);
            return id;
        }
    }
    return std::nullopt;
}

TEST(GenericNetlink, ARequestIsAnsweredAndAnUnknownFamilyRefused) {
    RtnetlinkSocket socket(std::chrono::seconds(2), NETLINK_GENERIC);
    const auto answer = socket.exchange(GENL_ID_CTRL, 0, getFamily("nlctrl"));
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(familyID(answer.front()), GENL_ID_CTRL);
    // The same socket again, for a family no kernel has.
    try {
        socket.exchange(GENL_ID_CTRL, 0, getFamily("zelknone"));
        FAIL() << "answered";
    } catch (const NetlinkError& error) {
        EXPECT_EQ(error.code(), NetlinkError::Code::kernel);
        EXPECT_EQ(error.systemError(), ENOENT);
    }
}

}  // namespace
}  // namespace zelk::platform
