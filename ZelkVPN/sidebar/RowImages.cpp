/*
 * Ties each icon enum to its raw text through one constexpr table per class and loads pictures by
 * that text. The constructors look the text up and hand it to NamedImagePair, whose image methods
 * pass it to imageNamed; fromRawValue walks the same table the other way. A new case therefore
 * needs an enum value and one table entry, and both directions follow.
 */
#include "ZelkVPN/sidebar/RowImages.h"

#include <array>
#include <utility>

#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

namespace {

// A case without an entry gives an empty text instead of failing, so a forgotten table line shows
// up only as a missing picture.
template <class Case, std::size_t N>
const char* rawValueOf(const std::array<std::pair<Case, const char*>, N>& table, Case value) {
    for (const auto& [each, raw] : table) {
        if (each == value) return raw;
    }
    return "";
}

// The comparison is by content and exact: "p2p" gives the p2p image, "P2P" gives nothing.
template <class Image, class Case, std::size_t N>
std::optional<Image> imageOf(const std::array<std::pair<Case, const char*>, N>& table, const std::string& rawValue) {
    for (const auto& [each, raw] : table) {
        if (rawValue == raw) return Image(each);
    }
    return std::nullopt;
}

using Specialty = SidebarSpecialtyItemImage::Case;
// The array size must equal the number of entries: with a larger size the rest would hold null
// text pointers, which the lookups must not compare with or return.
constexpr std::array<std::pair<Specialty, const char*>, 5> specialties{{
    {Specialty::p2p, "p2p"},
    {Specialty::onion, "onion over vpn"},
    {Specialty::obfuscated, "obfuscated"},
    {Specialty::doubleVPN, "double vpn"},
    {Specialty::dedicatedIp, "dedicated ip"},
}};
using Item = SidebarItemImage::Case;
constexpr std::array<std::pair<Item, const char*>, 2> itemImages{{
    {Item::recent, "sidebarRecentSmall"},
    {Item::preset, "sidebarPresetSmall"},
}};
using Load = ServerLoadImage::Case;
constexpr std::array<std::pair<Load, const char*>, 3> loads{{
    {Load::good, "sidebarServerGood"},
    {Load::medium, "sidebarServerMedium"},
    {Load::bad, "sidebarServerBad"},
}};
using List = ListItemImage::Case;
constexpr std::array<std::pair<List, const char*>, 1> listImages{{{List::region, "sidebarRegion"}}};

}  // namespace

QImage NamedImagePair::image() const { return imageNamed(rawValue_); }
// For example, "sidebarServerBad" becomes "sidebarServerBadInverse".
QImage NamedImagePair::highlightedImage() const { return imageNamed(rawValue_ + "Inverse"); }

SidebarSpecialtyItemImage::SidebarSpecialtyItemImage(Case value)
    : NamedImagePair(rawValueOf(specialties, value)), value_(value) {}
std::optional<SidebarSpecialtyItemImage> SidebarSpecialtyItemImage::fromRawValue(const std::string& rawValue) {
    return imageOf<SidebarSpecialtyItemImage>(specialties, rawValue);
}

SidebarItemImage::SidebarItemImage(Case value) : NamedImagePair(rawValueOf(itemImages, value)), value_(value) {}
std::optional<SidebarItemImage> SidebarItemImage::fromRawValue(const std::string& rawValue) {
    return imageOf<SidebarItemImage>(itemImages, rawValue);
}

ServerLoadImage::ServerLoadImage(Case value) : NamedImagePair(rawValueOf(loads, value)), value_(value) {}
ServerLoadImage ServerLoadImage::forLoad(std::int64_t load) {
    // Loads are whole numbers, so the two ranges leave no gap: 74 is medium and 75 is bad. 101
    // fails both tests and ends as good.
    if (load >= 75 && load <= 100) return ServerLoadImage(Case::bad);
    if (load >= 50 && load <= 74) return ServerLoadImage(Case::medium);
    return ServerLoadImage(Case::good);
}
std::optional<ServerLoadImage> ServerLoadImage::fromRawValue(const std::string& rawValue) {
    return imageOf<ServerLoadImage>(loads, rawValue);
}

ListItemImage::ListItemImage(Case value) : NamedImagePair(rawValueOf(listImages, value)), value_(value) {}
std::optional<ListItemImage> ListItemImage::fromRawValue(const std::string& rawValue) {
    return imageOf<ListItemImage>(listImages, rawValue);
}

}  // namespace zelk::app
