// A private cupsd with this driver in it: the build's CUPS filter in its ServerBin under the name
// the PPD gives it, the build's print filter, the PPD where an installed driver puts it, a model
// root, and file: devices; queues of the PPD added and printed to with lp.
#pragma once

#include <cups/cups.h>

#include <string>
#include <vector>

#include "cupsd.h"

namespace vltest {

class DriverCups : public PrivateCupsd {
  public:
    // Prepares the directory; throws when that fails.
    DriverCups();

    // The file a queue added by AddQueue prints into.
    std::string device(const std::string& queue = "vellmar") const {
        return dir() + "/out/" + queue + ".prn";
    }
    // Adds a queue of the built PPD printing into device(queue); options as lpadmin's "-o".
    bool AddQueue(const std::string& queue, const std::vector<std::string>& options,
                  std::string& error) const;
    // lpinfo -m's list, asked until it names the model (cups-driverd builds it on the first
    // request; a busy machine may need a retry).
    std::string ListModels() const;
    // The job id of a file given to lp, or -1 (with a test failure).
    int Submit(const std::string& queue, const std::vector<std::string>& lpArgs,
               const std::string& file) const;
    // The state the job ended in (or its last one after four minutes).
    ipp_jstate_t WaitForJob(const std::string& queue, int id) const;
};

}  // namespace vltest
