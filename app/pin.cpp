// The secure-print PIN of a job: taken out of its attributes when it is created and kept in
// memory until the job prints.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "jobs.h"

namespace vlapp {
namespace {

// PAPPL 1.3 drops job-password from the operation attributes, so the PIN comes as a job
// attribute: "job-password" or the vendor attribute "secure-print-pin". It is taken out of the
// job's attributes the moment the job is created (nobody can read it back with
// Get-Job-Attributes) and kept here until the job prints.
constexpr const char* kPinAttributes[] = {"job-password", "secure-print-pin"};

struct PinStore {
    std::mutex mutex;
    std::map<std::pair<int, int>, std::string> pins;  // (printer id, job id) -> PIN
};
PinStore g_pins;

std::pair<int, int> JobKey(pappl_job_t* job) {
    return {papplPrinterGetID(papplJobGetPrinter(job)), papplJobGetID(job)};
}

// Blanks the attribute's value in place; the framework offers no call that removes a job
// attribute, and the IPP setters need a message only to check it is there.
void Blank(ipp_attribute_t* attr) {
    std::unique_ptr<ipp_t, void (*)(ipp_t*)> scratch(ippNew(), ippDelete);
    if (ippGetValueTag(attr) == IPP_TAG_STRING) {
        ippSetOctetString(scratch.get(), &attr, 0, "", 0);
    } else {
        ippSetString(scratch.get(), &attr, 0, "");
    }
}

void TakePin(pappl_job_t* job) {
    std::string pin;
    for (const char* name : kPinAttributes) {
        ipp_attribute_t* attr = papplJobGetAttribute(job, name);
        if (attr == nullptr) {
            continue;
        }
        if (ippGetValueTag(attr) == IPP_TAG_STRING) {
            int len = 0;
            if (const void* data = ippGetOctetString(attr, 0, &len)) {
                pin.assign(static_cast<const char*>(data), static_cast<size_t>(len));
            }
        } else if (const char* text = ippGetString(attr, 0, nullptr)) {
            pin = text;
        }
        Blank(attr);
    }
    if (!pin.empty()) {
        std::lock_guard lock(g_pins.mutex);
        g_pins.pins[JobKey(job)] = pin;
    }
}

}  // namespace

std::string ClaimPin(pappl_job_t* job) {
    std::lock_guard lock(g_pins.mutex);
    auto it = g_pins.pins.find(JobKey(job));
    if (it == g_pins.pins.end()) {
        return {};
    }
    std::string pin = std::move(it->second);
    g_pins.pins.erase(it);
    return pin;
}

void OnEvent(pappl_system_t*, pappl_printer_t*, pappl_job_t* job, pappl_event_t event, void*) {
    if (job == nullptr) {
        return;
    }
    if (event & PAPPL_EVENT_JOB_CREATED) {
        TakePin(job);
    }
    if (event & PAPPL_EVENT_JOB_COMPLETED) {
        ClaimPin(job);  // a job cancelled before it printed
    }
}

}  // namespace vlapp
