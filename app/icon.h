// The printer's icon for the web page and IPP clients: a printer drawn at the three sizes the
// framework publishes, as PNG data.
#pragma once

#include <string>

namespace vlapp {

// side: 48, 128 or 512 pixels; empty when it cannot be made.
std::string PrinterIconPng(int side);

}  // namespace vlapp
