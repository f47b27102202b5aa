#pragma once

#include <optional>
#include <string>

namespace zelk::core {

/// The key the store is opened with, and what start-up may do with a store that
/// does not open with it. The store's key bytes are the UTF-8 bytes of a text.
struct DatabaseKey {
    /// The key text: 64 characters, so 64 key bytes.
    std::string text;
    /// The key of stores made before `text` existed: a store that opens with it,
    /// and not with `text`, is re-encrypted with `text` once, at start-up.
    std::optional<std::string> previous;
    /// False when `text` only stands in for a key that could not be read: a store
    /// that does not open with it may be encrypted with the real one, so start-up
    /// keeps it rather than delete it.
    bool authoritative = true;
};

}  // namespace zelk::core
