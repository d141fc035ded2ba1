// What a document is, told by its first bytes: the formats the driver prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vldriver {

enum class DocFormat { kPdf, kPostScript, kPng, kJpeg, kPnm, kPwgRaster, kAppleRaster, kUnknown };

// The format of a document that begins with head (a few hundred bytes are enough; a PDF's
// header may follow up to 1024 bytes of other data, as readers allow).
DocFormat SniffFormat(std::string_view head);

// The format's name for messages ("PDF", "PNG image").
std::string_view FormatName(DocFormat format);

}  // namespace vldriver
