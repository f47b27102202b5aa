#pragma once

#include <QImage>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace zelk::app {

/// Where the countries' flags lie: the main bundle's setting "ZelkCountryFlagsFolder"
/// (the build's default is the iso-flags-svg package's square flags); none when unset.
std::optional<std::filesystem::path> countryFlagsFolder();

/// The round flag of the country of ISO code `code` (any letter case), drawn `side`
/// by `side` points for `scale` device pixels per point from `<folder>/<code>.svg`.
/// Each code and size is drawn once and kept. Null when the code is no plain name,
/// no folder is set or it holds no flag of that code.
QImage countryFlagImage(const std::string& code, int side, qreal scale = 2.0);

/// How many flags are drawn and kept: one per code, size and folder shown so far.
std::size_t drawnCountryFlagCount();

}  // namespace zelk::app
