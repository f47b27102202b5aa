#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/codesign/CodeSignature.h"

namespace zelk::testing {

/// A temporary directory, unique per process and name, removed on destruction.
class TempDir {
public:
    explicit TempDir(const std::string& name);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

/// The identity that signed the test binary itself (the build's identity).
platform::SigningIdentity buildIdentity();

/// Makes a root CA and a code-signing leaf issued by it, written as PEM files
/// into `dir` (name.key, name.pem, name-root.pem).
platform::SigningIdentity makeIdentity(const std::filesystem::path& dir, const std::string& name);

/// A detached signature over `content` that carries no certificate at all.
std::vector<std::uint8_t> signatureWithoutCertificates(std::span<const std::uint8_t> content,
                                                       const platform::SigningIdentity& identity);

std::vector<std::uint8_t> readBytes(const std::filesystem::path& path);
void writeBytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

/// Copies an executable into `dir` under `name`, keeping it executable.
std::filesystem::path copyExecutable(const std::filesystem::path& from, const std::filesystem::path& dir,
                                     const std::string& name);

}  // namespace zelk::testing
