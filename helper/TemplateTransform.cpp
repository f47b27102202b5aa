#include "helper/TemplateTransform.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <string_view>
#include <thread>

#include <libxml/xmlmemory.h>

#include "helper/Helper.h"
#include "helper/OvpnDriver.h"
#include "helper/TransformSandbox.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::helper {

namespace {

// How the child ends, and the kind of its answer.
constexpr int kGenerated = 0;
constexpr int kRefused = 1;      // the answer is the generator's error text
constexpr int kOverLimit = 2;    // no answer: the memory bound was reached, or the input was malformed
constexpr int kNotConfined = 3;  // no answer: the child could not bind or confine itself
// The child's bounds, which it sets itself before it gives up root: once it
// runs as nobody, a daemon without CAP_SYS_RESOURCE could no longer set them.
constexpr const char* kMemoryLimitVariable = "ZELK_TRANSFORM_MEMORY";
constexpr const char* kCpuLimitVariable = "ZELK_TRANSFORM_CPU";
// Applied once before the input is read.
constexpr std::string_view kWarmUpTemplate =
    R"(<?xml version="1.0"?><xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">)"
    R"(<xsl:output method="text"/><xsl:template match="/">remote <xsl:value-of select="config/ips/ip/@address"/>)"
    R"(</xsl:template></xsl:stylesheet>)";
// The input: "<address length> <protocol length> <template length>\n", then the three.
constexpr std::size_t kHeaderLimit = 64;

// ---- the child's allocator: every allocation of libxml2 and libxslt is
// counted, and none is granted past the bound.

std::size_t gMemoryLimit = std::numeric_limits<std::size_t>::max();
std::size_t gMemoryInUse = 0;
bool gMemoryLimitReached = false;

// Each block carries its size in front, kept aligned for any type.
constexpr std::size_t kBlockHeader = alignof(std::max_align_t);

void* countedMalloc(std::size_t size) {
    if (size > gMemoryLimit - gMemoryInUse || size > gMemoryLimit - kBlockHeader) {
        gMemoryLimitReached = true;
        return nullptr;
    }
    auto* block = static_cast<unsigned char*>(std::malloc(size + kBlockHeader));
    if (block == nullptr) return nullptr;
    std::memcpy(block, &size, sizeof size);
    gMemoryInUse += size;
    return block + kBlockHeader;
}

void countedFree(void* pointer) {
    if (pointer == nullptr) return;
    auto* block = static_cast<unsigned char*>(pointer) - kBlockHeader;
    std::size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    gMemoryInUse -= size;
    std::free(block);
}

void* countedRealloc(void* pointer, std::size_t size) {
    if (pointer == nullptr) return countedMalloc(size);
    auto* block = static_cast<unsigned char*>(pointer) - kBlockHeader;
    std::size_t old = 0;
    std::memcpy(&old, block, sizeof old);
    if (size > old && (size - old > gMemoryLimit - gMemoryInUse || size > gMemoryLimit - kBlockHeader)) {
        gMemoryLimitReached = true;
        return nullptr;
    }
    auto* grown = static_cast<unsigned char*>(std::realloc(block, size + kBlockHeader));
    if (grown == nullptr) return nullptr;
    std::memcpy(grown, &size, sizeof size);
    gMemoryInUse = gMemoryInUse - old + size;
    return grown + kBlockHeader;
}

char* countedStrdup(const char* text) {
    const std::size_t size = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(countedMalloc(size));
    if (copy != nullptr) std::memcpy(copy, text, size);
    return copy;
}

bool readAll(int fd, std::string& into, std::size_t limit) {
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (static_cast<std::size_t>(n) > limit - into.size()) return false;
        into.append(buffer, static_cast<std::size_t>(n));
    }
}

bool writeAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The answer, all of the child's output: "<kind> <length>\n", then the bytes.
// The daemon takes it when the output ends, without waiting for the child's
// end; an answer cut short (the child killed while writing) is no answer.
bool writeAnswer(int kind, std::string_view bytes) {
    const std::string header = std::to_string(kind) + " " + std::to_string(bytes.size()) + "\n";
    const bool written =
        writeAll(STDOUT_FILENO, header.data(), header.size()) && writeAll(STDOUT_FILENO, bytes.data(), bytes.size());
    return ::close(STDOUT_FILENO) == 0 && written;
}

