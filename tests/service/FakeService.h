#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/Process.h"

namespace zelk::tests {

/// One scripted answer of the fake service (see fake_service.py for the format).
struct Route {
    std::optional<std::string> method;
    /// Exact path, or any path that starts with `pathPrefix`.
    std::optional<std::string> path;
    std::optional<std::string> pathPrefix;
    /// The Host field without its port.
    std::optional<std::string> host;
    /// The exact query text.
    std::optional<std::string> query;
    /// Answer this many times, then let later routes answer.
    std::optional<int> times;
    /// Seconds to wait before answering.
    double delay = 0;
    /// Close the connection without answering.
    bool drop = false;
    /// Answer only once `FakeService::release` of this name was called (at most 30 s after the request).
    std::optional<std::string> hold;
    /// Send the head and this many bytes of the body, then nothing more (for 30 s).
    std::optional<int> stallAfter;
    /// After the head, body bytes without end until the client leaves, as fast as they
    /// go (`endless`) or one every `trickle` seconds; chunked unless `headers` declare a length.
    bool endless = false;
    std::optional<double> trickle;
    int status = 200;
    std::map<std::string, std::string> headers;
    /// The body: JSON, text, bytes or a file (the first one set).
    std::optional<nlohmann::json> json;
    std::optional<std::string> body;
    std::optional<std::vector<std::uint8_t>> bytes;
    std::optional<std::filesystem::path> bodyFile;
    /// More keys of the route, merged in last (the sign-in steps: see fake_service.py).
    nlohmann::json extra = nlohmann::json::object();

    nlohmann::json toJSON() const;
};

/// One request as the service received it.
struct LoggedRequest {
    int seq = 0;
    /// "https", or "http" for the plain HTTP listener.
    std::string scheme;
    std::string method;
    std::string path;
    std::string query;
    /// The Host field without its port.
    std::string host;
    /// Field names in lower case.
    std::map<std::string, std::string> headers;
    std::string body;
    std::vector<std::uint8_t> bodyBytes;
    /// The index of the route that answered; none for the 404 of an unrouted request.
    std::optional<int> route;
    /// The status answered; none when the connection was dropped.
    std::optional<int> status;

    /// A header field by name, in any case.
    std::optional<std::string> header(std::string_view name) const;
    /// The body parsed as JSON (null when it is none).
    nlohmann::json jsonBody() const;
};

/// The fake of the service's HTTP API: an HTTPS server on 127.0.0.1 with an
/// ephemeral port and a test PKI made for it, and the same routes over plain
/// HTTP on a second port, run as a child process for the life of the object.
/// Routes match the Host field too, so it also plays websites. Not
/// thread-safe; use from the test's thread.
///
///     zelk::tests::FakeService service;
///     service.exportEnvironment();   // the HTTP layer now trusts it and reaches *.zelk.test through it
///     service.setRoutes({{.method = "GET", .path = "/v1/servers", .json = nlohmann::json::array()}});
///     ... requests to https://zelk.test/v1/servers or service.url("/v1/servers") ...
///     ASSERT_TRUE(service.waitForRequests(1));
///     EXPECT_EQ(service.requests().front().header("user-agent"), "...");
class FakeService {
public:
    struct Options {
        /// More subject alternative names of the server certificate ("DNS:x.test", "IP:127.0.0.2").
        std::vector<std::string> extraSANs;
        /// Serve this PEM chain and key instead of the made ones (the PKI is made all the same).
        std::optional<std::filesystem::path> certificateChain;
        std::optional<std::filesystem::path> privateKey;
        /// Longest wait for the service to listen.
        std::chrono::milliseconds startTimeout = std::chrono::seconds(20);
    };

    /// The test domains the server certificate covers (with their subdomains);
    /// `exportEnvironment` sends every connection to any host to the service.
    static constexpr const char* testDomain = "zelk.test";
    static constexpr const char* alternateTestDomain = "zelk-alt.test";

    /// Makes the PKI and starts the service; throws std::runtime_error (with the
    /// service's output) when it does not listen within the time-out.
    FakeService();
    explicit FakeService(Options options);
    /// Stops the service and removes its folder.
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    /// Makes another test PKI (make-pki.sh) in `directory`: root.pem/.der/.key,
    /// leaf.pem/.der/.key and chain.pem, the leaf for the loopback names, the
    /// test domains and `extraSANs`. Throws std::runtime_error when it fails.
    static void makePKI(const std::filesystem::path& directory, const std::vector<std::string>& extraSANs = {});

    /// One service for the whole test process, started on first use.
    static FakeService& shared();

    void stop();
    bool isRunning() const { return process_.has_value(); }

    int port() const { return port_; }
    /// The port of the plain HTTP listener.
    int httpPort() const { return httpPort_; }
    /// "https://127.0.0.1:<port>".
    std::string baseURL() const;
    /// baseURL() followed by `path`.
    std::string url(std::string_view path) const;
    /// "http://127.0.0.1:<httpPort>" followed by `path`.
    std::string httpURL(std::string_view path) const;
    /// "https://<domain>" for a test domain; reached through `connectTo()`.
    static std::string domainURL(std::string_view domain = testDomain);
    const std::filesystem::path& directory() const { return directory_; }

    /// The test PKI: the root CA (PEM and DER) and the server certificate and key.
    std::filesystem::path rootCertificate() const { return directory_ / "pki" / "root.pem"; }
    std::filesystem::path rootCertificateDER() const { return directory_ / "pki" / "root.der"; }
    std::filesystem::path rootKey() const { return directory_ / "pki" / "root.key"; }
    std::filesystem::path serverCertificate() const { return directory_ / "pki" / "leaf.pem"; }
    std::filesystem::path serverCertificateDER() const { return directory_ / "pki" / "leaf.der"; }
    std::filesystem::path serverKey() const { return directory_ / "pki" / "leaf.key"; }

    /// The connection redirection that sends every host's connections to the service: "::127.0.0.1:<port>".
    std::string connectTo() const;
    /// The connection redirection that sends connections to any host on `port`
    /// to the plain HTTP listener: ":<port>:127.0.0.1:<httpPort>". List it
    /// before `connectTo()`, which matches every port.
    std::string httpConnectTo(int port) const;
    /// Sets ZELK_HTTP_CA_FILE (the root CA) and ZELK_HTTP_CONNECT_TO (`connectTo()`)
    /// for this process. Call before requests are made (setenv is not thread-safe).
    void exportEnvironment() const;

    /// Replaces the scripted answers.
    void setRoutes(const std::vector<Route>& routes);
    /// Adds an answer after the others.
    void addRoute(const Route& route);
    void clearRoutes() { setRoutes({}); }
    /// Lets the requests held under `hold` be answered.
    void release(std::string_view hold);

    /// Requests received since the start (or the last `clearLog`), in order.
    std::vector<LoggedRequest> requests() const;
    std::vector<LoggedRequest> requests(std::string_view path) const;
    /// Waits until at least `count` requests are logged; false after `timeout`.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    /// Forgets the requests logged so far.
    void clearLog();

private:
    std::vector<LoggedRequest> allRequests() const;
    std::string serviceOutput() const;

    Options options_;
    std::filesystem::path directory_;
    std::optional<platform::Process> process_;
    int port_ = 0;
    int httpPort_ = 0;
    std::vector<Route> routes_;
    std::size_t logOffset_ = 0;
};

}  // namespace zelk::tests
