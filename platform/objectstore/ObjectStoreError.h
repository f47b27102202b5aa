#pragma once

#include <stdexcept>
#include <string>

namespace zelk::platform {

/// Why an operation of the object store failed.
enum class ObjectStoreErrorCode {
    invalidSchema,              // a schema description is inconsistent
    invalidEncryptionKey,       // a key that is not 64 bytes long
    fileAccess,                 // the file cannot be opened, created or read
    writeFailed,                // the file (or its journal) refused a write
    diskFull,                   // the file system has no room (or the user's quota is used up)
    decryptionFailed,           // wrong key, or not a store file at all
    invalidFile,                // a database file that is not an object store
    corruptFile,                // a store file whose pages are damaged
    schemaVersionMismatch,      // the file's schema version is newer than the configuration's
    migrationRequired,          // the schema changed in a way that needs a new schema version
    migrationFailed,            // the migration or the schema change that follows it failed
    mismatchedConfiguration,    // the store is open on this thread with another key or version
    wrongThread,                // a store or record used on a thread other than the opening one
    notInWriteTransaction,      // a change made outside a write transaction
    alreadyInWriteTransaction,  // a write transaction begun inside another one
    primaryKeyExists,           // a plain add of a record whose primary key is stored
    invalidatedObject,          // a record that was deleted
    invalidType,                // an unknown record type
    invalidProperty,            // an unknown property, or one of another kind
    invalidValue,               // a value of the wrong kind for a property
    invalidPredicate,           // a predicate text that does not parse, or does not fit the type
    fileExists,                 // a copy onto an existing file
    storage,                    // any other failure of the storage engine
};

/// The fixed English description of a code.
const char* description(ObjectStoreErrorCode code);

/// Failure of an object-store operation; `what()` is the code's description,
/// followed by ": " and a detail when there is one. Never carries key material.
class ObjectStoreError : public std::runtime_error {
public:
    explicit ObjectStoreError(ObjectStoreErrorCode code, const std::string& detail = {})
        : std::runtime_error(detail.empty() ? std::string(description(code))
                                            : std::string(description(code)) + ": " + detail),
          code_(code) {}

    ObjectStoreErrorCode code() const noexcept { return code_; }

private:
    ObjectStoreErrorCode code_;
};

}  // namespace zelk::platform