struct Answer {
    int kind;
    std::string_view bytes;
};

std::optional<Answer> decodedAnswer(std::string_view output) {
    const auto end = output.find('\n');
    if (end == std::string_view::npos || end < 2 || output[1] != ' ') return std::nullopt;
    const int kind = output[0] - '0';
    if (kind != kGenerated && kind != kRefused) return std::nullopt;
    // The length as the child writes it: anything else is no whole answer.
    const std::string_view bytes = output.substr(end + 1);
    if (output.substr(2, end - 2) != std::to_string(bytes.size())) return std::nullopt;
    return Answer{kind, bytes};
}

std::string encodedInput(const ConfigFileCreator::Input& input) {
    const std::size_t templateSize = input.configTemplateData ? input.configTemplateData->size() : 0;
    std::string encoded = std::to_string(input.serverIp.size()) + " " + std::to_string(input.vpnProtocol.size()) + " " +
                          (input.configTemplateData ? std::to_string(templateSize) : "-") + "\n";
    encoded += input.serverIp;
    encoded += input.vpnProtocol;
    if (input.configTemplateData) encoded.append(input.configTemplateData->begin(), input.configTemplateData->end());
    return encoded;
}

std::optional<ConfigFileCreator::Input> decodedInput(const std::string& encoded) {
    const auto end = encoded.find('\n');
    if (end == std::string::npos || end > kHeaderLimit) return std::nullopt;
    std::istringstream header(encoded.substr(0, end));
    std::size_t addressSize = 0, protocolSize = 0, templateSize = 0;
    std::string templateField;
    if (!(header >> addressSize >> protocolSize >> templateField)) return std::nullopt;
    const bool hasTemplate = templateField != "-";
    if (hasTemplate) {
        if (templateField.find_first_not_of("0123456789") != std::string::npos || templateField.size() > 10) {
            return std::nullopt;
        }
        templateSize = std::stoull(templateField);
    }
    const std::size_t body = encoded.size() - end - 1;
    if (addressSize > body || protocolSize > body - addressSize || templateSize != body - addressSize - protocolSize) {
        return std::nullopt;
    }
    ConfigFileCreator::Input input;
    std::size_t at = end + 1;
    input.serverIp = encoded.substr(at, addressSize);
    at += addressSize;
    input.vpnProtocol = encoded.substr(at, protocolSize);
    at += protocolSize;
    if (hasTemplate) {
        const std::string_view bytes = std::string_view(encoded).substr(at);
        input.configTemplateData = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    }
    return input;
}

// A decimal number of the environment the daemon gave the child.
std::optional<std::uint64_t> numberVariable(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr) return std::nullopt;
    std::uint64_t value = 0;
    const auto end = text + std::strlen(text);
    const auto [stop, error] = std::from_chars(text, end, value);
    if (stop == text || stop != end || error != std::errc()) return std::nullopt;
    return value;
}

std::vector<platform::ResourceLimit> childResourceLimits(std::uint64_t cpuSeconds, std::uint64_t memoryBytes) {
    const auto cpu = static_cast<rlim_t>(cpuSeconds);
    std::vector<platform::ResourceLimit> limits = {
        // SIGXCPU at the soft limit, SIGKILL a second later.
        {RLIMIT_CPU, cpu, cpu + 1},
        {RLIMIT_CORE, 0, 0},
        {RLIMIT_FSIZE, 0, 0},
        {RLIMIT_NOFILE, 16, 16},
    };
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // No new process, counted against every process of nobody (the system
    // call filter allows none either). A sanitizer's leak check at exit
    // clones a tracer, which nobody could no longer do.
    limits.push_back({RLIMIT_NPROC, 0, 0});
    // The whole address space as well, where no sanitizer reserves its
    // shadow memory: room for the program, its libraries and the stacks.
    const auto addressSpace = static_cast<rlim_t>(memoryBytes + (std::uint64_t{128} << 20));
    limits.push_back({RLIMIT_AS, addressSpace, addressSpace});
#else
    static_cast<void>(memoryBytes);
#endif
    return limits;
}

