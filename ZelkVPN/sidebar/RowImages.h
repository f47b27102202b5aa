#pragma once

#include <QImage>

#include <cstdint>
#include <optional>
#include <string>

#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

/// A row icon in two looks. A null image is an absent one.
class HighlightableImage {
public:
    virtual ~HighlightableImage() = default;
    /// The normal look.
    virtual QImage image() const = 0;
    /// The look of a highlighted row.
    virtual QImage highlightedImage() const = 0;
};

/// An image pair named by a raw value: the application image of that name and the one
/// with "Inverse" appended, both read afresh on every access (null when missing).
/// Equal when the raw values are.
class NamedImagePair : public HighlightableImage {
public:
    const std::string& rawValue() const { return rawValue_; }
    QImage image() const override;
    QImage highlightedImage() const override;
    bool operator==(const NamedImagePair& other) const { return rawValue_ == other.rawValue_; }

protected:
    explicit NamedImagePair(std::string rawValue) : rawValue_(std::move(rawValue)) {}

private:
    std::string rawValue_;
};

/// The icon of a server category row.
class SidebarSpecialtyItemImage final : public NamedImagePair {
public:
    enum class Case { p2p, onion, obfuscated, doubleVPN, dedicatedIp };
    explicit SidebarSpecialtyItemImage(Case value);
    /// None for a text that is no raw value ("p2p", "onion over vpn", "obfuscated",
    /// "double vpn", "dedicated ip"; letter case counts).
    static std::optional<SidebarSpecialtyItemImage> fromRawValue(const std::string& rawValue);
    Case value() const { return value_; }

private:
    Case value_;
};

/// The small icon of recent and preset rows.
class SidebarItemImage final : public NamedImagePair {
public:
    enum class Case { recent, preset };
    explicit SidebarItemImage(Case value);
    static std::optional<SidebarItemImage> fromRawValue(const std::string& rawValue);
    Case value() const { return value_; }

private:
    Case value_;
};

/// The load icon of a server row.
class ServerLoadImage final : public NamedImagePair {
public:
    enum class Case { good, medium, bad };
    explicit ServerLoadImage(Case value);
    /// 75 to 100: bad; 50 to 74: medium; any other load, negative or above 100 too: good.
    static ServerLoadImage forLoad(std::int64_t load);
    static std::optional<ServerLoadImage> fromRawValue(const std::string& rawValue);
    Case value() const { return value_; }

private:
    Case value_;
};

/// The icon of a region (city) row.
class ListItemImage final : public NamedImagePair {
public:
    enum class Case { region };
    explicit ListItemImage(Case value = Case::region);
    static std::optional<ListItemImage> fromRawValue(const std::string& rawValue);
    Case value() const { return value_; }

private:
    Case value_;
};

/// A country row's flag: the two images as given, drawn when the row shows them.
struct CountryImage final : HighlightableImage {
    CountryImage(LazyImage normal, LazyImage highlighted)
        : normal_(std::move(normal)), highlighted_(std::move(highlighted)) {}
    QImage image() const override { return normal_.image(); }
    QImage highlightedImage() const override { return highlighted_.image(); }

private:
    LazyImage normal_;
    LazyImage highlighted_;
};

}  // namespace zelk::app
