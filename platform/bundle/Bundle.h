#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace zelk::platform {

/// Describes one code bundle of the system: the application, a framework, the
/// helper or the launcher. Two bundles are equal when their identifiers are.
class Bundle {
public:
    using Ptr = std::shared_ptr<const Bundle>;
    using InfoDictionary = std::map<std::string, std::string>;

    struct Descriptor {
        std::string identifier;
        std::optional<std::string> name;          // "CFBundleName"
        std::optional<std::string> shortVersion;  // "CFBundleShortVersionString"
        std::optional<std::string> buildVersion;  // "CFBundleVersion"
        /// Where the bundle's resource files lie; empty means the default
        /// (`$ZELK_RESOURCE_DIR/<identifier>` or the installed share directory).
        std::filesystem::path resourceDirectory;
        /// A bundle can exist without an info dictionary (then name and versions are absent).
        bool hasInfoDictionary = true;
        /// Further info-dictionary entries.
        InfoDictionary extraInfo;
    };

    explicit Bundle(Descriptor descriptor);
    static Ptr make(Descriptor descriptor) { return std::make_shared<const Bundle>(std::move(descriptor)); }

    /// The process's main bundle. Each executable sets it first thing; until
    /// then it is a bundle named after the executable.
    static Ptr main();
    static void setMain(Ptr bundle);

    const std::string& bundleIdentifier() const { return descriptor_.identifier; }
    /// The info dictionary, or none when the bundle has none.
    const std::optional<InfoDictionary>& infoDictionary() const { return info_; }
    /// A text value of the info dictionary.
    std::optional<std::string> object(const std::string& infoKey) const;
    std::optional<std::string> name() const { return object("CFBundleName"); }
    std::optional<std::string> shortVersion() const { return object("CFBundleShortVersionString"); }
    std::optional<std::string> buildVersion() const { return object("CFBundleVersion"); }
    const std::filesystem::path& resourceDirectory() const { return resourceDirectory_; }
    /// Path of a resource file of the bundle, or none when it does not exist.
    std::optional<std::filesystem::path> path(const std::string& resource, const std::string& extension = {}) const;

    bool isMain() const;
    bool operator==(const Bundle& other) const { return bundleIdentifier() == other.bundleIdentifier(); }

private:
    Descriptor descriptor_;
    std::optional<InfoDictionary> info_;
    std::filesystem::path resourceDirectory_;
};

/// Hash and equality for using bundles (by identifier) as keys of unordered maps.
struct BundleHash {
    std::size_t operator()(const Bundle::Ptr& bundle) const {
        return bundle ? std::hash<std::string>{}(bundle->bundleIdentifier()) : 0;
    }
};
struct BundleEqual {
    bool operator()(const Bundle::Ptr& a, const Bundle::Ptr& b) const { return a == b || (a && b && *a == *b); }
};

}  // namespace zelk::platform
