// Job cancel on SIGTERM: the handler only records the request; the page loop acts on it.
#pragma once

// While a page is in progress SIGTERM is caught but kept blocked, so it can interrupt
// nothing but the wait for input; everywhere else it is noticed by polling.
void CancelArm();     // page begins: catch SIGTERM (blocked)
void CancelDisarm();  // page done: ignore SIGTERM (a pending one is discarded)

// True once SIGTERM has asked for the job in progress to be cancelled. Cheap enough to call
// every few raster lines; code that sees true stops its work and returns to the driver.
bool CancelRequested();

// Waits until fd is readable or a cancel is requested; true when it is readable.
bool CancelWaitReadable(int fd);