// Binds the child and gives up every privilege, before anything is parsed.
bool confineChild() {
    const auto cpu = numberVariable(kCpuLimitVariable);
    const auto memory = numberVariable(kMemoryLimitVariable);
    if (!cpu || !memory) return false;
    for (const auto& limit : childResourceLimits(*cpu, *memory)) {
        const rlimit value{limit.soft, limit.hard};
        if (::setrlimit(static_cast<__rlimit_resource>(limit.resource), &value) != 0) return false;
    }
    gMemoryLimit = static_cast<std::size_t>(std::min<std::uint64_t>(*memory, std::numeric_limits<std::size_t>::max()));
    return TransformSandbox::enter();
}

}  // namespace

int TemplateTransform::childMain() {
    // First of all: the child started ahead waits for its input without
    // privilege, and a failure here ends it before any parsing.
    if (!confineChild()) return kNotConfined;
    // Before libxml2 allocates anything.
    xmlMemSetup(countedFree, countedMalloc, countedRealloc, countedStrdup);
    xmlGcMemSetup(countedFree, countedMalloc, countedMalloc, countedRealloc, countedStrdup);
    // A child started ahead waits for its input: the libraries' one-time set-up
    // and the first paging in of their code happen before it comes.
    try {
        ConfigFileCreator().generateConfigData(
            {"192.0.2.1", "udp", std::vector<std::uint8_t>(kWarmUpTemplate.begin(), kWarmUpTemplate.end())});
    } catch (...) {
    }
    if (gMemoryLimitReached) return kOverLimit;

    std::string encoded;
    if (!readAll(STDIN_FILENO, encoded, kHeaderLimit + Helper::maxTemplateBytes + 4096)) return kOverLimit;
    const auto input = decodedInput(encoded);
    if (!input) return kOverLimit;
    try {
        const auto configuration = ConfigFileCreator().generateConfigData(*input);
        if (gMemoryLimitReached) return kOverLimit;
        const std::string_view bytes(reinterpret_cast<const char*>(configuration.data()), configuration.size());
        return writeAnswer(kGenerated, bytes) ? kGenerated : kOverLimit;
    } catch (const ConfigFileCreator::Error& error) {
        if (gMemoryLimitReached) return kOverLimit;
        writeAnswer(kRefused, error.detail());
        return kRefused;
    } catch (...) {
        return kOverLimit;
    }
}

TemplateTransform::TemplateTransform(Tag, std::optional<platform::Process> process, Completion completion)
    : process_(std::move(process)), completion_(std::move(completion)) {}

platform::Process TemplateTransform::spawnChild(const std::string& program, const Limits& limits) {
    return platform::Process::spawn(
        {.arguments = {program, childArgument},
         .environment = {std::string(kMemoryLimitVariable) + "=" + std::to_string(limits.memoryBytes),
                         std::string(kCpuLimitVariable) + "=" + std::to_string(limits.cpu.count())},
         .input = platform::Stream::pipe(),
         .output = platform::Stream::pipe(),
         .error = platform::Stream::null()});
}

TemplateTransform::Ptr TemplateTransform::start(platform::Process child, const ConfigFileCreator::Input& input,
                                                const Limits& limits, Completion completion) {
    auto transform = std::make_shared<TemplateTransform>(Tag{}, std::move(child), std::move(completion));
    std::thread([transform, encoded = encodedInput(input), limits] { transform->run(encoded, limits); }).detach();
    return transform;
}

TemplateTransform::Ptr TemplateTransform::answered(std::vector<std::uint8_t> configuration, Completion completion) {
    auto transform = std::make_shared<TemplateTransform>(Tag{}, std::nullopt, std::move(completion));
    platform::DispatchQueue::global()->async([transform, configuration = std::move(configuration)]() mutable {
        if (auto taken = transform->takeCompletion()) taken(Result{std::move(configuration), nullptr});
    });
    return transform;
}

