#pragma once
// GET /containers/{id}/attach/ws: attach over a WebSocket. Output goes out as binary messages
// (no stream framing). A running container's output log is followed (close 1001 at its end); a
// stopped container gets pipes parked for its next start, binary messages become its standard
// input, and the socket is closed with 1001 after the exit (1008 when another attach already
// waits, 1011 when no process came). 400 on a bad query, 404 for an unknown container.

#include "Routes/Containers/ContainerAttachRoute.hpp"

namespace keelbridge {

struct ContainerAttachWSRoute {
  static RouteHandler handler(AttachServices services);
};

}  // namespace keelbridge
