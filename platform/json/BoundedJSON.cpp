#include "platform/json/BoundedJSON.h"

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace zelk::platform {

namespace {

using Json = nlohmann::json;

[[noreturn]] void refuse(std::size_t byte, const std::string& reason) {
    throw Json::parse_error::create(101, byte, reason, nullptr);
}

/// Builds the tree from the parser's events as the library's own parser does
/// (a later duplicate key wins), but opens no object or array deeper than
/// `maxJSONDepth`: the parse then stops with nothing deeper built.
class BoundedTreeBuilder {
public:
    explicit BoundedTreeBuilder(Json& root) : root_(root) {}

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(Json::number_integer_t value) { return put(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return put(value); }
    bool number_float(Json::number_float_t value, const Json::string_t& /*text*/) { return put(value); }
    bool string(Json::string_t& value) { return put(std::move(value)); }
    bool binary(Json::binary_t& value) { return put(Json::binary(std::move(value))); }
    bool key(Json::string_t& key) {
        key_ = std::move(key);
        return true;
    }
    bool start_object(std::size_t /*elements*/) { return open(Json::value_t::object); }
    bool end_object() { return close(); }
    bool start_array(std::size_t /*elements*/) { return open(Json::value_t::array); }
    bool end_array() { return close(); }

    /// A syntax error, or a number beyond a double's range (which the library
    /// reports as out of range): both are text that is no JSON.
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& /*lastToken*/, const Exception& error) {
        if constexpr (std::is_same_v<Exception, Json::parse_error>) {
            throw error;
        } else {
            // "[json.exception.out_of_range.406] number overflow parsing '1e500'": the reason without its tag.
            const std::string_view text = error.what();
            const auto tagEnd = text.find("] ");
            refuse(position, std::string(tagEnd == std::string_view::npos ? text : text.substr(tagEnd + 2)));
        }
    }

private:
    /// Puts the value where the document is: the root, the end of the open
    /// array or the open object's key. Answers where it went.
    Json& add(Json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return root_;
        }
        Json& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return parent.back();
        }
        Json& slot = parent[std::move(key_)];
        slot = std::move(value);
        return slot;
    }
    bool put(Json value) {
        add(std::move(value));
        return true;
    }
    bool open(Json::value_t type) {
        if (open_.size() == maxJSONDepth) return false;
        // Only the last element of an open array is ever open itself, and it
        // closes before its array grows again: the pointers stay valid.
        open_.push_back(&add(Json(type)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    Json& root_;
    std::vector<Json*> open_;
    Json::string_t key_;
};

}  // namespace

nlohmann::json parseJSON(std::string_view text, std::size_t maxBytes) {
    if (text.size() > maxBytes) {
        refuse(0, "the text is " + std::to_string(text.size()) + " bytes long, more than " + std::to_string(maxBytes));
    }
    Json root;
    BoundedTreeBuilder builder(root);
    // The builder stops the parse only when the document goes too deep; other errors throw.
    if (!Json::sax_parse(text.data(), text.data() + text.size(), &builder)) {
        refuse(0, "objects and arrays nested deeper than " + std::to_string(maxJSONDepth) + " levels");
    }
    return root;
}

nlohmann::json parseJSON(const std::vector<std::uint8_t>& bytes, std::size_t maxBytes) {
    return parseJSON(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), maxBytes);
}

}  // namespace zelk::platform
