// A job's settings from the spooler's arguments: the -Z options through the driver's option
// table, checked against what the model offers, on top of the model's own defaults.
#pragma once

#include <string>
#include <vector>

#include "capabilities.h"
#include "lpdargs.h"
#include "render.h"
#include "session.h"

namespace vllpd {

struct LpdJob {
    vldriver::JobTicket ticket;      // every offered option marked: the rc file's, or the job's
    vldriver::RenderOptions render;  // scaling, orientation, gray
    std::vector<std::string> notes;  // "WARNING: ..." lines for the spooler's status
};

// The job the arguments ask for. A -Z word that names nothing, or a value the model does not
// offer, gets a warning and leaves the setting at the model's default; the PIN is taken as
// given (the job session refuses one that is not 4 digits).
LpdJob JobOf(const LpdArgs& args, const vldriver::Capabilities& caps);

}  // namespace vllpd
