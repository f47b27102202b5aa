#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::testsupport {

/// How long a test waits for something that should happen soon.
inline constexpr std::chrono::milliseconds kDefaultWait{10000};

/// Makes a new folder, owner-only, named `prefix` and a unique suffix, in `parent`.
std::filesystem::path makeUniqueDirectory(const std::filesystem::path& parent, std::string_view prefix);

/// A folder whose files live in memory (tmpfs), as /run's do on an installed
/// system: /dev/shm when it is one, else the system's temporary folder.
std::filesystem::path memoryBackedTemporaryFolder();

/// A folder of its own under the system's temporary folder, removed with
/// everything in it when the object goes.
class TemporaryDirectory {
public:
    explicit TemporaryDirectory(std::string_view prefix = "zelk-test");
    /// In `parent` instead.
    TemporaryDirectory(const std::filesystem::path& parent, std::string_view prefix);
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    ~TemporaryDirectory();

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }
    /// Writes `content` to the file `name` in the folder; answers its path.
    std::filesystem::path write(const std::filesystem::path& name, std::string_view content) const;

private:
    std::filesystem::path path_;
};

/// Events as short texts, recorded from any thread; a test waits for them,
/// bounded in time.
class EventRecorder {
public:
    void record(std::string event);
    std::vector<std::string> events() const;
    std::size_t count(const std::string& event) const;
    /// Forgets the events recorded so far.
    void clear();
    /// Whether `event` was recorded at least `times` times within `bound`.
    bool waitFor(const std::string& event, std::size_t times = 1, std::chrono::milliseconds bound = kDefaultWait);
    /// Waits until at least `events` were recorded or `bound` passes; returns the events.
    std::vector<std::string> waitForCount(std::size_t events, std::chrono::milliseconds bound = kDefaultWait);
    /// Waits until `predicate` holds for the events or `bound` passes; returns the events.
    std::vector<std::string> waitUntil(const std::function<bool(const std::vector<std::string>&)>& predicate,
                                       std::chrono::milliseconds bound = kDefaultWait);

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

/// Polls `predicate` until it holds, at most until `bound` has passed (and
/// at most bound / interval + 1 times); answers whether it held.
bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds bound = kDefaultWait,
                std::chrono::milliseconds interval = std::chrono::milliseconds(20));

/// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

/// The whole content of a file as bytes; empty when it cannot be read.
std::vector<std::uint8_t> readBytes(const std::filesystem::path& path);

/// Replaces the content of a file (made if missing); answers its path.
std::filesystem::path writeFile(const std::filesystem::path& path, std::string_view content);

/// The text after "`key`:\t" on its line of /proc/<pid>/status, without trailing
/// blanks ("65534\t65534\t65534\t65534" for Uid, "" for Groups when there are
/// none); none when the process or the line is not there.
std::optional<std::string> processStatus(int pid, std::string_view key);
/// This process's resident memory now (VmRSS), in bytes.
std::uint64_t residentMemory();
/// This process's peak resident memory (VmHWM) since it started or since the
/// last `resetPeakResidentMemory`, in bytes.
std::uint64_t peakResidentMemory();
/// Starts the peak afresh at the memory resident now; false when the system does not let it.
bool resetPeakResidentMemory();

}  // namespace zelk::testsupport
