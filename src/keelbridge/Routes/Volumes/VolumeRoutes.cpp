/*
 * Answers the create, delete, inspect, list and prune requests for volumes by translating each
 * into calls on a volume client, which the returned handlers keep alive through a shared pointer.
 * Create records the sync mode and the anonymous markers as labels, and prune later reads those
 * markers to decide which volumes it may remove. Failures of single-volume calls are caught as
 * exception pointers and judged after the catch block, where they become a status, a fallback or a
 * log line. Create and destroy events are published only after the client's call succeeded.
 */
#include "Routes/Volumes/VolumeRoutes.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>

#include <hostservice/Volume.hpp>

#include "Http/HttpError.hpp"
#include "Routes/Containers/ContainerRouteSupport.hpp"
#include "Routes/ResourceEvents.hpp"
#include "Utilities/Create/ContainerAnonymousVolumes.hpp"
#include "Utilities/Server/DockerFilters.hpp"
#include "Utilities/Bridge/LabelNormalization.hpp"
#include "Utilities/Server/MobyBool.hpp"
#include "Utilities/Server/RequestBody.hpp"
#include "Utilities/Volumes/VolumeSyncMode.hpp"

namespace keelbridge {

namespace {

using ContainerRouteSupport::errorText;

constexpr const char* syncLabel = "keelbridge.volume.sync";
constexpr const char* dockerAnonymousLabel = ContainerAnonymousVolumes::volumeLabel;
const std::string hostAnonymousLabel{hostservice::kAnonymousVolumeLabel};

std::shared_ptr<spdlog::logger> loggerOf(const Http::Request& request) {
  return request.hasApplication() ? request.logger() : spdlog::default_logger();
}

void publishDestroy(const Http::Request& request, const std::string& name, const std::string& driver) {
  ResourceEvents::publish(request, "volume", "destroy", name, {{"driver", driver}});
}

std::string anonymousName() {
  // Each thread has its own generator, so concurrent requests need no lock. The result is
  // "volume-" followed by the 36 characters of an uppercase UUID.
  thread_local boost::uuids::random_generator generator;
  auto id = boost::uuids::to_string(generator());
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return "volume-" + id;
}

// The request as handed to the bridge: stored labels, sync label, anonymous markers.
Models::RESTVolumeCreate createRequest(Models::VolumeRequest body) {
  // An empty name counts like a missing one: both get a generated name and the anonymous markers.
  const bool anonymous = !body.Name || body.Name->empty();
  auto options = body.DriverOpts.value_or(Models::StringMap{});
  const auto labels = body.Labels.value_or(Models::StringMap{});
  // This key is where the mapping of the original label keys is stored below, so a client's own
  // value under it would be mixed up with that mapping.
  if (labels.count(LabelNormalization::originalKeysLabel)) throw Http::HttpError(400, LabelNormalization::reservedKeyReason);
  auto stored = LabelNormalization::sanitize(labels);
  if (auto mapping = LabelNormalization::buildMapping(labels)) stored[LabelNormalization::originalKeysLabel] = *mapping;
  if (auto sync = options.find("sync"); sync != options.end()) {
    // Copied before the erase, which invalidates the iterator. The option travels on as a label:
    // DriverOpts {sync: fsync} gives the label keelbridge.volume.sync=fsync, and Options no longer
    // holds it.
    const auto value = sync->second;
    options.erase(sync);
    if (!volumeSyncModeFromString(value))
      throw Http::HttpError(400, "Invalid sync mode '" + value + "'. Valid values: nosync, fsync, full");
    stored[syncLabel] = value;
  }
  if (anonymous) {
    // Only the presence of these keys counts: isAnonymous accepts either one and ignores the empty
    // value.
    stored[dockerAnonymousLabel] = "";
    stored[hostAnonymousLabel] = "";
  }
  Models::RESTVolumeCreate request;
  request.Name = anonymous ? anonymousName() : *body.Name;
  request.Driver = body.Driver.value_or("local");
  request.Labels = std::move(stored);
  request.Scope = "local";
  request.Options = std::move(options);
  request.UsageData = Models::VolumeUsageData{-1, -1};
  return request;
}

std::string lowered(std::string text) {
  // The parameter is unsigned because std::tolower is undefined for negative values, which a plain
  // char can hold for non-ASCII bytes.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The "all" filter of prune, taken out of the map.
bool takePruneAll(DockerFilters& filters) {
  // The entry is erased because the caller passes the rest of the map to the client as volume
  // filters. A missing entry or an empty value list means false, a single value is parsed as a
  // boolean, and two values or one that does not parse are refused with 400.
  auto it = filters.find("all");
  if (it == filters.end()) return false;
  auto values = std::move(it->second);
  filters.erase(it);
  if (values.empty()) return false;
  if (values.size() > 1) throw Http::HttpError(400, "invalid filter 'all': got more than one value");
  auto all = MobyBool::parse(values.front());
  if (!all) throw Http::HttpError(400, "invalid filter 'all=" + values.front() + "'");
  return *all;
}

bool isAnonymous(const Models::Volume& volume) {
  return volume.Labels && (volume.Labels->count(dockerAnonymousLabel) || volume.Labels->count(hostAnonymousLabel));
}

}  // namespace

RouteHandler VolumeCreateRoute::handler(std::shared_ptr<ClientVolumeProtocol> client) {
  return [client](Http::Request& request) -> Http::awaitable<Http::Response> {
    const auto body = co_await request.collectBody();
    auto create = createRequest(decodeRequestBody<Models::VolumeRequest>(body));
    // Kept because `create` is moved into the call, while the name is needed again when the volume
    // already exists.
    const auto name = create.Name;
    std::exception_ptr failure;
    Models::Volume volume;
    try {
      volume = co_await client->create(std::move(create));
    } catch (...) {
      failure = std::current_exception();
    }
    // Handled outside the catch block because C++ forbids co_await in a handler. A name already in
    // use is not an error: the existing volume is looked up and answered with 201, but no create
    // event is sent.
    if (failure) {
      if (lowered(errorText(failure)).find("already exists") == std::string::npos)
        ContainerRouteSupport::rethrowRefusalAs400(failure);
      volume = co_await client->inspect(name);
      co_return Http::Response::jsonText(201, Models::encode(volume));
    }
    ResourceEvents::publish(request, "volume", "create", volume.Name, {{"driver", volume.Driver}});
    co_return Http::Response::jsonText(201, Models::encode(volume));
  };
}

RouteHandler VolumeDeleteRoute::handler(std::shared_ptr<ClientVolumeProtocol> client) {
  return [client](Http::Request& request) -> Http::awaitable<Http::Response> {
    auto name = request.parameter("name");
    if (!name) throw Http::HttpError(400, "Missing volume name");
    const bool force = MobyBool::queryValue(request.query("force"));
    // Serves both a volume missing at the inspect and one that disappears between the inspect and
    // the remove. With force both give 204, and neither sends a destroy event.
    auto notFound = [&]() -> Http::Response {
      if (force) return Http::Response(204);
      throw Http::HttpError(404, "get " + *name + ": no such volume");
    };

    std::exception_ptr failure;
    Models::Volume volume;
    try {
      // The inspect has to come first: the destroy event needs the driver, which can no longer be
      // looked up once the volume is removed.
      volume = co_await client->inspect(*name);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (VolumeNotFound::matches(failure)) co_return notFound();
      throw Http::HttpError(500, "Failed to inspect volume: " + errorText(failure));
    }
    try {
      co_await client->remove(*name);
    } catch (const Http::HttpError&) {
      // An HttpError raised by the removal keeps its own status instead of being turned into a 500
      // below.
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (VolumeNotFound::matches(failure)) co_return notFound();
      throw Http::HttpError(500, "Failed to delete volume: " + errorText(failure));
    }
    publishDestroy(request, *name, volume.Driver);
    co_return Http::Response(204);
  };
}

RouteHandler VolumeInspectRoute::handler(std::shared_ptr<ClientVolumeProtocol> client) {
  return [client](Http::Request& request) -> Http::awaitable<Http::Response> {
    auto name = request.parameter("name");
    if (!name) throw Http::HttpError(400, "Missing volume name parameter");
    std::exception_ptr failure;
    std::string body;
    try {
      // Encoding happens inside the try as well, so its failure is answered like a failed inspect.
      body = Models::encode(co_await client->inspect(*name));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (VolumeNotFound::matches(failure)) throw Http::HttpError(404, "Volume not found: " + *name);
      throw Http::HttpError(500, "Failed to inspect volume: " + errorText(failure));
    }
    co_return Http::Response::jsonText(200, std::move(body));
  };
}

RouteHandler VolumeListRoute::handler(std::shared_ptr<ClientVolumeProtocol> client) {
  return [client](Http::Request& request) -> Http::awaitable<Http::Response> {
    auto logger = loggerOf(request);
    auto filters = DockerVolumeFilterUtility::parseVolumeFilters(request.query("filters"), logger.get());
    // The client receives the parsed filters written back as JSON, not the raw query text.
    auto volumes = co_await client->list(nlohmann::json(filters).dump(), *logger);
    VolumeListResponse answer;
    for (const auto& volume : volumes) answer.Volumes.push_back(Models::VolumeInfo::from(volume));
    co_return Http::Response::jsonText(200, Models::encode(answer));
  };
}

RouteHandler VolumePruneRoute::handler(std::shared_ptr<ClientVolumeProtocol> client) {
  return [client](Http::Request& request) -> Http::awaitable<Http::Response> {
    auto logger = loggerOf(request);
    auto filters = DockerVolumeFilterUtility::parsePruneFilters(request.query("filters"), logger.get());
    // Has to run before the filters are dumped for the client, since it takes "all" out of them.
    const bool all = takePruneAll(filters);
    auto volumes = co_await client->list(nlohmann::json(filters).dump(), *logger);
    PruneResponse answer;
    for (const auto& volume : volumes) {
      // Without `all`, a volume that matches the filters but carries neither anonymous marker is
      // left alone.
      if (!all && !isAnonymous(volume)) continue;
      std::exception_ptr failure;
      try {
        co_await client->remove(volume.Name);
      } catch (...) {
        failure = std::current_exception();
      }
      // One failed removal does not end the prune: the volume is logged, left out of the answer
      // and gets no destroy event, and the loop goes on with the next.
      if (failure) {
        logger->warn("Failed to delete volume {}: {}", volume.Name, errorText(failure));
        continue;
      }
      answer.VolumesDeleted.push_back(volume.Name);
      publishDestroy(request, volume.Name, volume.Driver);
    }
    // Sent once per request, even when no volume was removed.
    ResourceEvents::publish(request, "volume", "prune", "", {{"reclaimed", "0"}});
    co_return Http::Response::jsonText(200, Models::encode(answer));
  };
}

}  // namespace keelbridge
