#pragma once
// GET /events: streams every event published after the request arrived, one JSON object per
// line, until the client leaves. `until` ends the stream at that instant (at once when it has
// passed: no history is kept); `since` and `filters` are accepted and ignored.

#include <chrono>
#include <optional>

#include "Http/Application.hpp"
#include "Http/Request.hpp"
#include "Http/Response.hpp"

namespace keelbridge {

struct EventsRoute {
  using Clock = std::chrono::system_clock;

  // The instant named by the request's `until` (Unix seconds, a duration ago or an RFC 3339
  // date-time); none when absent or unreadable.
  static std::optional<Clock::time_point> untilBound(const Http::Request& request, Clock::time_point now);
  // The handler; the broadcaster comes from application storage (EventBroadcasterKey).
  static Http::awaitable<Http::Response> handler(Http::Request& request);
  static void boot(Http::Application& app);
};

}  // namespace keelbridge
