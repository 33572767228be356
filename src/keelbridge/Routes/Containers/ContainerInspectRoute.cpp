/*
 * Builds Docker's inspect record for one container. The handler looks the container up, fetches
 * the health manager if the application holds one, and passes both to inspect, which fills the
 * state, host configuration, configuration and network sections one after the other. Its sources
 * are the snapshot, the labels stored on it, and process-wide stores that know about restarts and
 * past exits. The port map and the endpoints are worked out once at the top and reused, so the
 * sections that show them agree.
 */
#include "Routes/Containers/ContainerInspectRoute.hpp"

#include "Clients/ClientContainerService.hpp"
#include "Http/Application.hpp"
#include "Http/HttpError.hpp"
#include "Models/Codec.hpp"
#include "Models/ContainerStats.hpp"
#include "Models/Labels.hpp"
#include "Routes/Containers/ContainerLifecycle.hpp"
#include "Routes/Containers/ContainerListRoute.hpp"
#include "Routes/Containers/ContainerRouteSupport.hpp"
#include "Routes/Containers/HealthCheckManager.hpp"
#include "Utilities/Lifecycle/ContainerRecordParts.hpp"
#include "Utilities/Server/AppleContainerTimestampResolver.hpp"
#include "Utilities/Bridge/ContainerExitCodeStore.hpp"
#include "Utilities/Bridge/ContainerRestartState.hpp"
#include "Utilities/Bridge/DockerContainerID.hpp"
#include "Utilities/Bridge/LabelNormalization.hpp"
#include "Utilities/Server/MobyBool.hpp"
#include "Utilities/Lifecycle/RestartPolicyManager.hpp"

#include <algorithm>

