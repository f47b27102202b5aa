#pragma once

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "ZelkAppCore/api/LoggerDescriber.h"

namespace zelk::core {

/// The file operations the store files need.
class FileManaging {
public:
    using Ptr = std::shared_ptr<FileManaging>;
    virtual ~FileManaging() noexcept = default;

    /// Whether a file, folder or link exists at the path.
    virtual bool fileExists(const std::string& path) = 0;
    /// Removes the file (a folder with its contents). Throws std::filesystem::filesystem_error.
    virtual void removeItem(const std::string& path) = 0;
};

/// The system's file operations.
class SystemFileManager final : public FileManaging {
public:
    static const Ptr& defaultManager();
    bool fileExists(const std::string& path) override;
    void removeItem(const std::string& path) override;
};

/// Deletes a store file together with the companions the engine keeps beside it.
struct RealmFilesRemover {
    /// The removal that failed; its text is the underlying error's.
    struct DeletionError : std::runtime_error {
        explicit DeletionError(std::exception_ptr underlying, const std::string& text)
            : std::runtime_error(text), error(std::move(underlying)) {}
        std::exception_ptr error;
    };

    FileManaging::Ptr fileManager;
    LoggerDescriber::Ptr logger;

    /// Removes the file, then each companion, that exists; stops at the first removal
    /// that fails and throws DeletionError.
    void removeFiles(const std::string& path) const;
};

}  // namespace zelk::core
