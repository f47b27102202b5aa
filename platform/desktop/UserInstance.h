#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelk::platform {

/// The per-user half of the single-instance guard: a lock that one process of the
/// user holds, `<identifier>.lock` in the user's own private runtime folder, and a
/// Unix socket beside it, `<identifier>.socket`, on which that process takes the
/// links of the user's later processes, whatever session bus each is on.
///
/// Only the effective user's own folder that nobody else may enter is used; the
/// lock is opened without following a link and must be a regular file of the user;
/// both ends of the socket check that the other is the same user (SO_PEERCRED).
class UserInstance final {
public:
    enum class Lock {
        held,         ///< this process holds the lock
        busy,         ///< another process holds it
        unavailable,  ///< there is no usable lock (see Taken::reason)
    };

    struct Taken {
        Lock lock = Lock::unavailable;
        /// Why there is no lock; empty otherwise. For the log.
        std::string reason;
    };

    /// Largest request taken, and the most links in one.
    static constexpr std::size_t kMaximumRequestSize = 64 * 1024;
    static constexpr std::size_t kMaximumLinks = 256;

    UserInstance(std::string identifier, std::filesystem::path runtimeDirectory);
    ~UserInstance();
    UserInstance(const UserInstance&) = delete;
    UserInstance& operator=(const UserInstance&) = delete;

    /// The user's runtime folder: $XDG_RUNTIME_DIR when it is set and absolute.
    static std::optional<std::filesystem::path> runtimeDirectory();

    /// Takes the lock without waiting (again, after `busy`).
    Taken take();
    /// Gives the lock up, after removing the socket when this process listens on it.
    void release();

    /// As the holder: takes requests on the socket, from processes of the same user
    /// only, and hands the links of each (none: an activation) to `deliver`, on the
    /// thread that listens (it needs Qt's event loop). False, with why, when it cannot.
    bool listen(std::function<void(std::vector<std::string> urls)> deliver, std::string& error);

    struct Sent {
        enum class Outcome {
            delivered,   ///< the holder took the links
            failed,      ///< see `error`
            holderGone,  ///< the holder ended meanwhile: this process holds the lock now
        };
        Outcome outcome = Outcome::failed;
        std::string error;
    };

    /// As another process of the user, while the lock is busy: hands the links (none:
    /// an activation) to the holder, waiting (at most `bound`) for it to listen and to
    /// take them.
    Sent send(const std::vector<std::string>& urls, std::chrono::milliseconds bound);

    /// A request as sent on the socket, and read back from one: none when it is not well formed.
    static std::string encodeRequest(const std::vector<std::string>& urls);
    static std::optional<std::vector<std::string>> decodeRequest(const std::string& request);

private:
    class Server;

    std::string identifier_;
    std::filesystem::path runtimeDirectory_;
    int directory_ = -1;
    int lock_ = -1;
    bool held_ = false;
    std::unique_ptr<Server> server_;
};

}  // namespace zelk::platform
