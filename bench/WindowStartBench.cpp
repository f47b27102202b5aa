// The application's start as a person meets it, against a bare Qt window in
// turns within one run: each program is started on a private X server, with a
// home, settings and buses of its own and the application's store holding
// 6,000 servers; measured are the time from the start to its window being
// viewable (the window tree polled through the X server), in every turn, and
// its resident memory once it has idled for 10 s after that, in the first
// turns. `ratio` is application / bare window, for the time and for the memory.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ApplicationStoreKey.h"
#include "BenchSupport.h"
#include "StoredCatalogue.h"
#include "ZelkAppCore/database/ApplicationSupport.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/RemoteConfigHelper.h"
#include "ZelkVPN/base/SystemInformation.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/keychain/FileKeychainBackend.h"
#include "platform/process/Process.h"
#include "tests/fixtures/dbus/PrivateBuses.h"
#include "tests/support/TestSupport.h"

using namespace zelk::bench;
namespace fs = std::filesystem;
using zelk::platform::Process;

namespace {

constexpr std::size_t kServers = 6000;
// Every turn times both starts; the first kMemoryTurns also let both idle and read their memory.
constexpr int kTurns = 15;
constexpr int kMemoryTurns = 5;
constexpr auto kPollInterval = std::chrono::milliseconds(2);
constexpr auto kWindowBound = std::chrono::seconds(30);
constexpr auto kIdle = std::chrono::seconds(10);
constexpr const char* kAppTitle = "ZelkVPN";
constexpr const char* kBareTitle = "Bare window";

/// Reads from `fd` up to the first line's end, within `bound`; none when it does not come.
std::optional<std::string> firstLine(int fd, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    std::string text;
    while (text.find('\n') == std::string::npos && Clock::now() < deadline) {
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[256];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    if (text.find('\n') == std::string::npos) return std::nullopt;
    return text.substr(0, text.find('\n'));
}

/// The top-level windows of one X display, looked at through one connection.
class WindowTree {
public:
    explicit WindowTree(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
        if (xcb_connection_has_error(connection_)) {
            xcb_disconnect(connection_);
            throw std::runtime_error("cannot reach the X display " + display);
        }
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        pidAtom_ = atom("_NET_WM_PID");
        nameAtom_ = atom("_NET_WM_NAME");
        utf8Atom_ = atom("UTF8_STRING");
    }
    ~WindowTree() { xcb_disconnect(connection_); }
    WindowTree(const WindowTree&) = delete;
    WindowTree& operator=(const WindowTree&) = delete;

    /// Whether a top-level window of process `pid` titled `title` is viewable.
    /// The requests of one look go out together: it costs two or three round trips.
    bool shows(pid_t pid, const std::string& title) {
        xcb_generic_error_t* error = nullptr;
        auto* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), &error);
        std::free(error);
        if (!tree) return false;
        const int count = xcb_query_tree_children_length(tree);
        const xcb_window_t* children = xcb_query_tree_children(tree);
        std::vector<xcb_get_window_attributes_cookie_t> attributes(static_cast<std::size_t>(count));
        std::vector<xcb_get_property_cookie_t> pids(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            attributes[i] = xcb_get_window_attributes(connection_, children[i]);
            pids[i] = xcb_get_property(connection_, 0, children[i], pidAtom_, XCB_ATOM_CARDINAL, 0, 1);
        }
        std::vector<xcb_window_t> candidates;
        for (int i = 0; i < count; ++i) {
            auto* state = xcb_get_window_attributes_reply(connection_, attributes[i], &error);
            std::free(error);
            error = nullptr;
            auto* owner = xcb_get_property_reply(connection_, pids[i], &error);
            std::free(error);
            error = nullptr;
            const bool viewable = state && state->map_state == XCB_MAP_STATE_VIEWABLE;
            const bool ours =
                owner && owner->format == 32 && xcb_get_property_value_length(owner) == 4 &&
                *static_cast<const std::uint32_t*>(xcb_get_property_value(owner)) == static_cast<std::uint32_t>(pid);
            if (viewable && ours) candidates.push_back(children[i]);
            std::free(state);
            std::free(owner);
        }
        std::free(tree);
        for (const xcb_window_t window : candidates) {
            if (this->title(window) == title) return true;
        }
        return false;
    }

private:
    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        if (!reply) throw std::runtime_error(std::string("cannot name the X atom ") + name);
        const xcb_atom_t atom = reply->atom;
        std::free(reply);
        return atom;
    }

    std::string title(xcb_window_t window) {
        xcb_generic_error_t* error = nullptr;
        auto* reply = xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, nameAtom_, utf8Atom_, 0, 256), &error);
        std::free(error);
        if (!reply) return {};
        std::string text(static_cast<const char*>(xcb_get_property_value(reply)),
                         static_cast<std::size_t>(xcb_get_property_value_length(reply)));
        std::free(reply);
        return text;
    }

    xcb_connection_t* connection_;
    xcb_window_t root_ = 0;
    xcb_atom_t pidAtom_ = 0, nameAtom_ = 0, utf8Atom_ = 0;
};

