// The server's life: its local socket, its saved state, its start and its stop.
#pragma once

#include <pappl/pappl.h>

#include <string>

namespace vlapp {

// Loads the saved state (mended first: jobs that were printing wait again, restored jobs
// have their identity once) and sets up the saving and the start and stop of the server.
void SetUpServer(pappl_system_t* system, const std::string& stateFile, const std::string& socket);

// The local socket of a server run under that program name (the framework's rule, with the
// runtime directory /run/<name>/ of a service before it).
std::string ServerSocketPath(const std::string& baseName);

// True once a stop was asked for: jobs that end now print again after the next start.
bool ServerStopping();

}  // namespace vlapp
