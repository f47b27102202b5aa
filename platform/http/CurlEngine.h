#pragma once

// Internal to ZelkHttp: the network thread of a session.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/HTTPTypes.h"
#include "platform/http/ServerTrust.h"

namespace zelk::platform::detail {

struct TransferSpec {
    URLRequest request;
    /// Write the body to this (existing, empty) file instead of memory.
    std::optional<std::filesystem::path> file;
    /// None: default evaluation with host check.
    std::optional<ServerTrustPolicy> policy;
    std::optional<std::filesystem::path> caFile;
    std::vector<std::string> connectTo;
    /// Seconds the whole transfer may take, redirects included.
    double resourceTimeout = 7 * 24 * 3600;
    HTTPHeaders additionalHeaders;
    /// Gets each chunk of the body as it arrives, in order, on the engine's
    /// thread; the body is then not kept. Unused for file transfers.
    std::function<void(Bytes)> onChunk;
    /// Decides each redirect (see RedirectHandler); called on the engine's
    /// thread. None: libcurl follows http and https redirects by itself.
    std::function<std::optional<URLRequest>(const URLRequest&, const HTTPURLResponse&)> onRedirect;
};

struct TransferResult {
    std::optional<HTTPURLResponse> response;
    Bytes data;
    std::optional<HTTPError> error;
};

/// Drives transfers on one thread of its own with a curl multi handle.
/// `done` is called exactly once per transfer, on that thread (or on the
/// calling thread when the engine has stopped).
class CurlEngine {
public:
    using Done = std::function<void(TransferResult)>;

    CurlEngine();
    ~CurlEngine();
    CurlEngine(const CurlEngine&) = delete;
    CurlEngine& operator=(const CurlEngine&) = delete;

    /// Starts a transfer; answers its id (0 when the engine has stopped; `done` has run then).
    std::uint64_t add(TransferSpec spec, Done done);
    /// Ends a transfer with the `cancelled` error, unless it has ended already.
    void cancel(std::uint64_t id);
    /// Ends every transfer with `cancelled` and stops the thread. Later adds fail at once.
    void stop();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace zelk::platform::detail
