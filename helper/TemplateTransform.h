#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "helper/ZelkOVPNConfigProvider/ConfigFileCreator.h"
#include "platform/process/Process.h"

namespace zelk::helper {

/// Applies a connection's template in a child process with limits, so that a
/// template written to spin or to grow cannot hold the daemon's queue or take
/// its memory. The child is the daemon's own program in its transform mode
/// (`childMain`); it binds itself with the limits and gives up every privilege
/// (TransformSandbox) before anything else, then reads the input on its
/// standard input and writes the configuration, or the generator's error
/// text, on its standard output. A child that cannot do so ends without an
/// answer: the template is refused.
class TemplateTransform final : public std::enable_shared_from_this<TemplateTransform> {
public:
    using Ptr = std::shared_ptr<TemplateTransform>;

    /// The argument that starts the daemon's program in its transform mode.
    static constexpr const char* childArgument = "--transform-template";

    struct Limits {
        /// Processor time of the child (RLIMIT_CPU); it is killed past it.
        std::chrono::seconds cpu{2};
        /// Memory the transform may allocate.
        std::size_t memoryBytes = std::size_t{128} << 20;
        /// How long the parent waits for the child before it kills it.
        std::chrono::milliseconds wall{5000};
        /// The largest configuration taken.
        std::size_t outputBytes = std::size_t{1} << 20;
    };

    /// The configuration, or the failure: ConfigFileCreator::Error when the
    /// generator refused the template, OvpnDriver::ConnectError
    /// (invalidConfig) when the template went past a limit, or the error of
    /// starting the child.
    struct Result {
        std::vector<std::uint8_t> configuration;
        std::exception_ptr error;
    };
    using Completion = std::function<void(Result)>;

    /// Starts a child of `program` in the transform mode, bound by `limits`
    /// (the resource limits it sets itself, from its environment); it waits
    /// for its input. Throws as platform::Process::spawn does.
    static platform::Process spawnChild(const std::string& program, const Limits& limits);

    /// Gives the input to `child` (from spawnChild) and returns at once;
    /// `completion` runs once, on a thread of the transform's own, unless
    /// cancel() came first.
    static Ptr start(platform::Process child, const ConfigFileCreator::Input& input, const Limits& limits,
                     Completion completion);
    /// Gives `configuration`, which an earlier transform of the same input
    /// answered, to `completion` as start() would, without a child.
    static Ptr answered(std::vector<std::uint8_t> configuration, Completion completion);

    /// Kills the child; the completion is not called afterwards.
    void cancel();

    /// The transform mode's body: sets its limits, gives up root, reads the
    /// input from standard input, applies the template with its memory
    /// bounded and answers on standard output. Returns the process's exit status.
    static int childMain();

    struct Tag {};
    TemplateTransform(Tag, std::optional<platform::Process> process, Completion completion);

private:
    void run(const std::string& input, const Limits& limits);
    /// Takes the completion, unless it was called or cancelled.
    Completion takeCompletion();

    std::optional<platform::Process> process_;  // none for an answer given again
    std::mutex mutex_;
    Completion completion_;  // empty once called or cancelled
};

/// Starts the transforms of one program with one set of limits. The child of
/// the next transform is started ahead and waits for its input: loading the
/// program and its libraries is most of a transform's time, and a connect
/// need not wait for it. The waiting child holds nothing but its pipes (it
/// runs as nobody already), and ends when the daemon does. A template applies the same way to the same
/// input: the configuration of the last one generated is answered again, for
/// exactly that input from the same user, without a child (a reconnect to the
/// same server). Another user's request never gets it, so that the speed of an
/// answer tells nobody where someone else connected last.
class TemplateTransformLauncher final : public std::enable_shared_from_this<TemplateTransformLauncher> {
public:
    using Ptr = std::shared_ptr<TemplateTransformLauncher>;

    /// An empty `program` refuses every template. Starts the first child.
    static Ptr make(std::string program, TemplateTransform::Limits limits);

    /// Applies the template in the waiting child, or in a new one when none
    /// waits. Throws ConfigFileCreator::Error when there is no program, or the
    /// error of starting the child.
    TemplateTransform::Ptr start(const ConfigFileCreator::Input& input, uid_t requester,
                                 TemplateTransform::Completion completion);

    /// Starts the next child on another thread, unless one waits. Called once
    /// the OpenVPN started with a transform's configuration has got going (or
    /// none was started): loading a child beside OpenVPN's own start slows it.
    void prepare();

    struct Tag {};
    TemplateTransformLauncher(Tag, std::string program, TemplateTransform::Limits limits)
        : program_(std::move(program)), limits_(limits) {}

private:
    platform::Process takeChild();
    void prepareNextChild();

    const std::string program_;
    const TemplateTransform::Limits limits_;
    std::mutex mutex_;
    std::optional<platform::Process> nextChild_;
    bool preparing_ = false;  // a thread is starting the next child
    struct Generated {
        uid_t requester;
        std::string input;  // encoded as the child reads it
        std::vector<std::uint8_t> configuration;
    };
    std::optional<Generated> lastGenerated_;
};

}  // namespace zelk::helper
