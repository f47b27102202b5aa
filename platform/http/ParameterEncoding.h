#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <stdexcept>

#include "platform/http/HTTPTypes.h"

namespace zelk::platform {

/// Request parameters: a JSON object from names to any values.
using Parameters = nlohmann::json;

/// A parameter encoding failed (no URL, a URL that takes no query, a value JSON cannot hold).
class ParameterEncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Puts parameters into a request.
class ParameterEncoding {
public:
    using Ptr = std::shared_ptr<const ParameterEncoding>;
    virtual ~ParameterEncoding() noexcept = default;
    /// The request with the parameters applied; absent parameters leave it unchanged.
    /// Throws ParameterEncodingError.
    virtual URLRequest encode(URLRequest request, const std::optional<Parameters>& parameters) const = 0;
};

/// Form (URL) encoding: "name=value" pairs joined by "&", names sorted.
/// Nested objects become "name[key]", lists "name[]" (or "name" without
/// brackets), Booleans 1 and 0 (or true and false).
class URLEncoding final : public ParameterEncoding {
public:
    enum class Destination {
        /// GET, HEAD and DELETE carry the parameters in the query, other methods in the body.
        methodDependent,
        queryString,
        httpBody,
    };
    enum class ArrayEncoding { brackets, noBrackets };
    enum class BoolEncoding { numeric, literal };

    explicit URLEncoding(Destination destination = Destination::methodDependent,
                         ArrayEncoding arrayEncoding = ArrayEncoding::brackets,
                         BoolEncoding boolEncoding = BoolEncoding::numeric)
        : destination_(destination), arrayEncoding_(arrayEncoding), boolEncoding_(boolEncoding) {}

    /// Method-dependent destination, brackets, numeric Booleans.
    static Ptr default_();

    /// A body goes with the content type "application/x-www-form-urlencoded; charset=utf-8"
    /// unless the request has a content type already. A query is added to the
    /// URL's query (after "&" when it has one).
    URLRequest encode(URLRequest request, const std::optional<Parameters>& parameters) const override;

    /// The encoded text of the parameters (an object).
    std::string query(const Parameters& parameters) const;

    /// Percent-encodes a name or value: everything but unreserved characters, "/" and "?".
    static std::string escape(std::string_view text);

private:
    void queryComponents(const std::string& key, const nlohmann::json& value,
                         std::vector<std::pair<std::string, std::string>>& out) const;

    Destination destination_;
    ArrayEncoding arrayEncoding_;
    BoolEncoding boolEncoding_;
};

/// JSON body with the content type "application/json" (unless the request has one).
class JSONEncoding final : public ParameterEncoding {
public:
    static Ptr default_();
    URLRequest encode(URLRequest request, const std::optional<Parameters>& parameters) const override;
};

}  // namespace zelk::platform
