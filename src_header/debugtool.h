// Debug log: Debug_printf appends to the fixed log file, Debug_dummy discards.
#pragma once

inline constexpr const char* kDebugLogPath = "/tmp/vl_lprng_debuglog.txt";

int Debug_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int Debug_dummy(const char* format, ...);
