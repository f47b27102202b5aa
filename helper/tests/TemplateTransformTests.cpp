#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <string>
#include <string_view>

#include "helper/OvpnDriver.h"
#include "helper/TemplateTransform.h"
#include "tests/support/TestSupport.h"

namespace zelk::helper {
namespace {

using namespace std::chrono_literals;

// What the daemon makes of a transform child's output. The program stands in
// for the daemon's transform mode: it ignores its input and writes `output`.
TemplateTransform::Result transformAnswering(std::string_view output) {
    const testsupport::TemporaryDirectory directory("zelk-transform");
    const auto answer = directory.write("answer", output);
    const auto program = directory.write("transform", "#!/bin/sh\nexec cat '" + answer.string() + "'\n");
    ::chmod(program.c_str(), 0700);
    const TemplateTransform::Limits limits;
    std::promise<TemplateTransform::Result> result;
    auto transform =
        TemplateTransform::start(TemplateTransform::spawnChild(program, limits), {"192.0.2.1", "udp", std::nullopt},
                                 limits, [&](TemplateTransform::Result outcome) { result.set_value(outcome); });
    auto future = result.get_future();
    if (future.wait_for(20s) != std::future_status::ready) throw std::runtime_error("no result");
    return future.get();
}

TEST(TemplateTransform, OnlyAWholeAnswerFromTheChildCounts) {
    const auto generated = transformAnswering("0 11\nremote a b\n");
    EXPECT_FALSE(generated.error);
    EXPECT_EQ(std::string(generated.configuration.begin(), generated.configuration.end()), "remote a b\n");

    const auto refused = transformAnswering("1 9\nno remote");
    ASSERT_TRUE(refused.error);
    try {
        std::rethrow_exception(refused.error);
    } catch (const ConfigFileCreator::Error& error) {
        EXPECT_EQ(error.detail(), "no remote");
    }

    // Cut short (a child killed while it wrote), longer than it says, of no
    // known kind, or none at all: the template is refused as no configuration.
    for (const std::string_view output : {"0 40\nremote a b\n", "0 2\nremote", "2 6\nremote", "remote a b\n", ""}) {
        const auto result = transformAnswering(output);
        ASSERT_TRUE(result.error) << output;
        EXPECT_TRUE(result.configuration.empty()) << output;
        try {
            std::rethrow_exception(result.error);
        } catch (const OvpnDriver::ConnectError& error) {
            EXPECT_EQ(error.errorCase(), OvpnDriver::ConnectError::Case::invalidConfig) << output;
        } catch (...) {
            ADD_FAILURE() << "another error for " << output;
        }
    }
}

TEST(TemplateTransformLauncher, TheSameInputIsAnsweredAgainWithoutAChild) {
    // Each child names itself (its process number) in the configuration it answers.
    const testsupport::TemporaryDirectory directory("zelk-transform");
    const auto program = directory.write("transform",
                                         "#!/bin/sh\nwhile read -r line; do :; done\nbody=\"remote a $$\"\n"
                                         "printf '0 %d\\n%s' ${#body} \"$body\"\n");
    ::chmod(program.c_str(), 0700);
    auto launcher = TemplateTransformLauncher::make(program, {});
    const auto transform = [&](const std::string& address, uid_t requester = 1000) {
        std::promise<TemplateTransform::Result> result;
        launcher->start({address, "udp", std::nullopt}, requester,
                        [&](TemplateTransform::Result outcome) { result.set_value(std::move(outcome)); });
        auto future = result.get_future();
        if (future.wait_for(20s) != std::future_status::ready) throw std::runtime_error("no result");
        const auto outcome = future.get();
        if (outcome.error) std::rethrow_exception(outcome.error);
        return std::string(outcome.configuration.begin(), outcome.configuration.end());
    };
    const auto first = transform("192.0.2.1");
    EXPECT_EQ(first.rfind("remote a ", 0), 0U) << first;
    EXPECT_EQ(transform("192.0.2.1"), first);
    // Another user's same input is applied anew.
    const auto otherUser = transform("192.0.2.1", 1001);
    EXPECT_NE(otherUser, first);
    EXPECT_EQ(transform("192.0.2.1", 1001), otherUser);
    const auto other = transform("192.0.2.2");
    EXPECT_NE(other, first);
    // Only the last input is remembered.
    const auto again = transform("192.0.2.1");
    EXPECT_NE(again, first);
    EXPECT_NE(again, otherUser);
    EXPECT_NE(again, other);
}

}  // namespace
}  // namespace zelk::helper
