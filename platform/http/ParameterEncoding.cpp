/*
 * Turns a JSON parameter value into request text and puts it in the URL's query or in the body.
 * Both encoders take the request by value and return the changed copy; absent parameters return it
 * as it came. URLEncoding::encode chooses the place, query() flattens the object through the
 * recursive queryComponents() into escaped pairs and then joins them. JSONEncoding dumps the value
 * whole into the body. The encoding methods are const and change no member, so one shared instance
 * serves many requests.
 */
#include "platform/http/ParameterEncoding.h"

#include <cmath>
#include <cstdio>

#include "platform/http/URL.h"

namespace zelk::platform {

namespace {

// Whole floats lose the fraction that dump() would write: 2.0 becomes "2", while 2.5 and integers
// go through dump().
std::string numberText(const nlohmann::json& value) {
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Below 1e15 a whole double prints exactly, with at most 15 digits and a sign, so it fits
        // the buffer; larger ones keep dump()'s form.
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) {
            char text[32];
            std::snprintf(text, sizeof text, "%.0f", d);
            return text;
        }
    }
    return value.dump();
}

}  // namespace

URLEncoding::Ptr URLEncoding::default_() {
    // Never destroyed: a request's retry or teardown may still encode on another thread during exit.
    static const auto* encoding = new Ptr(std::make_shared<URLEncoding>());
    return *encoding;
}

std::string URLEncoding::escape(std::string_view text) { return percentEncode(text, "/?"); }

// Walks the value depth first and appends one pair per leaf. The key grows unescaped on the way
// down and is escaped once at the leaf: {"a":{"b":[1]}} passes "a", "a[b]", "a[b][]" and ends as
// a%5Bb%5D%5B%5D=1.
void URLEncoding::queryComponents(const std::string& key, const nlohmann::json& value,
                                  std::vector<std::pair<std::string, std::string>>& out) const {
    if (value.is_object()) {
        for (const auto& [nestedKey, nestedValue] : value.items()) {
            queryComponents(key + "[" + nestedKey + "]", nestedValue, out);
        }
    } else if (value.is_array()) {
        // An empty list, like an empty object, reaches no leaf and adds no pair, so its name is
        // absent from the text.
        for (const auto& element : value) {
            queryComponents(arrayEncoding_ == ArrayEncoding::brackets ? key + "[]" : key, element, out);
        }
    } else if (value.is_boolean()) {
        const bool flag = value.get<bool>();
        out.emplace_back(escape(key),
                         boolEncoding_ == BoolEncoding::numeric ? (flag ? "1" : "0") : (flag ? "true" : "false"));
    } else if (value.is_string()) {
        out.emplace_back(escape(key), escape(value.get<std::string>()));
    } else if (value.is_number()) {
        out.emplace_back(escape(key), escape(numberText(value)));
    } else if (value.is_null()) {
        // Null keeps its name with an empty value: "a=".
        out.emplace_back(escape(key), "");
    } else {
        throw ParameterEncodingError("URL encoding cannot hold a value of kind " + std::string(value.type_name()));
    }
}

std::string URLEncoding::query(const Parameters& parameters) const {
    if (!parameters.is_object()) throw ParameterEncodingError("parameters must be an object");
    std::vector<std::pair<std::string, std::string>> components;
    // nlohmann's object keeps its keys sorted, so the names come out sorted.
    for (const auto& [key, value] : parameters.items()) queryComponents(key, value, components);
    std::string text;
    for (const auto& [name, value] : components) {
        // Each pair adds at least "=", so the text is empty only before the first one.
        if (!text.empty()) text += '&';
        text += name + "=" + value;
    }
    return text;
}

URLRequest URLEncoding::encode(URLRequest request, const std::optional<Parameters>& parameters) const {
    if (!parameters) return request;
    bool inQuery = destination_ == Destination::queryString;
    if (destination_ == Destination::methodDependent) {
        inQuery = request.httpMethod == "GET" || request.httpMethod == "HEAD" || request.httpMethod == "DELETE";
    }
    if (inQuery) {
        auto components = URLComponents::parse(request.url);
        if (!components) throw ParameterEncodingError("the request has no valid URL");
        // Empty parameters leave the URL exactly as it was, with no stray "?" or "&".
        if (!parameters->empty()) {
            const std::string encoded = query(*parameters);
            // An existing query stays in front untouched: "a=1" with b=2 gives "a=1&b=2". A
            // present but empty query counts as none, which avoids a leading "&".
            components->percentEncodedQuery =
                components->percentEncodedQuery && !components->percentEncodedQuery->empty()
                    ? *components->percentEncodedQuery + "&" + encoded
                    : encoded;
            request.url = components->string();
        }
    } else {
        if (!request.headers.contains("Content-Type")) {
            request.headers.set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
        }
        const std::string body = query(*parameters);
        request.httpBody = Bytes(body.begin(), body.end());
    }
    return request;
}

JSONEncoding::Ptr JSONEncoding::default_() {
    // Never destroyed: a request's retry or teardown may still encode on another thread during exit.
    static const auto* encoding = new Ptr(std::make_shared<JSONEncoding>());
    return *encoding;
}

URLRequest JSONEncoding::encode(URLRequest request, const std::optional<Parameters>& parameters) const {
    if (!parameters) return request;
    std::string body;
    // dump() throws on strings that are not valid UTF-8. It runs before the header and body are
    // set, and its error is turned into the type that encode() promises.
    try {
        body = parameters->dump();
    } catch (const nlohmann::json::exception& error) {
        throw ParameterEncodingError(std::string("JSON encoding failed: ") + error.what());
    }
    if (!request.headers.contains("Content-Type")) request.headers.set("Content-Type", "application/json");
    request.httpBody = Bytes(body.begin(), body.end());
    return request;
}

}  // namespace zelk::platform
