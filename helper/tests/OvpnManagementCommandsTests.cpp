/*
 * Checks how lines from OpenVPN's management interface are sorted by kind and how they are parsed
 * into state, password and byte-count commands. Each test walks a table of input lines with the
 * expected result, so a new case is one more row. Sorting and parsing are tested apart and differ
 * on letter case: the sorter calls a line with >state: unknown, while OvpnStateCommand::make still
 * parses it. A line that make cannot read gives an empty optional, not a half-filled command.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helper/OvpnManagementCommands.h"
#include "helper/OvpnOutputParser.h"

using namespace zelk::helper;
using State = OvpnStateCommand::OvpnState;

TEST(OvpnOutputParser, KindOfLine) {
    const OvpnOutputParser parser;
    // The marker may stand anywhere in the line, as the row starting with junk shows, but its
    // letter case counts.
    const std::vector<std::pair<std::string, OvpnOutputType>> cases = {
        {">STATE:1,CONNECTED,SUCCESS,10.8.0.2,1.2.3.4", OvpnOutputType::state},
        {">HOLD:Waiting for hold release:0", OvpnOutputType::hold},
        {">PASSWORD:Need 'Auth' username/password", OvpnOutputType::password},
        {">BYTECOUNT:1,2", OvpnOutputType::byteCount},
        {">HOLD:x >STATE:1,A,,,", OvpnOutputType::state},  // state is tested first
        {"junk >BYTECOUNT:1,2", OvpnOutputType::byteCount},
        {">state:1,CONNECTED,,,", OvpnOutputType::unknown},
        {">INFO:OpenVPN Management Interface Version 5", OvpnOutputType::unknown},
        {"SUCCESS: hold release succeeded", OvpnOutputType::unknown},
        {"", OvpnOutputType::unknown},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the streamed line tells which row
    // failed.
    for (const auto& [line, type] : cases) EXPECT_EQ(parser.outputType(line), type) << line;
}

TEST(OvpnStateCommand, ParsesStateLines) {
    struct Case {
        std::string line;
        bool parses;
        State state;
        std::string time, description, localIp, remoteIp;
    };
    // An unfamiliar state name is no parse failure: TCP_CONNECT and lower-case connected both give
    // State::unknown with the other fields filled in. Text after the matched remote address is
    // ignored, which is why the port in the first row does no harm and 2001:db8::1 comes back as
    // 2001. The local address gets no such leeway: fd00::2 or 10.8.0.a refuses the whole line.
    const std::vector<Case> cases = {
        {">STATE:1700000000,CONNECTED,SUCCESS,10.8.0.2,185.1.2.3,1194,,", true, State::connected, "1700000000",
         "SUCCESS", "10.8.0.2", "185.1.2.3"},
        {">STATE:1,RECONNECTING,connection-reset,,,,,", true, State::reconnecting, "1", "connection-reset", "", ""},
        {">STATE:1,EXITING,SIGTERM,,", true, State::exiting, "1", "SIGTERM", "", ""},
        {">STATE:1,TCP_CONNECT,,,,,,", true, State::unknown, "1", "", "", ""},
        {">STATE:1,connected,SUCCESS,10.8.0.2,1.2.3.4", true, State::unknown, "1", "SUCCESS", "10.8.0.2", "1.2.3.4"},
        {">state:1,CONNECTED,SUCCESS,10.8.0.2,1.2.3.4", true, State::connected, "1", "SUCCESS", "10.8.0.2",
         "1.2.3.4"},  // the pattern ignores case
        {">STATE:,CONNECTED,,,", true, State::connected, "", "", "", ""},
        {">STATE:1,CONNECTED,SUCCESS,10.8.0.2,2001:db8::1", true, State::connected, "1", "SUCCESS", "10.8.0.2", "2001"},
        {">STATE:1,CONNECTED,Zürich,10.8.0.2,1.2.3.4", true, State::connected, "1", "Zürich", "10.8.0.2", "1.2.3.4"},
        {">STATE:1,,SUCCESS,10.8.0.2,1.2.3.4", false, {}, {}, {}, {}, {}},   // empty state
        {">STATE:1,CONNECTED,SUCCESS,10.8.0.2", false, {}, {}, {}, {}, {}},  // too few fields
        {">STATE:x1,CONNECTED,SUCCESS,10.8.0.2,1.2.3.4", false, {}, {}, {}, {}, {}},
        {">STATE:1,CONNECTED,SUCCESS,fd00::2,1.2.3.4", false, {}, {}, {}, {}, {}},
        {">STATE:1,CONNECTED,SUCCESS,10.8.0.a,1.2.3.4", false, {}, {}, {}, {}, {}},
        {"STATE:1,CONNECTED,SUCCESS,10.8.0.2,1.2.3.4", false, {}, {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto command = OvpnStateCommand::make(c.line);
        // Rows that rightly give nothing are skipped after this check, because the comparisons
        // below dereference the optional.
        ASSERT_EQ(command.has_value(), c.parses);
        if (!command) continue;
        EXPECT_EQ(command->state, c.state);
        EXPECT_EQ(command->time, c.time);
        EXPECT_EQ(command->description, c.description);
        EXPECT_EQ(command->localIp, c.localIp);
        EXPECT_EQ(command->remoteIp, c.remoteIp);
    }
}

TEST(OvpnPasswordCommand, ParsesCredentialRequests) {
    using PasswordState = OvpnPasswordCommand::OvpnPasswordState;
    struct Case {
        std::string line;
        // Holds two answers: nullopt means that the line must be refused, a value is the state it
        // must give.
        std::optional<PasswordState> state;
    };
    // A verification failure wins when the line also asks for credentials. Only the prefix may
    // vary in case: >password: is accepted, but need 'auth' in lower case is not.
    const std::vector<Case> cases = {
        {">PASSWORD:Need 'Auth' username/password", PasswordState::waitingForAuthData},
        {">PASSWORD:Verification Failed: 'Auth'", PasswordState::authError},
        {">PASSWORD:Verification Failed: 'Auth' Need 'Auth' username/password", PasswordState::authError},
        {">password:Need 'Auth' username/password", PasswordState::waitingForAuthData},
        {">PASSWORD:Need 'Private Key' password", std::nullopt},
        {">PASSWORD:need 'auth' username/password", std::nullopt},
        {">PASSWORD:", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto command = OvpnPasswordCommand::make(c.line);
        ASSERT_EQ(command.has_value(), c.state.has_value());
        if (command) {
            EXPECT_EQ(command->state, *c.state);
        }
    }
}

TEST(OvpnByteCountCommand, ParsesCounters) {
    struct Case {
        std::string line;
        bool parses;
        std::int64_t in, out;
    };
    // A count beyond INT64_MAX becomes 0 without refusing the line or touching the other count, so
    // 99999999999999999999,42 gives 0 and 42. Unlike a state line, this one must match to its very
    // end: one trailing space refuses it.
    const std::vector<Case> cases = {
        {">BYTECOUNT:12345,678", true, 12345, 678},
        {">BYTECOUNT:0,0", true, 0, 0},
        {">BYTECOUNT:9223372036854775807,1", true, INT64_MAX, 1},
        {">BYTECOUNT:99999999999999999999,42", true, 0, 42},  // too large for 64 bits
        {">bytecount:1,2", true, 1, 2},
        {">BYTECOUNT:1,2 ", false, 0, 0},
        {">BYTECOUNT:1,2x", false, 0, 0},
        {">BYTECOUNT:-1,2", false, 0, 0},
        {">BYTECOUNT:1", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto command = OvpnByteCountCommand::make(c.line);
        ASSERT_EQ(command.has_value(), c.parses);
        if (!command) continue;
        EXPECT_EQ(command->bytesIn, c.in);
        EXPECT_EQ(command->bytesOut, c.out);
    }
}
