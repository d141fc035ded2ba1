// The one reader and writer of a model's files: where they live, the function list, the paper
// tables, and the locked, atomic rewrite of the rc file.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "checkedio.h"
#include "vlresource.h"

// ---- where the files live ----

// <root>/<MODEL>/bin/inf, the root from GetVellmarRoot().
std::string ModelDir(std::string_view model);
// A file in the model directory.
std::string ModelFilePath(std::string_view model, std::string_view file);
// The model's function list (vl<MODEL>func) and rc file (vl<MODEL>rc).
std::string FuncFilePath(std::string_view model);
std::string RcFilePath(std::string_view model);

// ---- the catalogue and the function list ----

// Reads the model's function list into the enable flags and numeric ranges; 0 or code 1.
int LoadFuncFile(const char* path, RcInfo* info);

// ---- the paper tables ----

// True when an entry or a line names the paper: the name directly followed by a colon.
bool NamesPaper(std::string_view text, std::string_view paper);
// The paper an entry or line names: the text before its first colon (empty when none).
std::string_view PaperNamed(std::string_view text);

// The paper info file: four header words, then entries of a name word and two numbers (pixels
// per line, lines per page), laid out freely over the lines.
class PaperInfoReader {
  public:
    struct Entry {
        std::string word;  // the name word as written ("A4:")
        long width = 0;
        long height = 0;
    };
    enum class Step { kEntry, kEnd, kMalformed };

    // False with errno set when the file cannot be opened.
    bool Open(const char* path);
    // False when the four header words are not all there.
    bool ReadHeader();
    // The next entry; kMalformed when its name or a number is missing (entry.word holds the
    // name word read, if any).
    Step Next(Entry& entry);

  private:
    vlio::File fp_;
};

enum class PaperLine { kFound, kMissing, kMalformed, kCannotOpen };

// ImagingArea (left bottom right top) and PaperDimension (width height) in points: the first
// line that names the paper, read as its name word and numbers.size() numbers. A line longer
// than 1023 characters is looked at in pieces. kCannotOpen leaves errno set.
PaperLine ReadPaperLine(const char* path, std::string_view paper, std::span<long> numbers);

// ---- the rc file ----

using RcSettings = std::vector<std::pair<std::string, std::string>>;  // key, value

// The rc file text: the section line, then one "KEY=VALUE" line per setting.
std::string RcFileText(std::string_view printer, const RcSettings& settings);

// Holds "<rc file>.lock" beside the rc file's real location, exclusively, from reading the rc
// file to the rename: runs at the same time apply their changes one after the other. The lock
// file is open only to those who may write the rc file. A run that waits says so after a
// second and gives up after 30 s ($VLPRINTCONF_LOCK_SECONDS replaces the bound, for tests).
// 0, or 1 after a message naming the rc file; an rc file that cannot be read is left to the
// load to report (0, no lock).
int LockRcFile(const char* rcPath, vlio::Fd& lock);

// Replaces the rc file at path (at its target when path is a symbolic link) with the settings
// of info, keeping its owner, group and mode (0644 for a new file); 0, or 1 after a message
// naming the rc file and the reason.
int WriteRcFile(const char* path, const RcInfo* info);