namespace keelbridge {

using namespace ContainerRouteSupport;
using hostservice::RuntimeStatus;

namespace {

std::string dateText(std::chrono::system_clock::time_point time) { return Models::RESTContainerStats::iso8601(time); }

// A missing label and an unreadable one both give nullopt, so a damaged label leaves its field
// unset and the rest of the inspect goes on.
template <class T>
std::optional<T> decodeLabel(const std::map<std::string, std::string>& labels, const char* key) {
  auto it = labels.find(key);
  if (it == labels.end()) return std::nullopt;
  try {
    return Models::decode<T>(it->second);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Lets an empty string, list or map appear in the record as an unset field instead of an empty
// value.
template <class T>
std::optional<T> nonEmpty(T value) {
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> ContainerInspectRoute::getUserString(const hostservice::ProcessUser& user) {
  // A name that is present but empty does not fall back to the numbers. Without a name, uid 0 and
  // gid 0 give "0:0".
  if (user.name) return user.name->empty() ? std::nullopt : std::optional<std::string>(*user.name);
  return std::to_string(user.uid) + ":" + std::to_string(user.gid);
}

Models::PortBindings ContainerInspectRoute::publishedPortMap(const hostservice::ContainerConfiguration& configuration) {
  Models::PortBindings map;
  for (const auto& port : configuration.publishedPorts) {
    Models::PortBinding binding{};
    binding.HostIp = port.hostAddress;
    binding.HostPort = std::to_string(port.hostPort);
    // Several host ports can lead to one container port, so bindings gather in a list under one
    // key: 8080 and 8081, both to tcp 80, give "80/tcp" with two entries. A protocol other than
    // exactly "udp" is filed as tcp.
    map[std::to_string(port.containerPort) + "/" + (port.proto == "udp" ? "udp" : "tcp")].push_back(binding);
  }
  return map;
}

std::optional<Models::PortBindings> ContainerInspectRoute::hostConfigPortBindings(
    const std::map<std::string, std::string>& labels, const Models::PortBindings& published) {
  // The label wins whenever it can be decoded, even if it holds an empty map; the published ports
  // count only without a readable label.
  if (auto fromLabel = decodeLabel<Models::PortBindings>(labels, "keelbridge.port-bindings")) return fromLabel;
  if (published.empty()) return std::nullopt;
  return published;
}

std::map<std::string, Models::ContainerEndpointSettings> ContainerInspectRoute::networkEndpoints(
    const hostservice::ContainerSnapshot& container, const std::string& dockerId) {
  std::map<std::string, Models::ContainerEndpointSettings> endpoints;
  // Both lists must be empty. A stopped container can have lost its live attachments and still
  // have configured networks, which the second branch below reports.
  if (container.configuration.networks.empty() && container.networks.empty()) {
    endpoints.emplace("none", Models::ContainerEndpointSettings::none());
    return endpoints;
  }
  if (!container.networks.empty()) {
    // try_emplace keeps the first entry if a network is listed twice.
    for (const auto& attachment : container.networks)
      endpoints.try_emplace(attachment.network, Models::ContainerEndpointSettings::live(attachment));
  } else {
    for (const auto& network : container.configuration.networks) {
      Models::ContainerEndpointSettings settings{};
      settings.NetworkID = network.network;
      endpoints.try_emplace(network.network, std::move(settings));
    }
  }
  const auto shortId = dockerId.substr(0, 12);
  for (auto& [network, endpoint] : endpoints) {
    std::vector<std::string> aliases;
    // Aliases come from the configuration even for live attachments, matched by network name. An
    // attachment without a configured entry starts with an empty list.
    for (const auto& configured : container.configuration.networks)
      if (configured.network == network) aliases = configured.options.aliases;
    // The search keeps the short ID from being listed twice when the client already asked for it
    // as an alias.
    if (ContainerLifecycle::isDNSServedNetwork(network) && !shortId.empty() &&
        std::find(aliases.begin(), aliases.end(), shortId) == aliases.end())
      aliases.push_back(shortId);
    if (!aliases.empty()) endpoint.Aliases = std::move(aliases);
  }
  return endpoints;
}

Models::RESTContainerInspect ContainerInspectRoute::inspect(const hostservice::ContainerSnapshot& container,
                                                            const HealthCheckManager* health) {
  const auto& configuration = container.configuration;
  const auto& nativeId = configuration.id;
  const auto& process = configuration.initProcess;
  const auto published = publishedPortMap(configuration);
  const auto healthcheck = decodeLabel<Models::HealthcheckConfig>(configuration.labels, "keelbridge.healthcheck");
  // Two IDs are in play: the restart policy and the endpoint aliases go by this Docker ID, while
  // health, restart state and the container's name go by the native one.
  const auto hexId = DockerContainerID::hexId(container);
  auto policy = RestartPolicyManager::effectivePolicy(hexId, configuration.labels);
  const auto endpoints = networkEndpoints(container, hexId);
  const auto created = AppleContainerTimestampResolver::containerCreationDate(container);
  std::optional<Models::ContainerHealth> record;
  if (health) record = health->currentHealth(nativeId);
  auto& restartState = ContainerRestartState::shared();
  const bool restarting = restartState.isPendingRestart(nativeId);
  const auto word = ClientContainerService::stateWord(container);
  // A container that was created but has not run also has the runtime status stopped. It must not
  // look up a last run or report a finish time.
  const bool stopped = container.status == RuntimeStatus::stopped && word != "created";
  // Looked up for a stopped container alone, so a running one does not show the exit code of an
  // earlier run.
  const auto lastRun = stopped ? ContainerExitCodeStore::shared().lastRun(container) : std::nullopt;

  Models::ContainerState state{};
  // During the backoff before a restart by policy the container is not running, yet Docker's word
  // for it is "restarting", so the pending mark overrides the snapshot's word.
  state.Status = restarting ? "restarting" : std::string(word);
  state.Running = container.status == RuntimeStatus::running;
  state.Paused = false;
  state.Restarting = restarting;
  state.OOMKilled = container.oomKilled;
  // A container the host service keeps but cannot set up, which can only be removed.
  state.Dead = container.deadReason.has_value();
  state.Pid = 0;
  // Stays 0 while the container runs, and also when it has stopped but no last run is known.
  state.ExitCode = lastRun ? lastRun->code : 0;
  // Why a dead container cannot run, or a file system that failed under the running container,
  // is told here, as Docker tells a failed start.
  state.Error = container.deadReason.value_or(container.filesystemError.value_or(""));
  state.StartedAt = container.startedDate ? dateText(*container.startedDate) : "";
  // Unset unless the container has stopped. The year 1 date is Go's zero time, which Docker
  // clients read as "no time"; it stands in when the finish time is unknown.
  if (stopped)
    state.FinishedAt = lastRun && lastRun->finishedAt ? dateText(*lastRun->finishedAt) : "0001-01-01T00:00:00Z";
  state.Health = record;

  Models::RESTContainerInspect r{};
  r.Id = hexId;
  // An unknown creation date is told as the Unix epoch, so the field still holds a readable date.
  r.Created = created ? dateText(*created) : "1970-01-01T00:00:00Z";
  r.Path = process.executable;
  r.Args = process.arguments;
  r.State = std::move(state);
  r.Image = configuration.image.reference;
  r.ResolvConfPath = "/etc/resolv.conf";
  r.HostnamePath = "/etc/hostname";
  r.HostsPath = "/etc/hosts";
  // Docker reports names with a leading slash: the native ID "web" becomes "/web".
  r.Name = "/" + nativeId;
  r.RestartCount = restartState.count(nativeId);
  r.Driver = "";
  r.Platform = "linux";
  r.MountLabel = r.ProcessLabel = r.AppArmorProfile = "";
  // Without a policy Docker says "no", so the default has to be in place before the host
  // configuration is built from it.
  if (!policy) policy = Models::RestartPolicy{"no", std::nullopt};
  r.HostConfig = Models::HostConfig::forInspect(policy, hostConfigPortBindings(configuration.labels, published));
  // The driver and options the client chose; docker-py's containers.run() reads the driver.
  r.HostConfig.LogConfig = Models::logConfigOf(configuration.labels);
  // The same test as in networkEndpoints, so the mode reads "none" exactly when the endpoint map
  // holds the "none" entry.
  if (configuration.networks.empty() && container.networks.empty()) r.HostConfig.NetworkMode = "none";
  r.GraphDriver.Name = "";
  r.Mounts = dockerMountPoints(container.configuration.mounts, false);

  Models::ContainerConfig config{};
  config.Hostname = nativeId;
  if (configuration.dns && configuration.dns->domain && !configuration.dns->domain->empty())
    config.Domainname = *configuration.dns->domain;
  config.User = getUserString(process.user);
  config.AttachStdin = false;
  config.AttachStdout = true;
  config.AttachStderr = true;
  // Takes just the keys of the published map. Docker writes this set as an object with empty
  // values, as in "80/tcp": {}.
  if (!published.empty()) {
    std::map<std::string, Models::EmptyObject> exposed;
    for (const auto& [key, bindings] : published) exposed.emplace(key, Models::EmptyObject{});
    config.ExposedPorts = std::move(exposed);
  }
  config.Tty = process.terminal;
  config.OpenStdin = process.openStdin;
  config.StdinOnce = process.stdinOnce;
  config.Env = nonEmpty(process.environment);
  // Cmd holds the arguments and Entrypoint the executable, so Entrypoint followed by Cmd is the
  // full command line: "/bin/sh" and then "-c", "ls".
  config.Cmd = nonEmpty(process.arguments);
  config.Healthcheck = healthcheck;
  config.ArgsEscaped = false;
  config.Image = configuration.image.reference;
  config.WorkingDir = nonEmpty(process.workingDirectory);
  config.Entrypoint = std::vector<std::string>{process.executable};
  config.NetworkDisabled = configuration.networks.empty();
  // Labels are stored under normalised keys; the client gets back the keys it used.
  config.Labels = nonEmpty(LabelNormalization::restore(configuration.labels));
  config.StopSignal = configuration.stopSignal;
  r.Config = std::move(config);

  r.NetworkSettings.Ports = published;
  r.NetworkSettings.Networks = endpoints;
  r.NetworkSettings.EndpointsConfig = endpoints;
  return r;
}

RouteHandler ContainerInspectRoute::handler(std::shared_ptr<ClientContainerProtocol> client) {
  // The captured shared_ptr keeps the client alive for as long as the route can be called.
  return [client](Http::Request& request) -> Http::awaitable<Http::Response> {
    const auto id = requiredId(request);
    auto found = co_await lookUp(*client, id);
    // Held in a local until the record is encoded, because inspect takes a plain pointer and does
    // not own the manager. Without an application it stays null and the record has no health.
    std::shared_ptr<HealthCheckManager> health;
    if (request.hasApplication()) health = request.application().storage().get<HealthCheckManagerKey>().value_or(nullptr);
    co_return Http::Response::jsonText(200, Models::encode(inspect(found, health.get())));
  };
}

}  // namespace keelbridge
