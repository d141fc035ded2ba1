// Page spool files /tmp/ec_tmppage_<pid>_<n>.<random> and the job's single gzip stream on stdout.
#pragma once

#include <cstdio>

struct WinDevmode;

// Compression threads for the next stream: 0 or 1 is the single deflate stream; 2 or more
// cut the stream into blocks deflated in parallel (one gzip member all the same).
void SpoolSetThreads(int threads);
void do_compress_init();
void do_compress();
void do_compress_finish();

// Page-file step: creates page file n = ++nPageFileNo (with "RaS2" when n is 1), then feeds
// page file n - 1 into the gzip stream and deletes it. Returns the new page file, or null
// after an "ERROR: " message when a page file cannot be created or read back (the new file
// is then removed), and always null once the job has lost a page.
FILE* SpoolBeginPageFile(WinDevmode* dev);
// The page file being written, or null.
FILE* SpoolCurrentPageFile();
// Closes the page file being written; 0, or -1 after an "ERROR: " message when any of its
// bytes could not be written: the page is then dropped and its file removed.
int SpoolClosePageFile();
// True once a page was lost to a page file that could not be written or read back.
bool SpoolFailed();
// Job-end step: feeds the last page file into the stream with the final flush, releases the
// compressor and deletes the file. Returns 0, or 1 when the last page file was unreadable.
int SpoolEndJob(WinDevmode* dev);
// Removes every page file this process still has.
void SpoolRemoveAll();