/// What one start measured.
struct Start {
    double seconds = 0;
    double residentMB = 0;
};

/// The resident memory of process `pid` (VmRSS), in MB.
double residentMB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    throw std::runtime_error("no resident memory of process " + std::to_string(pid));
}

/// Everything the starts share for the whole run: a private home with the
/// settings of a user past the first-run screens, the application's store
/// filled with the catalogue, private buses and a private X server.
class Session {
public:
    Session() {
        createDirectories();
        fillStore();
        writeSettings();
        startXServer();
        windows_ = std::make_unique<WindowTree>(display_);
        environment_ = {
            "HOME=" + home_.path().string(),
            "XDG_CONFIG_HOME=" + (home_ / "config").string(),
            "XDG_DATA_HOME=" + (home_ / "data").string(),
            "XDG_CACHE_HOME=" + (home_ / "cache").string(),
            "XDG_RUNTIME_DIR=" + (home_ / "runtime").string(),
            "DISPLAY=" + display_,
            "LANG=C.UTF-8",
            // A plain look: no desktop theme, scale 1.
            "QT_QPA_PLATFORM=xcb",
            "QT_QPA_PLATFORMTHEME=",
            "QT_SCALE_FACTOR=1",
            "QT_AUTO_SCREEN_SCALE_FACTOR=0",
            "ZELK_RESOURCE_DIR=" + std::string(ZELK_BENCH_APP_RESOURCES),
            // The program counts as installed where it lies: no offer to move it.
            "ZELK_APPLICATIONS_DIR=" + fs::path(ZELK_BENCH_APP).parent_path().string(),
            // No service to reach: the domain lookup fails at once, and any
            // request that is made all the same goes to a closed port on loopback.
            "ZELK_API_DOMAIN=ERROR:4",
            "ZELK_QUORVEX_ENDPOINT=http://127.0.0.1:9/appevent",
            "ZELK_HTTP_CONNECT_TO=::127.0.0.1:9",
            // The keychain that holds the store's key.
            "ZELK_KEYCHAIN_BACKEND=file",
            std::string(zelk::platform::FileKeychainBackend::kStoreFileSetting) + "=" + keychainFile().string(),
            std::string(zelk::platform::FileKeychainBackend::kKeyFileSetting) + "=" + keychainKeyFile().string(),
        };
        for (auto& entry : buses_.environment()) environment_.push_back(std::move(entry));
    }

    ~Session() {
        windows_.reset();
        if (xServer_) xServer_->terminate(std::chrono::seconds(5));
    }

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    /// Starts `program`, waits for its window titled `title` to be viewable,
    /// lets it idle and reads its memory when asked to, and ends it.
    Start measure(const std::string& program, const std::string& title, bool readMemory) {
        const auto log = home_ / "output.log";
        const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (output < 0) throw std::runtime_error("cannot write " + log.string());
        zelk::platform::SpawnOptions options;
        options.arguments = {program};
        options.environment = environment_;
        options.output = zelk::platform::Stream::descriptor(output);
        options.error = zelk::platform::Stream::sameAsOutput();
        options.newProcessGroup = true;

        const auto started = Clock::now();
        Process child = Process::spawn(options);
        ::close(output);
        Start start;
        while (!windows_->shows(child.pid(), title)) {
            if (child.waitFor(std::chrono::milliseconds(0))) {
                throw std::runtime_error(program + " ended before its window showed:\n" + tail(log));
            }
            if (Clock::now() - started > kWindowBound) {
                end(child);
                throw std::runtime_error(program + " showed no window titled \"" + title + "\":\n" + tail(log));
            }
            std::this_thread::sleep_for(kPollInterval);
        }
        start.seconds = secondsSince(started);

        if (readMemory) {
            std::this_thread::sleep_for(kIdle);
            if (child.waitFor(std::chrono::milliseconds(0))) {
                throw std::runtime_error(program + " ended while idle:\n" + tail(log));
            }
            start.residentMB = residentMB(child.pid());
        }
        end(child);
        return start;
    }

