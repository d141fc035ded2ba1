// The printer application's jobs: the framework's raster callbacks driving one job session each,
// raw jobs passed through, the test page, the secure-print PIN, and printers that cannot be
// reached.
#pragma once

#include <pappl/pappl.h>

#include <memory>
#include <string>
#include <vector>

#include "appcore.h"

namespace vlapp {

// A job's session: planned for its ticket and first page, the print filter started writing to
// the device (a printer that stops taking data is given up after the device timeout), its
// messages in the job's log and its warnings in warnings. Registered as running until
// EndSession.
vldriver::MaybeError StartSession(pappl_job_t* job, pappl_device_t* device,
                                  const Capabilities& caps, const vldriver::JobTicket& ticket,
                                  const vldriver::PageSize& first,
                                  std::vector<std::string>& warnings,
                                  std::unique_ptr<vldriver::JobSession>& session);
void EndSession(vldriver::JobSession* session);

bool StartJob(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device);
bool StartPage(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device,
               unsigned page);
bool WriteLine(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device, unsigned y,
               const unsigned char* line);
bool EndPage(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device, unsigned page);
bool EndJob(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device);

// A job already in the printer's own language goes to the device unchanged.
bool PrintRaw(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device);

// The web page's "Print Test Page": a PDF for the printer's default paper, written into the
// spool directory, where the framework removes it when the job ends.
const char* TestPage(pappl_printer_t* printer, char* buffer, size_t size);

// A new job gets the PIN its request gave; an ended job's PIN goes.
void OnEvent(pappl_system_t* system, pappl_printer_t* printer, pappl_job_t* job,
             pappl_event_t event, void* data);

// Asks every job whose print filter runs to end its printer job now, and waits a few seconds
// for them to end.
void CancelRunningJobs();

// Identify-Printer: shows the message on the printer's display (PJL's ready message).
void Identify(pappl_printer_t* printer, pappl_identify_actions_t actions, const char* message);

// Marks printers whose device cannot be opened as offline, and their waiting job.
bool CheckPrintersReachable(pappl_system_t* system, void* data);
// A job's device is open and its document filter runs (reached), or the filter is done.
void JobReachedFilter(pappl_job_t* job, bool reached);

// The connection of a network printer's device, -1 for other devices: the framework's socket
// device (socket, snmp and dnssd URIs) keeps its descriptor first in its data.
int DeviceSocket(pappl_printer_t* printer, pappl_device_t* device);

// Stops the job with its message; the framework aborts it.
bool JobFailed(pappl_job_t* job, const std::string& message);

}  // namespace vlapp
