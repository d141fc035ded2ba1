// What the printer application's rooms share: the models' capabilities (PAPPL keeps pointers
// into them for each printer's lifetime), the state directory, and the job ticket made from the
// framework's print options through the option table.
#pragma once

#include <pappl/pappl.h>

#include <string>

#include "capabilities.h"
#include "session.h"

namespace vlapp {

using vldriver::Capabilities;

inline constexpr const char* kDriverPrefix = "vellmar_";

// The printer's own job format: PJL jobs sent as they are.
inline constexpr const char* kRawFormat = "application/vnd.vellmar-pjl";

// PWG and Apple raster documents under names of their own, which the framework spools (it
// prints its own raster formats as they arrive).
inline constexpr const char* kSpooledPwg = "application/vnd.vellmar-pwg-raster";
inline constexpr const char* kSpooledUrf = "application/vnd.vellmar-urf";

// The model a driver name stands for ("vellmar_VLC3500" -> "VLC3500"), empty when none.
std::string ModelOfDriver(const char* driverName);

// The model's capabilities, loaded on first use and kept for the process's lifetime; null with
// error set when the model's files cannot be read.
const Capabilities* CapabilitiesFor(const std::string& model, std::string& error);

// The capabilities behind a printer's driver.
const Capabilities& CapabilitiesOf(pappl_printer_t* printer);

// How long a printer may take no data before its job is given up (server option
// device-timeout).
int DeviceTimeoutSeconds();

// The directory of the state file and the spool, chosen once at start.
const std::string& StateDirectory();
std::string SpoolDirectory();

// The job's choices in PPD terms: the framework's standard options and the job's (else the
// printer's default) vendor attributes mapped through the option table, print-quality's
// nearest settings, the identity and the PIN. Values the printer does not offer are logged.
vldriver::JobTicket TicketOf(pappl_job_t* job, const pappl_pr_options_t& options,
                             const Capabilities& caps);

// Registers the drivers of the installed models, their callbacks and the web page's labels.
void SetUpDrivers(pappl_system_t* system);
// The drivers of the installed models, for papplMainloop.
int DriverCount();
pappl_pr_driver_t* Drivers();
bool DriverCallback(pappl_system_t* system, const char* driverName, const char* deviceUri,
                    const char* deviceId, pappl_pr_driver_data_t* data, ipp_t** attrs, void*);
const char* AutoAdd(const char* deviceInfo, const char* deviceUri, const char* deviceId, void*);

}  // namespace vlapp
