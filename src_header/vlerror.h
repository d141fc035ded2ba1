// Error reporting: one fixed message line per error code on standard error.
#pragma once

// Writes the message of code 1-12 (with or without text) to stderr; returns code unchanged.
int VlError(int code, const char* text);
