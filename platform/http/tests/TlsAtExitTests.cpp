#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/http/URL.h"

namespace {

// Transfers and request teardown run on threads of their own; a process that exits while
// they use the TLS library must not have that library's state freed under them.
TEST(TlsAtExit, ThreadsStillUsingTheLibraryWhileTheProcessExitsDoNotCrashIt) {
    // Loads this library (as every program that makes requests does).
    ASSERT_TRUE(zelk::platform::URL::make("https://example.test/"));
    EXPECT_EXIT(
        {
            std::atomic<int> rounds{0};
            for (int i = 0; i < 4; ++i) {
                std::thread([&rounds] {
                    for (;;) {
                        EVP_MD* digest = EVP_MD_fetch(nullptr, "SHA256", nullptr);
                        EVP_MD_free(digest);
                        ++rounds;
                    }
                }).detach();
            }
            while (rounds < 1000) std::this_thread::yield();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
