// Each input is one `filters` query value, read by every endpoint's parser, and one `until` or
// duration text. A parser may refuse the value only with a 400 HttpError.

#include <spdlog/logger.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Http/HttpError.hpp"
#include "Utilities/Server/DockerFilters.hpp"

using namespace keelbridge;

// Runs the same bytes through nine parsers in turn, then passes each map that comes back to
// describeFilters and its "until" values to parseUntilFilter. The last two calls sit outside the
// try, so even a 400 thrown there escapes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first input and reused by later ones; with the level off, refused values print
  // nothing.
  static auto logger = [] {
    auto l = std::make_shared<spdlog::logger>("fuzz");
    l->set_level(spdlog::level::off);
    return l;
  }();
  // The explicit size keeps embedded zero bytes. An empty input gives an engaged optional holding
  // "", never nullopt, so *text below is valid.
  const std::optional<std::string> text(std::string(reinterpret_cast<const char*>(data), size));
  auto* log = logger.get();
  const std::function<DockerFilters()> parsers[] = {
      [&] { return DockerContainerFilterUtility::parseContainerFilters(text, log); },
      [&] { return DockerContainerFilterUtility::parseContainerPruneFilters(text, log); },
      [&] { return DockerBuildFilterUtility::parseBuildPruneFilters(text, log); },
      [&] { return DockerNetworkFilterUtility::parseNetworkFilters(text, true, log); },
      [&] { return DockerNetworkFilterUtility::parseNetworkPruneFilters(text, log); },
      [&] { return DockerVolumeFilterUtility::parseVolumeFilters(text, log); },
      [&] { return DockerVolumeFilterUtility::parsePruneFilters(text, log); },
      [&] { return DockerImageFilterUtility::parseImageListFilters(text, log); },
      [&] { return DockerImageFilterUtility::parseImagePruneFilters(text, log); },
  };
  for (const auto& parse : parsers) {
    // Inside the loop, so one parser's refusal still lets the next see the input.
    try {
      auto filters = parse();
      (void)describeFilters(filters);
      if (auto until = filters.find("until"); until != filters.end())
        for (const auto& value : until->second) (void)DockerBuildFilterUtility::parseUntilFilter(value);
    } catch (const Http::HttpError& e) {
      // A 400 moves on to the next parser; a 500, say, aborts, which libFuzzer reports as a crash.
      if (e.status() != 400) std::abort();
    }
  }
  (void)DockerBuildFilterUtility::parseUntilFilter(*text);
  (void)DockerBuildFilterUtility::parseDuration(*text);
  return 0;
}
