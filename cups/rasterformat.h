// What the CUPS filter takes from the spooler: the page raster's format checked field by field.
#pragma once

#include <cups/raster.h>

#include <optional>
#include <string>

#include "canvas.h"

namespace vlcups {

using vldriver::RasterFormat;

// 8-bit chunky gray or RGB, as the spooler renders for this driver's PPD.
bool FormatOf(const cups_page_header2_t& h, RasterFormat& f);
// Why a page header cannot be printed (none when it can; then f is its format), each refusal
// with its own reason. Any header is safe to check, however hostile its values.
std::optional<std::string> FormatProblem(const cups_page_header2_t& h, RasterFormat& f);

}  // namespace vlcups
