/*
 * Gathers facts about the machine from small system files, the kernel's uname and Qt's palette and
 * screen, and turns one that cannot be read into an empty text, zero, false or none. The file
 * paths sit in one process-wide record behind a mutex; a reader takes a copy of it first, so no
 * file is read under the lock. The fingerprint and the report are put together from the smaller
 * getters. Running a program is separate: the name is resolved, the program run with a time limit,
 * and its output checked as UTF-8 before it is handed back.
 */
#include "ZelkVPN/base/SystemInformation.h"

#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QStringDecoder>

#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/process/Process.h"

namespace zelk::app {

namespace {

std::mutex gSourcesMutex;
// Call with gSourcesMutex held, and copy the value before letting go: the reference itself is not
// protected.
SystemInformationSources& sourcesSlot() {
    static SystemInformationSources sources;
    return sources;
}

// A file that cannot be opened leaves the line empty. Only trailing blanks go: "Model 5 \t"
// becomes "Model 5".
std::string firstLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
    return line;
}

/// A value of os-release, its quotes taken off.
std::optional<std::string> osReleaseValue(const std::filesystem::path& file, const std::string& key) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        // The match must start the line and include the equals sign, so "NAME" does not pick up
        // "PRETTY_NAME=", nor "VERSION" pick up "VERSION_ID=".
        if (line.rfind(key + "=", 0) != 0) continue;
        std::string value = line.substr(key.size() + 1);
        // Two characters at least, or a lone quote would count as both the opening and the closing
        // one.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        return value;
    }
    return std::nullopt;
}

QScreen* primaryScreen() {
    // The cast gives null with no application or a console-only one, and Qt is then not asked for
    // a screen.
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::primaryScreen() : nullptr;
}

std::string findProgram(const std::string& program) {
    // A program given with a slash is not checked here; a wrong one fails when it is started.
    if (program.find('/') != std::string::npos) return program;
    // Searches the fixed list of directories, not the PATH of the environment; the first match
    // wins.
    std::stringstream path{std::string(platform::Process::fixedPath)};
    for (std::string directory; std::getline(path, directory, ':');) {
        const auto candidate = std::filesystem::path(directory) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

}  // namespace

SystemInformationSources systemInformationSources() {
    std::lock_guard lock(gSourcesMutex);
    return sourcesSlot();
}

void setSystemInformationSources(SystemInformationSources sources) {
    std::lock_guard lock(gSourcesMutex);
    sourcesSlot() = std::move(sources);
}

bool isDarkAppearance() {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
    const QPalette palette = QGuiApplication::palette();
    // A window lightness of 40 under text of 230 is dark; equal values count as light.
    return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

std::string osVersionText() {
    const auto file = systemInformationSources().osRelease;
    if (auto pretty = osReleaseValue(file, "PRETTY_NAME"); pretty && !pretty->empty()) return *pretty;
    // Without a pretty name, NAME "Debian" and VERSION "12 (bookworm)" give "Debian 12
    // (bookworm)"; without a version, the name stands alone.
    if (auto name = osReleaseValue(file, "NAME"); name && !name->empty()) {
        const auto version = osReleaseValue(file, "VERSION");
        return version && !version->empty() ? *name + " " + *version : *name;
    }
    struct utsname names {};
    if (::uname(&names) != 0) return {};
    return std::string(names.sysname) + " " + names.release;
}

std::string sysctlString(const std::string& name) {
    if (name == "hw.model") return firstLine(systemInformationSources().productName);
    if (name == "hw.machine") {
        struct utsname names {};
        return ::uname(&names) == 0 ? std::string(names.machine) : std::string();
    }
    return {};
}

std::string platformUUID() { return firstLine(systemInformationSources().machineId); }

int mainScreenWidth() {
    QScreen* screen = primaryScreen();
    return screen ? screen->geometry().width() : 0;
}

int mainScreenHeight() {
    QScreen* screen = primaryScreen();
    return screen ? screen->geometry().height() : 0;
}

// The order of the parts is part of the result: swapping them changes the fingerprint of the same
// machine.
std::string hardwareFingerprint() { return platformUUID() + sysctlString("hw.model") + sysctlString("hw.machine"); }

std::string systemReport() {
    const std::string hyphens(45, '-');
    const auto version = shortVersionString(*platform::Bundle::main());
    std::vector<std::string> lines{
        "",
        hyphens,
        "ZelkVPN Sideload " + version.value_or(""),
        "Model: " + sysctlString("hw.model"),
        "Architecture: " + sysctlString("hw.machine"),
        "Processor cores: " + std::to_string(std::thread::hardware_concurrency()),
        "Operating system: " + osVersionText(),
        "Screen size: " + std::to_string(mainScreenWidth()) + "x" + std::to_string(mainScreenHeight()),
        hyphens,
    };
    std::string report;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The first entry is empty, so the report opens with a line feed; none follows the last
        // line.
        if (i > 0) report += '\n';
        report += lines[i];
    }
    return report;
}

std::optional<std::string> shortVersionString(const platform::Bundle& bundle) { return bundle.shortVersion(); }

std::optional<std::string> runShellCommand(const std::string& program, const std::vector<std::string>& arguments) {
    const std::string path = findProgram(program);
    if (path.empty()) return std::nullopt;
    platform::SpawnOptions options;
    // The resolved path takes the place of argument zero, and the caller's arguments follow it.
    options.arguments.push_back(path);
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.environment = {"LC_ALL=C.UTF-8"};
    options.output = platform::Stream::pipe();
    options.error = platform::Stream::null();
    platform::RunResult result;
    try {
        result = platform::run(options, std::chrono::seconds(30));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    // The decoded text serves only as a check, and the original bytes are returned. Naming the
    // type QString matters: the decoder works lazily, and this conversion is what makes it run
    // before hasError is read.
    const QString text = decoder(QByteArrayView(result.output.data(), static_cast<qsizetype>(result.output.size())));
    if (decoder.hasError()) return std::nullopt;
    return result.output;
}

}  // namespace zelk::app
