// What the CUPS filter takes from the spooler: the page raster's format checked field by
// field, and the job's text values made fit for the print job's strings.
#pragma once

#include <cups/raster.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "canvas.h"

namespace vlcups {

// 8-bit chunky gray or RGB, as the spooler renders for this driver's PPD.
bool FormatOf(const cups_page_header2_t& h, RasterFormat& f);
// Why a page header cannot be printed (empty when it can; then f is its format), each
// refusal with its own reason. Any header is safe to check, however hostile its values.
std::string FormatProblem(const cups_page_header2_t& h, RasterFormat& f);

// The copies field of the print job is a signed 16-bit number; more copies are clamped.
inline constexpr int kMaxCopies = 32767;

// A job's PJL strings hold at most this many bytes. 80 is the length PJL printers commonly
// keep of a JOB NAME and display strings; a longer text would be cut by the printer anyway,
// and a bound keeps a huge title from growing the job's header.
inline constexpr size_t kPjlTextBytes = 80;

// A text value for a PJL string: valid UTF-8 (a byte that is not part of a valid sequence
// becomes '?'), control characters and '"' replaced by '?', cut to kPjlTextBytes on a
// character boundary.
std::string PjlText(std::string_view text);

}  // namespace vlcups
