/*
 * Deletes a store file and its companions through a replaceable file interface, and reports a
 * failed removal as a DeletionError that carries the original exception.
 */
#include "ZelkAppCore/database/RealmFilesRemover.h"

#include <filesystem>

#include "platform/objectstore/ObjectStore.h"

namespace zelk::core {

const FileManaging::Ptr& SystemFileManager::defaultManager() {
    // The pointer is never freed, so code running during static destruction can still use the
    // manager.
    static const auto* manager = new FileManaging::Ptr(std::make_shared<SystemFileManager>());
    return *manager;
}

bool SystemFileManager::fileExists(const std::string& path) {
    std::error_code error;
    // The link itself is examined, not its target, so a dangling link counts as existing. A status
    // that cannot be read counts as absent.
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

void SystemFileManager::removeItem(const std::string& path) { std::filesystem::remove_all(path); }

void RealmFilesRemover::removeFiles(const std::string& path) const {
    logger->info("Will delete " + std::filesystem::path(path).filename().string());
    std::vector<std::string> paths{path};
    for (const auto& suffix : platform::ObjectStore::companionSuffixes()) paths.push_back(path + suffix);
    for (const auto& file : paths) {
        if (!fileManager->fileExists(file)) continue;
        try {
            fileManager->removeItem(file);
        } catch (const std::exception& error) {
            throw DeletionError(std::current_exception(), error.what());
        }
    }
}

}  // namespace zelk::core
