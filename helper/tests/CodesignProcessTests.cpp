/*
 * Checks signature comparison against running processes instead of files. Each test signs copies
 * of the sleep program, starts one as a child and asks the validator about its pid. The outcome is
 * either an answer, true or false, or a refusal whose status is dug out of the nested exception.
 */
#include <gtest/gtest.h>

#include <optional>

#include "helper/CodesignValidator.h"
#include "helper/tests/TestPki.h"
#include "platform/process/Process.h"

using namespace zelk::helper;
using namespace zelk::platform;
using namespace zelk::testing;
namespace fs = std::filesystem;

namespace {

// A child process that sleeps until the test ends it.
class Sleeper {
public:
    // The argument bounds the child's life to 30 seconds even if nothing stops it.
    explicit Sleeper(const fs::path& executable)
        : process_(Process::spawn({.arguments = {executable.string(), "30"}})) {}
    // Gives -1 when the spawn failed and also after stop(), so a test that needs the pid later
    // must read it first.
    pid_t pid() const { return process_ ? process_->pid() : -1; }
    void stop() { process_.reset(); }  // killed and reaped

private:
    std::optional<Process> process_;
};

// Fills answer and returns nothing when validate() answers; on a refusal answer stays untouched
// and the status of the wrapped error is returned. Exceptions of other types pass through and fail
// the test.
std::optional<std::int32_t> refusalStatus(const CodeCertificates& code, std::optional<bool>& answer) {
    try {
        answer = CodesignValidator::validate(code);
        return std::nullopt;
    } catch (const CodesignValidator::CertificatesError& error) {
        try {
            std::rethrow_exception(error.underlying());
        } catch (const CodeCertificates::SecError& underlying) {
            return underlying.status();
        }
    }
}

}  // namespace

TEST(CodesignValidatorProcess, ComparesTheExecutableThatAPeerProcessRuns) {
    TempDir dir("codesign-process");
    auto same = copyExecutable("/usr/bin/sleep", dir.path(), "same");
    signFile(same, buildIdentity());
    auto other = copyExecutable("/usr/bin/sleep", dir.path(), "other");
    signFile(other, makeIdentity(dir.path(), "other"));
    auto unsignedCopy = copyExecutable("/usr/bin/sleep", dir.path(), "unsigned");

    struct Case {
        std::string name;
        fs::path executable;
        // Empty means that a refusal is expected, as answer then stays empty too.
        std::optional<bool> expected;
        std::optional<CodeSignStatus> refusedWith;
    };
    const std::vector<Case> cases = {
        {"signed like the helper", same, true, std::nullopt},
        {"copy signed by the build", ZELK_SIGNED_SLEEP, true, std::nullopt},
        {"signed with another chain", other, false, std::nullopt},
        {"unsigned", unsignedCopy, std::nullopt, CodeSignStatus::notSigned},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sleeper process(c.executable);
        // Stops here if the spawn failed, before -1 could be used as a pid.
        ASSERT_GT(process.pid(), 0);
        std::optional<bool> answer;
        auto status = refusalStatus(CodeCertificates::process(process.pid()), answer);
        EXPECT_EQ(answer, c.expected);
        if (c.refusedWith) {
            EXPECT_EQ(status, static_cast<std::int32_t>(*c.refusedWith));
        }
    }
}

TEST(CodesignValidatorProcess, AProcessThatHasEndedIsRefused) {
    TempDir dir("codesign-ended");
    auto same = copyExecutable("/usr/bin/sleep", dir.path(), "same");
    signFile(same, buildIdentity());
    Sleeper process(same);
    const pid_t pid = process.pid();
    ASSERT_GT(pid, 0);
    // The child is reaped as well as killed, so no zombie keeps the pid occupied when it is looked
    // up below.
    process.stop();

    std::optional<bool> answer;
    auto status = refusalStatus(CodeCertificates::process(pid), answer);
    EXPECT_FALSE(answer.has_value());
    EXPECT_EQ(status, static_cast<std::int32_t>(CodeSignStatus::noSuchCode));
}
