#include "cancel.h"

#include <csignal>

namespace {
volatile std::sig_atomic_t g_cancelFlag = 0;
}  // namespace

bool CancelRequested() { return g_cancelFlag != 0; }
