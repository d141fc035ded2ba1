// PPD text for a model, made from its paper tables, function list and rc file.
#pragma once

#include <string>
#include <string_view>

#include "model.h"
#include "vlresource.h"

namespace vlcups {

// The PPD's own attribute that names the model directory for the CUPS filter.
inline constexpr std::string_view kModelAttribute = "vlModel";

// info: the catalogue after the model's function list (enable flags, ranges) and rc file
// (defaults) were loaded into it.
std::string GeneratePpd(const Model& model, const RcInfo& info, std::string_view version);

// Loads the function list and rc file of the model in model.dir into info, then generates.
// Empty text and a message in error when a file cannot be read.
std::string GeneratePpdForModel(const Model& model, RcInfo& info, std::string_view version,
                                std::string& error);

}  // namespace vlcups
