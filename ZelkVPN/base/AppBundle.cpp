/*
 * Describes the application's bundle from values fixed at build time and checks image names before
 * they become file names. The version is required, so a build without it stops here; the hosts and
 * the flags folder are optional and reach their readers through the bundle's extra information.
 */
#include "ZelkVPN/base/AppBundle.h"

#include <algorithm>
#include <utility>

#ifndef ZELK_APP_VERSION
#error "ZELK_APP_VERSION must be defined by the build"
#endif
#ifndef ZELK_APPS_WEB_DOMAIN
#define ZELK_APPS_WEB_DOMAIN ""
#endif
#ifndef ZELK_SUPPORT_SITE
#define ZELK_SUPPORT_SITE ""
#endif
#ifndef ZELK_ACCOUNT_HOST
#define ZELK_ACCOUNT_HOST ""
#endif
#ifndef ZELK_NOTIFICATION_IMAGES_HOST
#define ZELK_NOTIFICATION_IMAGES_HOST ""
#endif
#ifndef ZELK_WEBSITE_ICONS_HOST
#define ZELK_WEBSITE_ICONS_HOST ""
#endif
#ifndef ZELK_KELVARA_HOST
#define ZELK_KELVARA_HOST ""
#endif
#ifndef ZELK_COUNTRY_FLAGS_DIR
#define ZELK_COUNTRY_FLAGS_DIR ""
#endif

namespace zelk::app {

bool isPlainImageName(const std::string& name) {
    // Two dots in a row are refused anywhere, not only as a path step: "a..b" fails, while
    // "de.svg" passes.
    if (name.empty() || name.find("..") != std::string::npos) return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        // Plain char may be signed: the UTF-8 byte 0xC3 would then be -61 and count as a control
        // character. As unsigned it is 195 and passes.
        const auto byte = static_cast<unsigned char>(c);
        return c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F;
    });
}

platform::Bundle::Ptr makeApplicationBundle() {
    platform::Bundle::Descriptor descriptor{
        .identifier = applicationBundleIdentifier,
        .name = std::string(applicationName),
        .shortVersion = std::string(ZELK_APP_VERSION),
        .buildVersion = std::string(ZELK_APP_VERSION),
    };
    // The maker's web hosts, when the build names its own (the analytics constants read them).
    for (const auto& [key, value] :
         {std::pair{appsWebDomainInfoKey, ZELK_APPS_WEB_DOMAIN}, std::pair{supportSiteInfoKey, ZELK_SUPPORT_SITE},
          std::pair{accountHostInfoKey, ZELK_ACCOUNT_HOST},
          std::pair{notificationImagesHostInfoKey, ZELK_NOTIFICATION_IMAGES_HOST},
          std::pair{websiteIconsHostInfoKey, ZELK_WEBSITE_ICONS_HOST}, std::pair{kelvaraHostInfoKey, ZELK_KELVARA_HOST},
          std::pair{countryFlagsFolderInfoKey, ZELK_COUNTRY_FLAGS_DIR}}) {
        // Tests the first character of the C string, so an empty setting adds no key at all.
        if (*value) descriptor.extraInfo[key] = value;
    }
    return platform::Bundle::make(std::move(descriptor));
}

}  // namespace zelk::app
