// The daemon's checks of what a peer sends, and the errors it answers with.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "helper/Helper.h"
#include "helper/OvpnDriver.h"

using namespace zelk::helper;

namespace {

// Each refused row spoils one input and leaves the others acceptable, so a failing row points at
// one check.
TEST(HelperRequests, PeerInputIsCheckedBeforeUse) {
    using zelk::xpc::VPNConfig;
    using zelk::xpc::VPNProtocol;
    // Takes just the fields that the rows vary; the rest is fixed to values that the accepted row
    // shows to be valid.
    const auto config = [](std::string serverIp, std::vector<std::string> dns, std::string username,
                           std::size_t templateSize = 10) {
        return VPNConfig("d", std::move(serverIp), std::move(dns), "1", std::move(username),
                         std::vector<std::uint8_t>{1}, false, {}, VPNProtocol("openvpn_udp"), false,
                         std::vector<std::uint8_t>(templateSize, 'x'), std::nullopt);
    };
    struct Case {
        const char* name;
        VPNConfig container;
        // A std::string rather than a C string, because one row carries a NUL inside the password;
        // its length of 3 is given explicitly, or the text would end after "p".
        std::string password;
        bool accepted;
    };
    // The accepted row shows that quotes and backslashes in a password and an IPv6 DNS server are
    // allowed. The line end in the user name matters because OpenVPN's management protocol is line
    // based: the rest, "hold release", would arrive as a command of its own.
    const std::vector<Case> cases = {
        {"plain", config("192.0.2.1", {"10.0.0.1", "2001:db8::53"}, "user"), "pass word\"\\", true},
        {"host name as server", config("vpn.example", {}, "user"), "p", false},
        {"server with a blank", config("192.0.2.1 1194", {}, "user"), "p", false},
        {"DNS entry with a second word", config("192.0.2.1", {"10.0.0.1 restore"}, "user"), "p", false},
        {"too many DNS servers", config("192.0.2.1", std::vector<std::string>(9, "10.0.0.1"), "user"), "p", false},
        {"line end in the user name", config("192.0.2.1", {}, "user\nhold release"), "p", false},
        {"NUL in the password", config("192.0.2.1", {}, "user"), std::string("p\0q", 3), false},
        {"overlong password", config("192.0.2.1", {}, "user"), std::string(513, 'p'), false},
        {"template too large", config("192.0.2.1", {}, "user", Helper::maxTemplateBytes + 1), "p", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.accepted) {
            EXPECT_NO_THROW(Helper::validateRequest(c.container, c.password));
        } else {
            EXPECT_THROW(Helper::validateRequest(c.container, c.password), Helper::RequestError);
        }
    }
}

TEST(HelperRequests, FailuresBecomeErrorObjectsNamedAfterTheirType) {
    // Taking the error by value as auto keeps its concrete type in the exception_ptr; a base class
    // parameter would slice it and lose the type that the domain is named after.
    const auto object = [](auto error) { return Helper::errorObject(std::make_exception_ptr(error)); };
    const auto invalidConfig = object(OvpnDriver::ConnectError(OvpnDriver::ConnectError::Case::invalidConfig));
    EXPECT_EQ(invalidConfig.domain, "com_zelkvpn_osx_helper.OvpnDriver.ConnectError");
    EXPECT_EQ(invalidConfig.code, 1);
    EXPECT_EQ(invalidConfig.localizedDescription, "Bad format of config.");
    const auto codesign = object(OvpnDriver::ConnectError(OvpnDriver::ConnectError::Case::invalidCodesign));
    EXPECT_EQ(codesign.localizedDescription, "Binary files has different codesign certificates.");
    // A system error is the exception to that naming: it gets the POSIX domain, and its errno
    // value passes through as the code.
    const auto system = object(std::system_error(ENOENT, std::generic_category()));
    EXPECT_EQ(system.domain, "NSPOSIXErrorDomain");
    EXPECT_EQ(system.code, ENOENT);
}

}  // namespace
