// PPD text for a model, made from its capabilities: the option table through its paper tables,
// function list and rc file.
#pragma once

#include <string>
#include <string_view>

#include "capabilities.h"
#include "error.h"
#include "model.h"
#include "vlresource.h"

namespace vlcups {

using vldriver::Capabilities;
using vldriver::MaybeError;
using vldriver::Model;

// The PPD's own attribute that names the model directory for the CUPS filter.
inline constexpr std::string_view kModelAttribute = "vlModel";

// Which installation the PPD belongs to. The distribution's and a local build's share CUPS's
// filter directory and its list of PPDs: a local build's PPD runs a filter of its own name, and
// its NickName says "local build" so that lpinfo -m tells the two apart.
struct PpdInstall {
    std::string_view filter = "rastertovellmar-cups";
    bool localBuild = false;
};

// The lpadmin arguments that pick a model's PPD installed in ppdDir: "-m NAME" with the name
// lpinfo -m lists where CUPS lists that directory, else "-P PATH".
std::string LpadminPpdArgument(std::string_view ppdDir, std::string_view model);

std::string GeneratePpd(const Capabilities& caps, std::string_view version,
                        const PpdInstall& install = {});

// info: the catalogue after the model's function list (enable flags, ranges) and rc file
// (defaults) were loaded into it.
std::string GeneratePpd(const Model& model, const RcInfo& info, std::string_view version,
                        const PpdInstall& install = {});

// Loads the function list and rc file of the model in model.dir into info, then generates the
// PPD into ppd. The error names the file that cannot be read.
MaybeError GeneratePpdForModel(const Model& model, RcInfo& info, std::string_view version,
                               std::string& ppd, const PpdInstall& install = {});

}  // namespace vlcups
