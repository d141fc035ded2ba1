// PDF documents rendered page by page into the driver's raster interface.
#pragma once

#include <pappl/pappl.h>

namespace vlapp {

// PAPPL filter callback for application/pdf.
bool PrintPdf(pappl_job_t* job, pappl_device_t* device, void* data);

}  // namespace vlapp
