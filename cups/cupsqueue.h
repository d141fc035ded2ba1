// The CUPS queue a job runs on: its PPD with the job's options marked, the model it names, and
// the job options that are not among the PPD's choices.
#pragma once

#include <cups/cups.h>
#include <cups/ppd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "error.h"
#include "model.h"
#include "session.h"

namespace vlcups {

using vldriver::MaybeError;
using vldriver::Model;
using vldriver::Paper;

struct PpdCloser {
    void operator()(ppd_file_t* ppd) const;
};
using PpdPtr = std::unique_ptr<ppd_file_t, PpdCloser>;

// The job's options as cupsd passes them in the filter's fifth argument.
class JobOptions {
  public:
    JobOptions() = default;
    ~JobOptions() { cupsFreeOptions(count_, options_); }
    JobOptions(const JobOptions&) = delete;
    JobOptions& operator=(const JobOptions&) = delete;

    void Parse(const char* text) { count_ = cupsParseOptions(text, count_, &options_); }
    const char* Get(const char* name) const { return cupsGetOption(name, count_, options_); }
    int count() const { return count_; }
    const cups_option_t* options() const { return options_; }

  private:
    int count_ = 0;
    cups_option_t* options_ = nullptr;
};

struct Queue {
    PpdPtr ppd;
    JobOptions options;
    Model model;
    std::map<std::string, std::string> marked;  // PPD keyword -> marked choice
};

// Reads the queue's PPD ($PPD), marks the job's options and loads the model's paper tables.
// The error says what went wrong and what to do.
MaybeError LoadQueue(const char* optionText, Queue& queue);

// Collated unless the job asks otherwise.
bool WantsCollate(const Queue& queue);

// The job as the session takes it: the marked choices, the identity and PIN, and the copies
// still to make (the page header's, or the job's own for a job that arrived as raster).
vldriver::JobTicket TicketOf(const Queue& queue, const char* user, const char* title,
                             const char* copies, unsigned headerCopies);

// One text per job option whose value is not one of the PPD's choices (or, for media, not a
// paper of the model): the option, its value and what the job uses instead. Values are shown
// with control characters replaced, so they cannot start lines of their own.
std::vector<std::string> UnknownChoices(const Queue& queue, const Paper& paper);

}  // namespace vlcups
