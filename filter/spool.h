// Page spool files /tmp/ec_tmppage_<pid>_<n>.<random>: each page is written to its own file,
// which goes into the job's gzip stream (gzstream.h) once the next page begins or the job ends.
// A page file loses its name as soon as it is open and is read back through its descriptor, so
// it goes with the process however that ends (SIGKILL included).
#pragma once

#include <cstdio>

struct WinDevmode;

// A new job: no page file waits, none has held the sync word yet.
void SpoolBeginJob();

// Page-file step: creates page file n = ++nPageFileNo (with "RaS2" when n is 1), then feeds
// page file n - 1 into the gzip stream and closes it. Returns the new page file, or null
// after an "ERROR: " message when a page file cannot be created or read back (the new file
// is then closed), and always null once the job has lost a page.
FILE* SpoolBeginPageFile(WinDevmode* dev);
// The page file being written, or null.
FILE* SpoolCurrentPageFile();
// Closes the page file being written; 0, or -1 after an "ERROR: " message when any of its
// bytes could not be written: the page is then dropped and its file removed.
int SpoolClosePageFile();
// True once a page was lost to a page file that could not be written or read back.
bool SpoolFailed();
// Job-end step: feeds the last page file into the stream with the final flush, releases the
// compressor and closes the file. Returns 0, or 1 when the last page file was unreadable.
int SpoolEndJob(WinDevmode* dev);
// Removes every page file this process still has.
void SpoolRemoveAll();
