#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/objectstore/ObjectStore.h"

namespace zelk::platform::testing {

/// A folder of its own under the system's temporary folder, removed at the end.
class TempDir {
public:
    TempDir() {
        static std::atomic<int> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                ("zelk-objectstore-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

/// A 64-byte key made of hexadecimal text, like the application's.
inline std::vector<std::uint8_t> hexKey(char digit) {
    std::string text(64, digit);
    return {text.begin(), text.end()};
}

inline std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// The bytes of a store file and of every companion beside it.
inline std::string storeBytes(const std::filesystem::path& path) {
    std::string bytes = fileBytes(path);
    for (const auto& suffix : ObjectStore::companionSuffixes()) {
        if (std::filesystem::exists(path.string() + suffix)) bytes += fileBytes(path.string() + suffix);
    }
    return bytes;
}

/// Whether a shared library whose name contains `name` is mapped into this process.
inline bool processMaps(const std::string& name) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(name) != std::string::npos) return true;
    }
    return false;
}

}  // namespace zelk::platform::testing
