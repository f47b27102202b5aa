/*
 * Helpers that tests share: temporary folders and files, a thread-safe event list to wait on,
 * polling, copies of the test program for another user, and figures from /proc. The folders come
 * from one mkdtemp wrapper and go away with their owner object. Events are recorded on one thread
 * and awaited on another, with one mutex guarding the list and a condition variable waking the
 * waiters. The memory figures are read through the same status parser that serves other processes.
 */
#include "tests/support/TestSupport.h"

#include <linux/magic.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "tests/support/ProgramCopies.h"

namespace zelk::testsupport {

std::filesystem::path makeUniqueDirectory(const std::filesystem::path& parent, std::string_view prefix) {
    // mkdtemp replaces the six X's in place, so the same string then holds the real path. The
    // parent must exist already.
    std::string pattern = (parent / std::string(prefix)).string() + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "cannot create a temporary folder");
    }
    return pattern;
}

std::filesystem::path copyOfSelfForAnotherUser(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
    fs::create_directories(folder);
    fs::permissions(folder, readable);
    const fs::path self = fs::read_symlink("/proc/self/exe");
    // The build's own libraries: every mapped shared object outside the system's folders.
    std::ifstream maps("/proc/self/maps");
    // A library is mapped in several segments and so has several lines; the set keeps one of each
    // path.
    std::set<fs::path> libraries;
    for (std::string line; std::getline(maps, line);) {
        // The path is the first part of a line with a slash; anonymous mappings and names like
        // [heap] have none.
        const auto slash = line.find('/');
        if (slash == std::string::npos) continue;
        const fs::path file = line.substr(slash);
        const std::string name = file.filename().string();
        // Searching inside the name also finds versioned ones such as libx.so.1, and the prefix
        // "/lib" covers /lib64 too.
        if (name.find(".so") == std::string::npos || file.string().starts_with("/usr/") ||
            file.string().starts_with("/lib")) {
            continue;
        }
        libraries.insert(file);
    }
    for (const auto& library : libraries) {
        // All copies lie side by side, so one LD_LIBRARY_PATH entry finds them.
        fs::copy_file(library, folder / library.filename(), fs::copy_options::overwrite_existing);
        fs::permissions(folder / library.filename(), readable);
    }
    const fs::path copy = folder / self.filename();
    fs::copy_file(self, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, readable);
    return copy;
}

uid_t uidWithoutPasswordEntry() {
    for (uid_t candidate = 48213; candidate < 48313; ++candidate) {
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        // Success with no entry found means the id is unknown; an error proves nothing, so the
        // next id is tried. The range leaves out 0, which can therefore stand for failure.
        if (::getpwuid_r(candidate, &entry, buffer.data(), buffer.size(), &found) == 0 && !found) return candidate;
    }
    return 0;
}

std::filesystem::path memoryBackedTemporaryFolder() {
    struct statfs info {};
    // The type is checked because /dev/shm may exist without being a tmpfs; the fallback may lie
    // on a disk.
    if (::statfs("/dev/shm", &info) == 0 && info.f_type == TMPFS_MAGIC) return "/dev/shm";
    return std::filesystem::temp_directory_path();
}

TemporaryDirectory::TemporaryDirectory(std::string_view prefix)
    : TemporaryDirectory(std::filesystem::temp_directory_path(), prefix) {}

TemporaryDirectory::TemporaryDirectory(const std::filesystem::path& parent, std::string_view prefix)
    : path_(makeUniqueDirectory(parent, prefix)) {}

TemporaryDirectory::~TemporaryDirectory() {
    // Errors are dropped, so a folder that cannot be removed does not fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TemporaryDirectory::write(const std::filesystem::path& name, std::string_view content) const {
    // Folders within `name` must exist already, since none are made here.
    return writeFile(path_ / name, content);
}

void EventRecorder::record(std::string event) {
    // Notified under the lock: a waiter that sees the event may destroy the
    // recorder at once, and must not do so while this call still uses it.
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
}

std::vector<std::string> EventRecorder::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::size_t EventRecorder::count(const std::string& event) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event));
}

void EventRecorder::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

bool EventRecorder::waitFor(const std::string& event, std::size_t times, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    // Events recorded before the call count too, back to the last clear(), so an early event is
    // not missed.
    return changed_.wait_for(lock, bound, [&] {
        return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event)) >= times;
    });
}

std::vector<std::string> EventRecorder::waitForCount(std::size_t events, std::chrono::milliseconds bound) {
    return waitUntil([events](const std::vector<std::string>& recorded) { return recorded.size() >= events; }, bound);
}

std::vector<std::string> EventRecorder::waitUntil(const std::function<bool(const std::vector<std::string>&)>& predicate,
                                                  std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    // The predicate runs with the mutex held, so it gets the list handed in and must not call back
    // into the recorder.
    changed_.wait_for(lock, bound, [&] { return predicate(events_); });
    // Returned after a timeout as well; the caller has to check what arrived.
    return events_;
}

bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds bound,
                std::chrono::milliseconds interval) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // Bounds the number of tries beside the clock: 1000 ms at an interval of 10 ms gives 101. An
    // interval of 0 is taken as 1 ms here, to avoid dividing by zero.
    const std::chrono::milliseconds::rep attempts = bound / std::max(interval, std::chrono::milliseconds(1)) + 1;
    for (std::chrono::milliseconds::rep attempt = 0; attempt < attempts; ++attempt) {
        if (predicate()) return true;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(interval);
    }
    // One last look, for a condition that came true during the final sleep.
    return predicate();
}

std::string readFile(const std::filesystem::path& path) {
    // Reads to the end of the stream instead of asking for the size, which /proc files give as 0.
    // A file that cannot be opened reads as empty.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::filesystem::path writeFile(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // The stream is not checked: the path comes back even if writing failed.
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return path;
}

std::optional<std::string> processStatus(int pid, std::string_view key) {
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    // The newline ties the key to the start of a line, so "Pid" does not match "PPid". The first
    // line has none before it and is tested separately.
    const std::string start = "\n" + std::string(key) + ":\t";
    auto at = status.starts_with(start.substr(1)) ? std::string::size_type{0} : status.find(start);
    if (at == std::string::npos) return std::nullopt;
    // For "Name" on the first line the value starts at 6, past "Name:" and the tab; on later lines
    // the newline counts as well.
    at += at == 0 ? start.size() - 1 : start.size();
    std::string value = status.substr(at, status.find('\n', at) - at);
    while (!value.empty() && value.back() == ' ') value.pop_back();
    return value;
}

namespace {

/// A memory figure of this process's status ("VmRSS", "VmHWM"), given there in kB; 0 when absent.
std::uint64_t statusMemory(std::string_view field) {
    const auto value = processStatus(getpid(), field);
    // stoull skips the leading blanks and stops before the unit: "  2048 kB" gives 2048, hence
    // 2097152 bytes.
    return value ? std::stoull(*value) * 1024 : 0;
}

}  // namespace

std::uint64_t residentMemory() { return statusMemory("VmRSS"); }

std::uint64_t peakResidentMemory() { return statusMemory("VmHWM"); }

bool resetPeakResidentMemory() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    // Without the flush the text would still sit in the buffer, and the stream's state would not
    // show whether the kernel took it.
    clear.flush();
    return static_cast<bool>(clear);
}

}  // namespace zelk::testsupport
