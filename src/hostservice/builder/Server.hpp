#pragma once
// builderd's server: it listens on a loopback TCP port, for the relay the host dials, and answers
// each connection's requests in turn: "info" and "build", nothing else.

#include "Requests.hpp"

#include <string>

namespace builderd {

// Answers the requests of the connection `fd`, then closes it.
void serve(int fd, const BuildFolders& folders);

// Listens on 127.0.0.1:`port` and serves each connection on a thread of its own; builds name
// their folders in `share`.
int server(int port, const std::string& share);

}  // namespace builderd
