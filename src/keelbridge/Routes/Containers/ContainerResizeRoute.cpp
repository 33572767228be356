/*
 * Passes a new terminal size to the registered process of a container and broadcasts the change.
 * Both dimensions are checked before the container is looked up, so a bad number answers 400 even
 * for an unknown container. The process is then found in the shared registry by the native ID from
 * the look-up, not by the reference in the request. The event goes out only after the process has
 * accepted the size.
 */
#include "Routes/Containers/ContainerResizeRoute.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "Events/DockerEvent.hpp"
#include "Events/EventBroadcaster.hpp"
#include "Http/Application.hpp"
#include "Http/HttpError.hpp"
#include "Routes/Containers/ContainerLookup.hpp"
#include "Utilities/Bridge/DockerContainerID.hpp"
#include "Utilities/Bridge/LabelNormalization.hpp"
#include "Utilities/Bridge/ProcessRegistry.hpp"

namespace keelbridge {

namespace {

// A whole number of at least 1; none otherwise.
std::optional<std::int64_t> dimension(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The whole text must be used up: "80" passes, while "80x" stops early and "+80" fails because
  // from_chars takes no plus sign. Zero, negative and overflowing values give none as well.
  if (ec != std::errc() || end != text->data() + text->size() || value < 1) return std::nullopt;
  return value;
}

// Clamps before narrowing: 70000 becomes 65535, where the bare cast would wrap to 4464. Callers
// pass values of at least 1.
std::uint16_t capped(std::int64_t value) { return static_cast<std::uint16_t>(std::min<std::int64_t>(value, 65535)); }

}  // namespace

RouteHandler ContainerResizeRoute::resize(std::shared_ptr<ClientContainerProtocol> client) {
  return [client](Http::Request& req) -> Http::awaitable<Http::Response> {
    auto id = req.parameter("id");
    if (!id) throw Http::HttpError(400, "Missing container ID");
    auto height = dimension(req.query("h"));
    if (!height) throw Http::HttpError(400, "Missing or invalid height parameter");
    auto width = dimension(req.query("w"));
    if (!width) throw Http::HttpError(400, "Missing or invalid width parameter");

    auto container = co_await lookUpContainer(*client, *id);
    if (!container) throw Http::HttpError(404, "No such container: " + *id);

    auto process = ProcessRegistry::shared().get(container->configuration.id);
    if (!process) co_return Http::Response(200);
    try {
      hostservice::TerminalSize size;
      size.rows = capped(*height);
      size.columns = capped(*width);
      co_await process->resize(size);
    } catch (...) {
      // A failed resize still answers 200, but returns here so that no event reports a size that
      // was not applied.
      co_return Http::Response(200);
    }

    // The event carries the numbers as requested, so a height of 70000 is reported as 70000
    // although the process got 65535 rows.
    if (req.hasApplication())
      if (auto broadcaster = req.application().storage().get<EventBroadcasterKey>().value_or(nullptr))
        broadcaster->broadcast(DockerEvent::simpleEvent(
            DockerContainerID::hexId(*container), "container", "resize", container->configuration.image.reference,
            container->configuration.id, LabelNormalization::restore(container->configuration.labels),
            {{"height", std::to_string(*height)}, {"width", std::to_string(*width)}}));
    co_return Http::Response(200);
  };
}

}  // namespace keelbridge
