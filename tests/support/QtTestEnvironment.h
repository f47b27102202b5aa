#pragma once

#include <gtest/gtest.h>

#include <QApplication>

#include <chrono>
#include <functional>
#include <memory>

namespace zelk::testsupport {

/// One offscreen QApplication for a test binary, made on the main thread
/// before the first test. Register it once:
///   ::testing::AddGlobalTestEnvironment(new QtTestEnvironment);
/// Header only: the binaries that use it link Qt themselves.
class QtTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override { app_.reset(); }

private:
    int argc_ = 1;
    char name_[16] = "zelkvpn_tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

/// Runs Qt's event loop, and nothing else, until `done` holds or `bound` of real
/// time has passed; answers `done()`. The main queue runs only through the
/// process's MainQueuePump, as in the application.
inline bool runQtEventsUntil(const std::function<bool()>& done,
                             std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done() && std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return done();
}

}  // namespace zelk::testsupport
