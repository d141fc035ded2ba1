// The job's single gzip stream on standard output, fed page file by page file: made by one
// deflate stream, or by the parallel compressor when the job asks for threads.
#pragma once

#include <cstddef>
#include <cstdio>

// Compression threads for the next stream: 0 or 1 is the single deflate stream; 2 or more
// cut the stream into blocks deflated in parallel (one gzip member all the same).
void GzSetThreads(int threads);
// Where do_compress reads its input (null: none); clears the read error.
void GzSetSource(FILE* source);
// The errno of a failed read of the source since it was set, or 0.
int GzSourceError();
// The next do_compress ends the stream: the source holds the last of the input.
void GzSetFinishing();
// True while no input has gone into the stream or waits for it.
bool GzUntouched();
// Input for the stream ahead of the next source; only while GzUntouched().
void GzPrepend(const void* data, size_t n);

void do_compress_init();    // a new stream, not finishing
void do_compress();         // takes the source to its end; ends the stream when finishing
void do_compress_finish();  // releases the compressor
