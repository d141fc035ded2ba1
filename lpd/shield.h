// The job runs in a process group of its own, below a small parent that the spooler signals.
// LPRng cancels a job by signalling the whole process group it started the filter in (SIGHUP,
// SIGINT, SIGQUIT); the print filter and the renderer must not take those signals themselves,
// or the print filter would die without the trailer that ends the printer job. The parent turns
// each cancel signal into one SIGTERM for the job, which ends the printer job cleanly.
#pragma once

#include <functional>

namespace vllpd {

// Runs job in a child process of its own process group (with the driver's cancel handler
// installed before any signal can reach it), passes SIGHUP, SIGINT, SIGQUIT and
// SIGTERM on to it as SIGTERM, and returns its exit status (1 when it ended by a signal or could
// not be started). Call it before any thread starts.
int RunShielded(const std::function<int()>& job);

}  // namespace vllpd
