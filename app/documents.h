// The documents the application prints: every format through one filter of its own, fed from
// the job's spool file.
#pragma once

#include <pappl/pappl.h>

namespace vlapp {

// The framework's filter callback: prints the job's document, whatever its format.
bool PrintDocument(pappl_job_t* job, pappl_device_t* device, void* data);

// Registers PrintDocument for every format the application accepts.
void AddDocumentFilters(pappl_system_t* system, const char* driverFormat);

}  // namespace vlapp
