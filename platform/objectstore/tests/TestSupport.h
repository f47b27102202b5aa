#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/objectstore/ObjectStore.h"
#include "tests/support/TestSupport.h"

namespace zelk::platform::testing {

/// A folder of its own under the system's temporary folder, removed at the end.
using TempDir = testsupport::TemporaryDirectory;

/// A 64-byte key made of hexadecimal text, like the application's.
inline std::vector<std::uint8_t> hexKey(char digit) {
    std::string text(64, digit);
    return {text.begin(), text.end()};
}

/// A store's configuration: `schema` at `version`, keyed with `key` (none: a plain file).
inline StoreConfiguration storeConfiguration(const std::filesystem::path& path, std::shared_ptr<const Schema> schema,
                                             const std::optional<std::vector<std::uint8_t>>& key,
                                             std::uint64_t version = 1) {
    StoreConfiguration config;
    config.path = path;
    config.schema = std::move(schema);
    config.schemaVersion = version;
    config.setEncryptionKey(key);
    return config;
}

/// The bytes of a store file and of every companion beside it.
inline std::string storeBytes(const std::filesystem::path& path) {
    std::string bytes = testsupport::readFile(path);
    for (const auto& suffix : ObjectStore::companionSuffixes()) {
        if (std::filesystem::exists(path.string() + suffix)) bytes += testsupport::readFile(path.string() + suffix);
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
