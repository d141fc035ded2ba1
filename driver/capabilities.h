// What a model offers, from its files through the option table: its media with their printable
// areas, and each option with the choices its function list enables and the defaults of its rc
// file. The PPD and the printer application's attributes are both made from this.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "model.h"
#include "options.h"
#include "vlresource.h"

namespace vldriver {

// A paper as IPP names it: its PWG name, and sizes and margins in hundredths of a millimetre.
struct MediaSize {
    std::string pwgName;
    std::string paper;  // the model's paper name ("A4")
    int width = 0;
    int length = 0;
    int left = 0;
    int right = 0;
    int top = 0;
    int bottom = 0;
};

struct OfferedOption {
    const OptionDef* def = nullptr;
    std::vector<Choice> choices;
    std::string defaultChoice;  // PPD choice
    int min = 0;                // numbers: the range offered
    int max = 0;

    const Choice* Find(std::string_view ppdChoice) const;
    const Choice* FindIpp(std::string_view ippValue) const;
    const Choice& Default() const;
};

struct Capabilities {
    Model model;
    std::vector<OfferedOption>
        options;                   // table order; options the model offers nothing of are left out
    std::vector<MediaSize> media;  // the PageSize choices the paper tables describe
    std::string defaultMedia;      // PWG name

    const OfferedOption* Find(std::string_view ppdKeyword) const;
    const OfferedOption* FindIpp(std::string_view attribute) const;
    const MediaSize* FindMedia(std::string_view pwgName) const;
};

// The offers of a model whose papers are loaded, with info holding its function list (enable
// flags, ranges) and rc file (defaults).
Capabilities Offered(const Model& model, const RcInfo& info);

// Loads the model's paper tables, function list and rc file from its installed directory into a
// catalogue of its own, then makes the offers. The error names the file and what to do.
MaybeError LoadCapabilities(std::string_view model, Capabilities& caps);

// Loads the function list and rc file in model.dir into info (the error names the file).
MaybeError LoadModelSettings(const Model& model, RcInfo& info);

// A catalogue of one's own: a copy of the parameter rows that a model's files can be loaded into
// without touching the process-wide one.
class Catalogue {
  public:
    Catalogue();
    Catalogue(const Catalogue&) = delete;
    Catalogue& operator=(const Catalogue&) = delete;
    RcInfo& info() { return info_; }

  private:
    RcParam params_[kVlParamCount];
    RcInfo info_;
};

// The size a PWG self-describing name gives ("iso_a4_210x297mm", "na_letter_8.5x11in"), in
// hundredths of a millimetre; false when the name carries none.
bool PwgNameSize(std::string_view name, int& width, int& length);

}  // namespace vldriver