TemplateTransform::Completion TemplateTransform::takeCompletion() {
    std::lock_guard lock(mutex_);
    Completion completion = std::move(completion_);
    completion_ = nullptr;
    return completion;
}

void TemplateTransform::run(const std::string& input, const Limits& limits) {
    // The answer is complete at the end of the output: the child's own end
    // (unmapping the program) is not waited for.
    const auto result = process_->communicate(limits.wall, input, kHeaderLimit + limits.outputBytes,
                                              platform::Process::Until::outputEnds);
    const auto answer = result.timedOut || result.outputLimitExceeded ? std::nullopt : decodedAnswer(result.output);
    Result outcome;
    if (answer && answer->kind == kGenerated && answer->bytes.size() <= limits.outputBytes) {
        outcome.configuration.assign(answer->bytes.begin(), answer->bytes.end());
    } else if (answer && answer->kind == kRefused) {
        outcome.error = std::make_exception_ptr(ConfigFileCreator::Error::generationFailed(std::string(answer->bytes)));
    } else {
        // Past a limit (killed by one, or its allocations refused), or no
        // whole answer: the template is no configuration the helper runs.
        outcome.error =
            std::make_exception_ptr(OvpnDriver::ConnectError(OvpnDriver::ConnectError::Case::invalidConfig));
    }
    if (auto completion = takeCompletion()) completion(std::move(outcome));
    process_->wait();
}

void TemplateTransform::cancel() {
    takeCompletion();
    if (process_) process_->signal(SIGKILL);
}

TemplateTransformLauncher::Ptr TemplateTransformLauncher::make(std::string program, TemplateTransform::Limits limits) {
    auto launcher = std::make_shared<TemplateTransformLauncher>(Tag{}, std::move(program), limits);
    launcher->prepareNextChild();
    return launcher;
}

TemplateTransform::Ptr TemplateTransformLauncher::start(const ConfigFileCreator::Input& input, uid_t requester,
                                                        TemplateTransform::Completion completion) {
    if (program_.empty()) throw ConfigFileCreator::Error::generationFailed("Template transform not available");
    std::string encoded = encodedInput(input);
    {
        std::lock_guard lock(mutex_);
        if (lastGenerated_ && lastGenerated_->requester == requester && lastGenerated_->input == encoded) {
            return TemplateTransform::answered(lastGenerated_->configuration, std::move(completion));
        }
    }
    return TemplateTransform::start(
        takeChild(), input, limits_,
        [weak = weak_from_this(), requester, encoded = std::move(encoded),
         completion = std::move(completion)](TemplateTransform::Result result) mutable {
            if (auto self = weak.lock(); self && !result.error) {
                std::lock_guard lock(self->mutex_);
                self->lastGenerated_ = Generated{requester, std::move(encoded), result.configuration};
            }
            completion(std::move(result));
        });
}

void TemplateTransformLauncher::prepare() {
    platform::DispatchQueue::global()->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->prepareNextChild();
    });
}

platform::Process TemplateTransformLauncher::takeChild() {
    std::optional<platform::Process> child;
    {
        std::lock_guard lock(mutex_);
        child.swap(nextChild_);
    }
    // A child that has ended meanwhile (killed from outside) is replaced.
    if (child && !child->waitFor(std::chrono::milliseconds(0))) return std::move(*child);
    return TemplateTransform::spawnChild(program_, limits_);
}

void TemplateTransformLauncher::prepareNextChild() {
    if (program_.empty()) return;
    {
        std::lock_guard lock(mutex_);
        if (nextChild_ || preparing_) return;
        preparing_ = true;
    }
    std::optional<platform::Process> child;
    try {
        child = TemplateTransform::spawnChild(program_, limits_);
    } catch (...) {
        // The next transform starts its own child, and reports its error.
    }
    std::lock_guard lock(mutex_);
    preparing_ = false;
    if (!nextChild_) nextChild_ = std::move(child);
}

}  // namespace zelk::helper
