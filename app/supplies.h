// Supply levels of a network printer: its Printer MIB, read over SNMP (version 1, community
// "public") through the framework's socket device while the device is open for a job, gives the
// printer's printer-supply and marker-* attributes.
#pragma once

#include <pappl/pappl.h>

#include <thread>

namespace vlapp {

// Reads the printer's supplies beside its job, so that the job does not wait for the printer's
// answer; the destructor waits for the reading, which uses the device: the device must stay
// open until then. A printer whose SNMP agent does not answer is asked again only minutes later.
class SupplyReader {
  public:
    SupplyReader(pappl_printer_t* printer, pappl_device_t* device);
    ~SupplyReader();
    SupplyReader(const SupplyReader&) = delete;
    SupplyReader& operator=(const SupplyReader&) = delete;

  private:
    std::thread thread_;
};

}  // namespace vlapp