    /// How many servers the application's store holds.
    std::size_t storedServers() const {
        zelk::core::DBHelper db(supportedProtocols(), storeKey_);
        db.initiliazeRealm();
        return db.servers(std::nullopt, {}, "").size();
    }

private:
    static std::vector<std::string> supportedProtocols() {
        std::vector<std::string> protocols;
        for (const auto& protocol : zelk::app::supportedVPNProtocols()) protocols.push_back(protocol.rawValue());
        return protocols;
    }

    /// Ends the program and whatever it started in its process group (signalled
    /// while the group leader is not yet reaped, so the group is still ours).
    static void end(Process& child) {
        ::kill(-child.pid(), SIGTERM);
        child.terminate(std::chrono::seconds(5));
    }

    static std::string tail(const fs::path& log) {
        std::ifstream in(log);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        constexpr std::size_t kKept = 2000;
        return text.size() > kKept ? text.substr(text.size() - kKept) : text;
    }

    fs::path keychainFile() const { return home_ / "keychain" / "items.zkc"; }
    fs::path keychainKeyFile() const { return home_ / "keychain-key" / "keychain.key"; }

    void createDirectories() {
        for (const char* folder : {"config", "data", "cache"}) fs::create_directories(home_ / folder);
        fs::create_directories(home_ / "runtime");
        ::chmod((home_ / "runtime").c_str(), 0700);
    }

    /// The store where the application finds it (its data folder, under the
    /// bundle's identifier) and with the key it finds in its keychain.
    void fillStore() {
        zelk::core::setApplicationSupportDirectoryOverride(home_ / "data");
        storeKey_ = zelk::bench::applicationStoreKey(
            zelk::platform::FileKeychainBackend::make({.storeFile = keychainFile(), .keyFile = keychainKeyFile()}));
        zelk::core::DBHelper db(supportedProtocols(), storeKey_);
        db.initiliazeRealm();
        storeGeneratedCatalogue(db, kServers);
        zelk::platform::RunLoop::drain();
        if (db.servers(std::nullopt, {}, "").size() != kServers)
            throw std::runtime_error("the catalogue was not stored");
    }

    /// A user past the first-run screens, whose stored servers are those of
    /// this version (so they are not replaced by the shipped list).
    void writeSettings() const {
        using zelk::app::DefaultsKeys;
        zelk::platform::UserDefaults defaults(zelk::app::applicationBundleIdentifier, home_ / "config");
        for (const auto* key : {&DefaultsKeys::didShowPresetsIntro(), &DefaultsKeys::didShowMFAOnboarding(),
                                &DefaultsKeys::appDataCollectionAccepted()}) {
            defaults.set(true, key->keyPath);
        }
        const auto version = zelk::app::shortVersionString(*zelk::platform::Bundle::main());
        if (!version) throw std::runtime_error("the application has no version");
        defaults.set(*version, DefaultsKeys::prebundledServersLatestUsedVersion().keyPath);
        if (!defaults.synchronize()) throw std::runtime_error("cannot write the settings");
    }

    /// Xvfb picks a free display number itself and writes it to its output.
    void startXServer() {
        zelk::platform::SpawnOptions options;
        options.arguments = {"/usr/bin/Xvfb", "-displayfd", "1",  "-noreset", "-screen", "0",
                             "1280x800x24",   "-nolisten",  "tcp"};
        options.output = zelk::platform::Stream::pipe();
        options.error = zelk::platform::Stream::null();
        xServer_ = std::make_unique<Process>(Process::spawn(options));
        const auto number = firstLine(xServer_->output(), std::chrono::seconds(20));
        if (!number || number->empty()) throw std::runtime_error("Xvfb did not start");
        display_ = ":" + *number;
    }

