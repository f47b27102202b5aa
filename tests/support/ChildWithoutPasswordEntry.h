#pragma once

// For test programs only (it runs the program itself again); not part of the
// support library, which sees no process layer.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/process/Process.h"
#include "tests/support/ProgramCopies.h"
#include "tests/support/TestSupport.h"

namespace zelk::testsupport {

/// Runs the current test again, from a copy of this program, as a user that the
/// password database does not know, with no other groups, and with nothing in
/// its environment but `childVariable`=1 (which the test looks for to play the
/// child's part) and the copy's library path; checks that the child's part
/// passed. Root only.
inline platform::RunResult runCurrentTestWithoutPasswordEntry(const std::string& childVariable) {
    const uid_t uid = uidWithoutPasswordEntry();
    if (uid == 0) {
        ADD_FAILURE() << "no user id without a password entry is free";
        return {};
    }
    // The build tree may lie where that user cannot reach it.
    const TemporaryDirectory copies("zelk-no-passwd-entry");
    const auto program = copyOfSelfForAnotherUser(copies.path());
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string id = std::to_string(uid);
    auto result = platform::run(
        {.arguments = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--", program.string(),
                       std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
         .environment = {childVariable + "=1", "LD_LIBRARY_PATH=" + program.parent_path().string()},
         .output = platform::Stream::pipe(),
         .error = platform::Stream::pipe()},
        std::chrono::seconds(60));
    EXPECT_TRUE(result.status.success()) << result.output << result.error;
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
    return result;
}

}  // namespace zelk::testsupport
