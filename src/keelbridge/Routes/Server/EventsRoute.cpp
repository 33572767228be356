/*
 * Turns a subscription to the event broadcaster into a streamed response body. The handler finds
 * the broadcaster, works out the optional end time and subscribes, all before it returns the
 * response; the body callback runs later and pumps events to the client, alone or in a race with a
 * timer. The event stream is the state the two phases share, and the body cancels it when it
 * finishes.
 */
#include "Routes/Server/EventsRoute.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include "Events/EventBroadcaster.hpp"
#include "Http/HttpError.hpp"
#include "Utilities/Server/DockerFilters.hpp"
#include "Utilities/Server/Logging.hpp"
#include "Utilities/Server/RegexRouter.hpp"

namespace keelbridge {

namespace {

// Writes the stream's events until it ends or the client leaves.
Http::awaitable<void> pump(std::shared_ptr<EventStream> events, Http::BodyWriter& writer,
                           std::shared_ptr<spdlog::logger> logger) {
  for (;;) {
    auto published = co_await events->next();
    if (!published) co_return;  // ended: fell too far behind
    if (published->line.empty()) continue;
    try {
      co_await writer.write(published->line);
    } catch (const boost::system::system_error& error) {
      // The three codes only choose the wording of the log line; a system_error from the write
      // ends the stream in either case.
      bool closedChannel = error.code() == boost::asio::error::bad_descriptor ||
                           error.code() == boost::asio::error::not_connected ||
                           error.code() == boost::asio::error::eof;
      logger->debug(closedChannel ? "Client disconnected (closed channel)" : "Client disconnected (broken pipe)");
      co_return;
    } catch (const std::exception& error) {
      // Any other exception costs just this event: it is logged and the loop goes on to the next
      // one.
      logger->warn("{} raised '{}'", published->event.describe(), error.what());
    }
  }
}

// The wall-clock bound becomes a remaining duration because the timer runs on the steady clock. A
// later change of the system clock therefore does not move the deadline, and a bound already
// passed gives a negative duration, which fires at once.
Http::awaitable<void> sleepUntil(EventsRoute::Clock::time_point until) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto left = until - EventsRoute::Clock::now();
  timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(left));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

std::optional<EventsRoute::Clock::time_point> EventsRoute::untilBound(const Http::Request& request,
                                                                      Clock::time_point now) {
  auto text = request.query("until");
  // An empty "until=" counts as absent, so the stream then has no end time.
  if (!text || text->empty()) return std::nullopt;
  return DockerBuildFilterUtility::parseUntilFilter(*text, now);
}

Http::awaitable<Http::Response> EventsRoute::handler(Http::Request& request) {
  std::optional<std::shared_ptr<EventBroadcaster>> broadcaster;
  if (request.hasApplication()) broadcaster = request.application().storage().get<EventBroadcasterKey>();
  // Storage may lack the key or hold a null pointer; both end here, before a 200 has been promised
  // to the client.
  if (!broadcaster || !*broadcaster) throw Http::HttpError(500, "EventBroadcaster not configured");

  auto until = untilBound(request, Clock::now());
  // Subscribe before answering so nothing published from now on is missed. A bound that has
  // passed gives an empty stream: there is no history to replay.
  std::shared_ptr<EventStream> events;
  if (!until || *until > Clock::now()) events = (*broadcaster)->stream();
  auto logger = request.hasApplication() ? request.logger() : namedLogger("keelbridge.events");
  if (!logger) logger = namedLogger("keelbridge.events");

  co_return Http::Response::stream(
      200,
      [events, logger, until](Http::BodyWriter& writer) -> Http::awaitable<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        // No subscription means the bound had already passed: the client gets status 200 and an
        // empty body.
        if (!events) co_return;
        // The subscription ends with the body however it ends (client gone, bound reached).
        struct Unsubscribe {
          std::shared_ptr<EventStream> events;
          // Being a destructor, this also runs when an exception or a cancellation unwinds the
          // coroutine.
          ~Unsubscribe() { events->cancel(); }
        } unsubscribe{events};
        if (!until) {
          co_await pump(events, writer, logger);
          co_return;
        }
        auto writing = pump(events, writer, logger);
        auto deadline = sleepUntil(*until);
        // Neither coroutine has started until this line; the operator runs both and cancels the
        // one still going when the other completes.
        co_await (std::move(writing) || std::move(deadline));
      },
      "application/json");
}

void EventsRoute::boot(Http::Application& app) { registerVersionedRoute(app, "GET", "/events", &EventsRoute::handler); }

}  // namespace keelbridge
