// The job's text values made fit for the print job's strings, and the bounds of its numbers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vldriver {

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

}  // namespace vldriver
