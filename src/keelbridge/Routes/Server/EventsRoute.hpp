#pragma once
// GET /events: streams every event published after the request arrived, one JSON object per
// line. `since`, `until` and `filters` are accepted and ignored.

#include "Http/Application.hpp"
#include "Http/Request.hpp"
#include "Http/Response.hpp"

namespace keelbridge {

struct EventsRoute {
  // The handler; the broadcaster comes from application storage (EventBroadcasterKey).
  static Http::awaitable<Http::Response> handler(Http::Request& request);
  static void boot(Http::Application& app);
};

}  // namespace keelbridge
