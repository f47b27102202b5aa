#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/codesign/CodeSignature.h"
#include "tests/support/TestSupport.h"

namespace zelk::testing {

using TempDir = testsupport::TemporaryDirectory;

/// The identity that signed the test binary itself (the build's identity).
platform::SigningIdentity buildIdentity();

/// Makes a root CA and a code-signing leaf issued by it, written as PEM files
/// into `dir` (name.key, name.pem, name-root.pem).
platform::SigningIdentity makeIdentity(const std::filesystem::path& dir, const std::string& name);

/// A detached signature over `content` that carries no certificate at all.
std::vector<std::uint8_t> signatureWithoutCertificates(std::span<const std::uint8_t> content,
                                                       const platform::SigningIdentity& identity);

using testsupport::readBytes;
void writeBytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

/// Copies an executable into `dir` under `name`, keeping it executable.
std::filesystem::path copyExecutable(const std::filesystem::path& from, const std::filesystem::path& dir,
                                     const std::string& name);

}  // namespace zelk::testing
