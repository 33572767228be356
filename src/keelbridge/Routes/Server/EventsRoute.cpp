#include "Routes/Server/EventsRoute.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include "Events/EventBroadcaster.hpp"
#include "Http/HttpError.hpp"
#include "Utilities/Logging.hpp"
#include "Utilities/RegexRouter.hpp"

namespace keelbridge {

Http::awaitable<Http::Response> EventsRoute::handler(Http::Request& request) {
  std::optional<std::shared_ptr<EventBroadcaster>> broadcaster;
  if (request.hasApplication()) broadcaster = request.application().storage().get<EventBroadcasterKey>();
  if (!broadcaster || !*broadcaster) throw Http::HttpError(500, "EventBroadcaster not configured");

  // Subscribe before answering so nothing published from now on is missed.
  std::shared_ptr<EventStream> events = (*broadcaster)->stream();
  auto logger = request.hasApplication() ? request.logger() : namedLogger("keelbridge.events");
  if (!logger) logger = namedLogger("keelbridge.events");

  co_return Http::Response::stream(
      200,
      [events, logger](Http::BodyWriter& writer) -> Http::awaitable<void> {
        for (;;) {
          auto published = co_await events->next();
          if (!published) co_return;  // ended: fell too far behind
          if (published->line.empty()) continue;
          try {
            co_await writer.write(published->line);
          } catch (const boost::system::system_error& error) {
            bool closedChannel = error.code() == boost::asio::error::bad_descriptor ||
                                 error.code() == boost::asio::error::not_connected ||
                                 error.code() == boost::asio::error::eof;
            logger->debug(closedChannel ? "Client disconnected (closed channel)"
                                        : "Client disconnected (broken pipe)");
            events->cancel();
            co_return;
          } catch (const std::exception& error) {
            logger->warn("{} raised '{}'", published->event.describe(), error.what());
          }
        }
      },
      "application/json");
}

void EventsRoute::boot(Http::Application& app) { registerVersionedRoute(app, "GET", "/events", &EventsRoute::handler); }

}  // namespace keelbridge
