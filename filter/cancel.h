// Job cancel on SIGTERM: the handler only records the request; the page loop acts on it.
#pragma once

// True once SIGTERM has asked for the job in progress to be cancelled. Cheap enough to call
// once per raster line; code that sees true stops its work and returns to the driver.
bool CancelRequested();
