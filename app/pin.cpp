// The secure-print PIN of a job. The framework knows no PIN: it is checked and taken out of the
// request before the framework creates the job (a request with a PIN of any other form than
// 4 digits is refused), kept in a file only the service can read until the job ends, and given
// to the job's session when it prints. The job keeps only a mark that it has a PIN, so that a
// PIN that went missing stops the job instead of printing it unheld.
#include "pin.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "appcore.h"
#include "checkedio.h"
#include "jobs.h"
#include "options.h"

namespace vlapp {
namespace {

// The PIN of the request this thread is handling, from the check until the job is created.
thread_local std::optional<std::string> t_pin;

constexpr const char* kPinNames[] = {"job-password", "secure-print-pin"};

// The text of a PIN value: a text, name or octet string; nullopt for any other syntax.
std::optional<std::string> PinText(ipp_attribute_t* attr) {
    switch (ippGetValueTag(attr)) {
        case IPP_TAG_STRING: {
            int length = 0;
            const void* data = ippGetOctetString(attr, 0, &length);
            return data != nullptr
                       ? std::string(static_cast<const char*>(data), static_cast<size_t>(length))
                       : std::string();
        }
        case IPP_TAG_TEXT:
        case IPP_TAG_TEXTLANG:
        case IPP_TAG_NAME:
        case IPP_TAG_NAMELANG: {
            const char* text = ippGetString(attr, 0, nullptr);
            return std::string(text != nullptr ? text : "");
        }
        default:
            return std::nullopt;
    }
}

std::string PinDirectory() {
    return StateDirectory() + "/pins";
}

std::string PinFile(pappl_job_t* job) {
    return PinDirectory() + "/" + std::to_string(papplPrinterGetID(papplJobGetPrinter(job))) + "-" +
           std::to_string(papplJobGetID(job));
}

void StorePin(pappl_job_t* job, const std::string& pin) {
    mkdir(PinDirectory().c_str(), 0700);
    const std::string path = PinFile(job);
    unlink(path.c_str());
    vlio::Fd fd(vlio::CreateNew(path.c_str()));
    if (!fd.valid() || !vlio::WriteFull(fd.get(), pin.data(), pin.size()) || fsync(fd.get()) != 0) {
        // Without its file the job stops when it would print: never unheld.
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Cannot keep the job's PIN in %s: %s", path.c_str(),
                    std::strerror(errno));
    }
}

}  // namespace

PinCheck CheckRequestPin(ipp_t* request) {
    PinCheck check;
    for (ipp_attribute_t* attr = ippFirstAttribute(request); attr != nullptr;
         attr = ippNextAttribute(request)) {
        const char* name = ippGetName(attr);
        if (name == nullptr ||
            (std::strcmp(name, kPinNames[0]) != 0 && std::strcmp(name, kPinNames[1]) != 0)) {
            continue;
        }
        const std::optional<std::string> text = PinText(attr);
        if (ippGetCount(attr) != 1 || !text || !vldriver::IsHoldPin(*text) ||
            (check.pin && *check.pin != *text)) {
            check.refused = std::string(name);
            return check;
        }
        check.pin = *text;
    }
    return check;
}

void TakeRequestPin(ipp_t* request, const std::string& pin) {
    for (const char* name : kPinNames) {
        while (ipp_attribute_t* attr = ippFindAttribute(request, name, IPP_TAG_ZERO)) {
            ippDeleteAttribute(request, attr);
        }
    }
    ippAddBoolean(request, IPP_TAG_JOB, kPinMark, 1);
    t_pin = pin;
}

void ForgetRequestPin() {
    t_pin.reset();
}

void OnJobCreated(pappl_job_t* job) {
    if (t_pin) {
        StorePin(job, *t_pin);
        t_pin.reset();
    }
}

void OnJobEnded(pappl_job_t* job) {
    unlink(PinFile(job).c_str());
}

PinState JobPin(pappl_job_t* job, std::string& pin) {
    if (papplJobGetAttribute(job, kPinMark) == nullptr) {
        return PinState::kNone;
    }
    char buf[8] = {};
    vlio::Fd fd(open(PinFile(job).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    int error = 0;
    const size_t n = fd.valid() ? vlio::ReadFull(fd.get(), buf, sizeof buf, &error) : 0;
    pin.assign(buf, n);
    return vldriver::IsHoldPin(pin) ? PinState::kFound : PinState::kLost;
}

void RemoveStalePins(pappl_system_t* system) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(PinDirectory().c_str()), closedir);
    while (const dirent* e = dir ? readdir(dir.get()) : nullptr) {
        int printerId = 0;
        int jobId = 0;
        char end = 0;
        if (std::sscanf(e->d_name, "%d-%d%c", &printerId, &jobId, &end) != 2) {
            continue;
        }
        pappl_printer_t* printer = papplSystemFindPrinter(system, nullptr, printerId, nullptr);
        pappl_job_t* job = printer != nullptr ? papplPrinterFindJob(printer, jobId) : nullptr;
        if (job == nullptr || papplJobGetState(job) >= IPP_JSTATE_CANCELED) {
            unlink((PinDirectory() + "/" + e->d_name).c_str());
        }
    }
}

}  // namespace vlapp
