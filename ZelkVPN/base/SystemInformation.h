#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/bundle/Bundle.h"

namespace zelk::app {

/// Where the system facts are read; tests point these at files of their own.
struct SystemInformationSources {
    std::filesystem::path machineId = "/etc/machine-id";
    std::filesystem::path productName = "/sys/class/dmi/id/product_name";
    std::filesystem::path osRelease = "/etc/os-release";
};
SystemInformationSources systemInformationSources();
void setSystemInformationSources(SystemInformationSources sources);

/// Whether the application's palette is a dark one (its window colour is darker than its text).
bool isDarkAppearance();

/// The operating system's name and version from os-release ("Debian GNU/Linux 12 (bookworm)"),
/// else the kernel's name and release.
std::string osVersionText();

/// A named fact of the machine, as text; the empty text for a name it does not know or
/// a fact that cannot be read. "hw.model": the product name of the firmware tables;
/// "hw.machine": the machine architecture of the kernel.
std::string sysctlString(const std::string& name);

/// The machine's identifier (machine-id); the empty text when it cannot be read.
std::string platformUUID();

/// Width and height of the primary screen in logical pixels; 0 without a screen.
int mainScreenWidth();
int mainScreenHeight();

/// platformUUID(), "hw.model" and "hw.machine" joined without separators: stable on one
/// machine across launches (the processor count is left out, it changes with CPU hot-plug
/// and container limits).
std::string hardwareFingerprint();

/// Nine lines describing the application and the machine, joined by line feeds.
std::string systemReport();

/// The bundle's short version, if it has one.
std::optional<std::string> shortVersionString(const platform::Bundle& bundle);

/// Runs `program` (an absolute path, or a name looked up in the fixed PATH) with the
/// arguments as they are: no shell reads them. Answers what the program wrote to its
/// standard output, decoded as UTF-8; none when the program cannot be started, or its
/// output is not valid UTF-8. Standard error is dropped, the exit status not examined.
/// Blocks until the program ends (killed after 30 s).
std::optional<std::string> runShellCommand(const std::string& program, const std::vector<std::string>& arguments = {});

}  // namespace zelk::app
