// The secure-print PIN of a job, from the request that submits it to the session that prints it.
#pragma once

#include <pappl/pappl.h>

#include <optional>
#include <string>

namespace vlapp {

// The job attribute that marks a job submitted with a PIN (the PIN itself is never an
// attribute).
inline constexpr const char* kPinMark = "job-password-supplied";

struct PinCheck {
    std::optional<std::string> pin;  // the PIN the request gives, if any
    std::string refused;             // the attribute whose value is not a PIN, if any
};

// Looks at a request's PIN attributes (job-password in the operation or job group,
// secure-print-pin): exactly one text of 4 digits each, and the same PIN in all of them.
PinCheck CheckRequestPin(ipp_t* request);
// Removes every PIN attribute from the request, marks the job it creates, and keeps the PIN for
// that job (this thread's next OnJobCreated).
void TakeRequestPin(ipp_t* request, const std::string& pin);
// Forgets a PIN taken for a request that created no job.
void ForgetRequestPin();

// Event hooks: the new job gets the PIN its request gave; an ended job's PIN is removed.
void OnJobCreated(pappl_job_t* job);
void OnJobEnded(pappl_job_t* job);

enum class PinState { kNone, kFound, kLost };
// The PIN of a job: none, found (in pin), or lost (the job has a PIN that cannot be read).
PinState JobPin(pappl_job_t* job, std::string& pin);

// Removes the PIN files of jobs that no longer wait, after the saved state was loaded.
void RemoveStalePins(pappl_system_t* system);

}  // namespace vlapp
