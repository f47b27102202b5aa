/*
 * Runs a Python HTTP service as a child process and talks to it through files in a unique
 * temporary folder. The constructor makes the certificates and an empty route list, starts the
 * child, then polls for a port file before it reads the two port numbers. Scripted answers go out
 * by rewriting routes.json whole, and received requests come back by reading requests.jsonl from
 * its beginning on every query. A count of entries to skip, moved by clearLog, decides which of
 * them the public queries return. Stopping ends the child before its folder is removed, so logs
 * must be read before that.
 */
#include "tests/service/FakeService.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "tests/support/TestSupport.h"

namespace zelk::tests {

namespace {

const std::filesystem::path kSourceDir = ZELK_FAKE_SERVICE_SOURCE_DIR;

// Takes each character as unsigned char because std::tolower is undefined for negative values,
// which a plain char above 0x7F can have.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

using testsupport::readFile;

// Writes beside the target and renames over it, so a reader polling the path finds the old content
// or the new, not a half-written file. The temporary lies in the same folder because a rename
// cannot cross file systems.
void writeFileAtomically(const std::filesystem::path& path, const std::string& content) {
    const auto temporary = path.string() + ".tmp";
    {
        // The inner scope closes the stream, and so flushes it, before the rename.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out) throw std::runtime_error("fake service: cannot write " + temporary);
    }
    std::filesystem::rename(temporary, path);
}

/// Runs a program with its output and error appended to `output`.
platform::Process spawn(const std::vector<std::string>& arguments, const std::filesystem::path& output) {
    // O_CLOEXEC keeps this descriptor from leaking into other programs the test process starts.
    // The parent closes its own copy whether or not the spawn succeeds.
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("fake service: cannot open " + output.string());
    try {
        auto process = platform::Process::spawn({.arguments = arguments,
                                                 .output = platform::Stream::descriptor(fd),
                                                 .error = platform::Stream::sameAsOutput()});
        ::close(fd);
        return process;
    } catch (const std::exception& error) {
        ::close(fd);
        throw std::runtime_error("fake service: cannot run " + arguments.front() + ": " + error.what());
    }
}

}  // namespace

// Leaves out unset options, while the status is written in every case. The order of the steps sets
// precedence: `extra` replaces keys written above it, so an extra "status" beats the field, but a
// body key written after it replaces the same key from `extra`.
nlohmann::json Route::toJSON() const {
    nlohmann::json route = nlohmann::json::object();
    if (method) route["method"] = *method;
    if (path) route["path"] = *path;
    if (pathPrefix) route["pathPrefix"] = *pathPrefix;
    if (host) route["host"] = *host;
    if (query) route["query"] = *query;
    if (times) route["times"] = *times;
    if (delay > 0) route["delay"] = delay;
    if (drop) route["drop"] = true;
    if (hold) route["hold"] = *hold;
    if (stallAfter) route["stallAfter"] = *stallAfter;
    if (endless) route["endless"] = true;
    if (trickle) route["trickle"] = *trickle;
    route["status"] = status;
    if (!headers.empty()) route["headers"] = headers;
    // update() throws on anything but an object, so an `extra` that was set to null is passed
    // over.
    if (extra.is_object()) route.update(extra);
    if (json) {
        route["json"] = *json;
    } else if (body) {
        route["body"] = *body;
    } else if (bytes) {
        static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string encoded;
        std::size_t i = 0;
        const auto& b = *bytes;
        // Base64, three bytes to four characters: 4D 61 6E becomes "TWFu". Writing the test as i +
        // 2 < size, not i < size - 2, avoids unsigned wrap-around for bodies shorter than two
        // bytes.
        for (; i + 2 < b.size(); i += 3) {
            const unsigned n = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
            encoded += {alphabet[(n >> 18) & 63], alphabet[(n >> 12) & 63], alphabet[(n >> 6) & 63], alphabet[n & 63]};
        }
        // One byte left over gives two characters and two pads (4D becomes "TQ=="); two left over
        // give three and one pad (4D 61 becomes "TWE=").
        if (i + 1 == b.size()) {
            const unsigned n = b[i] << 16;
            encoded += {alphabet[(n >> 18) & 63], alphabet[(n >> 12) & 63], '=', '='};
        } else if (i + 2 == b.size()) {
            const unsigned n = (b[i] << 16) | (b[i + 1] << 8);
            encoded += {alphabet[(n >> 18) & 63], alphabet[(n >> 12) & 63], alphabet[(n >> 6) & 63], '='};
        }
        route["bodyBase64"] = encoded;
    } else if (bodyFile) {
        route["bodyFile"] = bodyFile->string();
    }
    return route;
}

// Only the name asked for is lowered here; the lookup relies on the log holding its field names in
// lower case already.
std::optional<std::string> LoggedRequest::header(std::string_view name) const {
    if (auto it = headers.find(lower(std::string(name))); it != headers.end()) return it->second;
    return std::nullopt;
}

// An empty body gives null. Malformed text does not throw but gives a discarded value, which
// is_null() does not report; test it with is_discarded().
nlohmann::json LoggedRequest::jsonBody() const {
    if (body.empty()) return nullptr;
    return nlohmann::json::parse(body, nullptr, false);
}

FakeService::FakeService() : FakeService(Options{}) {}

FakeService::FakeService(Options options) : options_(std::move(options)) {
    directory_ = testsupport::makeUniqueDirectory(std::filesystem::temp_directory_path(), "zelk-fake-service");
    const auto output = directory_ / "service.log";
    // The destructor does not run when a constructor throws, so the folder has to be removed here.
    try {
        makePKI(directory_ / "pki", options_.extraSANs);
    } catch (...) {
        std::filesystem::remove_all(directory_);
        throw;
    }

    // Written before the child starts, so that a route list exists from its first moment.
    writeFileAtomically(directory_ / "routes.json", R"({"routes": []})");
    const auto chain = options_.certificateChain ? *options_.certificateChain : directory_ / "pki" / "chain.pem";
    const auto key = options_.privateKey ? *options_.privateKey : serverKey();
    // The service ends by itself (removing its folder) should this process die without stopping it.
    process_ = spawn({"/usr/bin/python3", (kSourceDir / "fake_service.py").string(), "--dir", directory_.string(),
                      "--cert", chain.string(), "--key", key.string(), "--watch-parent", std::to_string(::getpid())},
                     output);

    const auto deadline = std::chrono::steady_clock::now() + options_.startTimeout;
    const auto portFile = directory_ / "port";
    // The port file is the sign of readiness. Each round also checks whether the child has exited,
    // so an early failure is reported at once instead of after the whole time-out.
    while (!std::filesystem::exists(portFile)) {
        if (process_->waitFor(std::chrono::milliseconds(0))) {
            process_.reset();
            const auto text = serviceOutput();
            std::filesystem::remove_all(directory_);
            throw std::runtime_error("fake service: exited before listening: " + text);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // The output is read before stop(), which deletes the log along with the folder.
            const auto text = serviceOutput();
            stop();
            throw std::runtime_error("fake service: not listening in time: " + text);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    port_ = std::stoi(readFile(portFile));
    // There is no separate wait for this file: it must be complete by the time the port file
    // appears, as std::stoi throws on empty text.
    httpPort_ = std::stoi(readFile(directory_ / "http-port"));
}

FakeService::~FakeService() { stop(); }

// Blocks until the script ends. Its log is deleted on success; on failure it stays in `directory`
// and its text goes into the exception.
void FakeService::makePKI(const std::filesystem::path& directory, const std::vector<std::string>& extraSANs) {
    std::filesystem::create_directories(directory);
    const auto output = directory / "make-pki.log";
    std::vector<std::string> arguments{"/bin/bash", (kSourceDir / "make-pki.sh").string(), directory.string()};
    arguments.insert(arguments.end(), extraSANs.begin(), extraSANs.end());
    if (!spawn(arguments, output).wait().success()) {
        throw std::runtime_error("fake service: make-pki.sh failed: " + readFile(output));
    }
    std::error_code ignored;
    std::filesystem::remove(output, ignored);
}

// Routes and the log position carry over from one test to the next, so each user should set its
// own routes and call clearLog() first.
FakeService& FakeService::shared() {
    static FakeService service;
    return service;
}

// Can be called again, as the destructor does after an explicit stop: the process is reset by
// then, and removing a folder that is gone is no error.
void FakeService::stop() {
    if (process_) {
        process_->terminate(std::chrono::seconds(5));
        process_.reset();
    }
    if (!directory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
}

std::string FakeService::baseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string FakeService::url(std::string_view path) const { return baseURL() + std::string(path); }

std::string FakeService::domainURL(std::string_view domain) { return "https://" + std::string(domain); }

std::string FakeService::httpURL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(httpPort_) + std::string(path);
}

std::string FakeService::connectTo() const { return "::127.0.0.1:" + std::to_string(port_); }

std::string FakeService::httpConnectTo(int port) const {
    return ":" + std::to_string(port) + ":127.0.0.1:" + std::to_string(httpPort_);
}

// The signal is an empty file: release("a") creates release-a in the service's folder. The name
// becomes part of a file name, so it must not contain a slash.
void FakeService::release(std::string_view hold) {
    writeFileAtomically(directory_ / ("release-" + std::string(hold)), "");
}

// Overwrites values already set, and stop() does not restore them.
void FakeService::exportEnvironment() const {
    ::setenv("ZELK_HTTP_CA_FILE", rootCertificate().c_str(), 1);
    ::setenv("ZELK_HTTP_CONNECT_TO", connectTo().c_str(), 1);
}

// Keeps a copy because addRoute() rebuilds the whole list from it.
void FakeService::setRoutes(const std::vector<Route>& routes) {
    routes_ = routes;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& route : routes_) list.push_back(route.toJSON());
    writeFileAtomically(directory_ / "routes.json", nlohmann::json{{"routes", list}}.dump(2));
}

void FakeService::addRoute(const Route& route) {
    auto routes = routes_;
    routes.push_back(route);
    setRoutes(routes);
}

std::vector<LoggedRequest> FakeService::allRequests() const {
    std::vector<LoggedRequest> result;
    const std::string content = readFile(directory_ / "requests.jsonl");
    std::size_t start = 0;
    while (start < content.size()) {
        const auto end = content.find('\n', start);
        // The unfinished tail is picked up by a later call, since every call reads from the start.
        if (end == std::string::npos) break;  // a line still being written
        const auto entry = nlohmann::json::parse(content.substr(start, end - start), nullptr, false);
        // Advances before the check below, so a malformed line is skipped rather than parsed again
        // forever.
        start = end + 1;
        if (entry.is_discarded()) continue;
        LoggedRequest request;
        request.seq = entry.value("seq", 0);
        request.scheme = entry.value("scheme", "");
        request.method = entry.value("method", "");
        request.path = entry.value("path", "");
        request.query = entry.value("query", "");
        request.host = entry.value("host", "");
        const auto headers = entry.value("headers", nlohmann::json::object());
        for (const auto& [name, value] : headers.items()) {
            if (value.is_string()) request.headers[name] = value.get<std::string>();
        }
        request.body = entry.value("body", "");
        const std::string encoded = entry.value("bodyBase64", "");
        std::uint32_t buffer = 0;
        int bits = 0;
        // Each character adds 6 bits, and a byte is taken once 8 are there. For "TWE=", T and W
        // make 12 bits and yield 4D, leaving 4; E makes 10 and yields 61. The pad is skipped and
        // the last 2 bits are dropped.
        for (char c : encoded) {
            int value = -1;
            if (c >= 'A' && c <= 'Z') value = c - 'A';
            else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
            else if (c >= '0' && c <= '9') value = c - '0' + 52;
            else if (c == '+') value = 62;
            else if (c == '/') value = 63;
            if (value < 0) continue;
            buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                request.bodyBytes.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
            }
        }
        // The type checks leave these empty when the log holds null, where value() with a number
        // as default would throw.
        if (entry.contains("route") && entry["route"].is_number()) request.route = entry["route"].get<int>();
        if (entry.contains("status") && entry["status"].is_number()) request.status = entry["status"].get<int>();
        result.push_back(std::move(request));
    }
    return result;
}

std::vector<LoggedRequest> FakeService::requests() const {
    auto all = allRequests();
    // With an offset of 3 and five entries, the last two are returned. The check also keeps the
    // iterator below from passing the end.
    if (logOffset_ >= all.size()) return {};
    return {all.begin() + static_cast<std::ptrdiff_t>(logOffset_), all.end()};
}

std::vector<LoggedRequest> FakeService::requests(std::string_view path) const {
    auto all = requests();
    all.erase(std::remove_if(all.begin(), all.end(), [&](const LoggedRequest& r) { return r.path != path; }),
              all.end());
    return all;
}

bool FakeService::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Checked before the deadline, so even a zero time-out looks at the log once. Only
        // requests since the last clearLog() count.
        if (requests().size() >= count) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Leaves the log file alone and skips what it holds now. A request logged after this call still
// shows up, even if it was sent before.
void FakeService::clearLog() { logOffset_ = allRequests().size(); }

std::string FakeService::serviceOutput() const { return readFile(directory_ / "service.log"); }

}  // namespace zelk::tests
