#pragma once
// A connection's session: its requests in order (keep-alive and pipelining), each read, run
// through the application's middleware chain and answered, until the connection ends or is
// handed over to an upgrade or WebSocket handler.

#include "Http/Application.hpp"
#include "Http/Connection.hpp"

namespace keelbridge::Http {

awaitable<void> runSession(Application& app, Socket socket);

}  // namespace keelbridge::Http