    zelk::testsupport::TemporaryDirectory home_{"zelk-bench-window"};
    zelk::testsupport::PrivateBuses buses_;
    std::unique_ptr<Process> xServer_;
    std::string display_;
    std::unique_ptr<WindowTree> windows_;
    std::vector<std::string> environment_;
    zelk::core::DatabaseKey storeKey_;
};

std::unique_ptr<Session> gSession;
std::optional<std::string> gSessionFailure;

/// The samples of the turns: each turn starts the application and the bare
/// window once, the bare window first every other turn; the first turns read
/// the memory too.
struct Turns {
    std::vector<double> appSeconds, bareSeconds, appMB, bareMB;
    std::optional<std::string> failure;

    bool empty() const { return appSeconds.empty(); }

    /// One turn; answers the application's start time, or none when a start
    /// failed (the failure is kept).
    std::optional<double> runOne(Session& session) {
        static bool bareFirst = true;
        const bool readMemory = appMB.size() < static_cast<std::size_t>(kMemoryTurns);
        try {
            const auto [app, bare] = inTurns(
                bareFirst, [&] { return session.measure(ZELK_BENCH_APP, kAppTitle, readMemory); },
                [&] { return session.measure(ZELK_BENCH_BARE_WINDOW, kBareTitle, readMemory); });
            appSeconds.push_back(app.seconds);
            bareSeconds.push_back(bare.seconds);
            if (readMemory) {
                appMB.push_back(app.residentMB);
                bareMB.push_back(bare.residentMB);
            }
            return app.seconds;
        } catch (const std::exception& error) {
            failure = error.what();
            return std::nullopt;
        }
    }

    /// The application must have kept the catalogue: a start over fewer servers measures another thing.
    void checkStore(const Session& session) {
        if (failure || empty()) return;
        const std::size_t stored = session.storedServers();
        if (stored != kServers) failure = "the application left " + std::to_string(stored) + " servers in its store";
    }
};

Turns gTurns;

void BM_StartToVisibleWindow(benchmark::State& state) {
    Session* session = setUpOnce(state, gSession, gSessionFailure);
    if (!session) return;
    for (auto _ : state) {
        const auto seconds = gTurns.runOne(*session);
        if (!seconds) {
            state.SkipWithError(gTurns.failure->c_str());
            break;
        }
        state.SetIterationTime(*seconds);
    }
    gTurns.checkStore(*session);
    if (gTurns.failure) {
        if (!state.error_occurred()) state.SkipWithError(gTurns.failure->c_str());
        return;
    }
    state.counters["start_ms"] = median(gTurns.appSeconds) * 1e3;
    state.counters["bare_start_ms"] = median(gTurns.bareSeconds) * 1e3;
    state.counters["ratio"] = median(gTurns.appSeconds) / median(gTurns.bareSeconds);
    state.counters["goal"] = 2;
}

// Reads the memory the turns above measured; run alone (a filter), it runs the turns itself.
// Its time says nothing: its counters are its report.
void BM_IdleMemory(benchmark::State& state) {
    Session* session = setUpOnce(state, gSession, gSessionFailure);
    if (!session) return;
    for (auto _ : state) {
        if (gTurns.empty()) {
            while (!gTurns.failure && gTurns.appMB.size() < static_cast<std::size_t>(kMemoryTurns)) {
                gTurns.runOne(*session);
            }
            gTurns.checkStore(*session);
        }
    }
    if (gTurns.failure) {
        state.SkipWithError(gTurns.failure->c_str());
        return;
    }
    state.counters["rss_mb"] = median(gTurns.appMB);
    state.counters["bare_rss_mb"] = median(gTurns.bareMB);
    state.counters["ratio"] = median(gTurns.appMB) / median(gTurns.bareMB);
    state.counters["goal"] = 2.5;
}

BENCHMARK(BM_StartToVisibleWindow)->Iterations(kTurns)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    ::setenv("ZELK_RESOURCE_DIR", ZELK_BENCH_APP_RESOURCES, 1);
    zelk::platform::Bundle::setMain(zelk::app::makeApplicationBundle());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gSession.reset();
    zelk::core::setApplicationSupportDirectoryOverride(std::nullopt);
    zelk::platform::Bundle::setMain(nullptr);
    return 0;
}
