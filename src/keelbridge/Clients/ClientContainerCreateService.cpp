/*
 * Turns a container create request into a container on the host service. create runs the stages in
 * order: checks that need no host, network references, image and kernel, environment and ports,
 * process and configuration, name servers, mounts and volumes, resources, and then the create
 * call. ImageStage and MountStage carry results between stages; the latter also records which
 * anonymous volumes were made, so that a failure can take them back. Blocking file work goes to a
 * small thread pool. failCreate undoes a failed create call and answers with an HTTP error.
 */
#include "Clients/ClientContainerCreateService.hpp"

#include <unistd.h>

#include <hostservice/Error.hpp>
#include <hostservice/Network.hpp>
#include <hostservice/Volume.hpp>

#include <boost/asio/thread_pool.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <cstdlib>

#include "Clients/ClientServiceSupport.hpp"
#include "Events/DockerEvent.hpp"
#include "Http/HttpError.hpp"
#include "Utilities/Create/ContainerAnonymousVolumes.hpp"
#include "Utilities/Create/ContainerCreateRules.hpp"
#include "Utilities/Create/ContainerCreateWarnings.hpp"
#include "Utilities/Bridge/ContainerExitCodeStore.hpp"
#include "Utilities/Bridge/ContainerInfoCache.hpp"
#include "Utilities/Create/ContainerResourceDefaults.hpp"
#include "Utilities/Bridge/DockerContainerID.hpp"
#include "Utilities/Create/DockerSocketRelay.hpp"
#include "Utilities/Bridge/ExtraHostsFile.hpp"
#include "Utilities/Server/HostFacts.hpp"
#include "Utilities/Bridge/ImageIDResolver.hpp"
#include "Utilities/Create/ImageVolumeConfiguration.hpp"
#include "Utilities/Bridge/LabelNormalization.hpp"
#include "Utilities/Networks/NetworkReference.hpp"
#include "Utilities/Bridge/PreStartInjectionStore.hpp"
#include "Utilities/Bridge/RegistryScheme.hpp"
#include "Utilities/Lifecycle/RestartPolicyManager.hpp"

namespace keelbridge {

namespace asio = boost::asio;
using Http::HttpError;
using Rules = ContainerCreateRules;
using hostservice::ErrorCode;
using hostservice::HostError;
using hostservice::Platform;

// What prepareImage hands to the later stages. The platform is the one finally used, which differs
// from the requested one after a fallback to amd64.
struct ClientContainerCreateService::ImageStage {
  hostservice::ImageRecord image;
  Platform platform;
  hostservice::Kernel kernel;
  nlohmann::json config = nlohmann::json::object();  // the `config` part of the image configuration
  std::optional<ImageVolumeConfiguration::Config> volumeConfig;
};

// Filled step by step by addVolumeMount. It is passed by reference, so entries made before an
// exception are still there for the rollback in prepareMounts.
struct ClientContainerCreateService::MountStage {
  std::vector<hostservice::Filesystem> mounts;
  // Names of volumes created during this request; an existing volume is not entered, so the
  // rollback leaves it alone.
  std::vector<std::string> anonymousVolumes;
  // Pairs of volume source and container path, handed to the populateEmptyVolumes hook after the
  // container is created.
  std::vector<VolumeCopyUpTarget> copyUp;
};

namespace {

// Two threads shared by the whole process for file system work, so that slow disks do not block
// the threads that run the coroutines. Built on first use.
asio::thread_pool& blockingPool() {
  static asio::thread_pool pool(2);
  return pool;
}

// Reads an image configuration list leniently: a missing key, a null or another type gives an
// empty list, and elements that are not strings are skipped. ["a", 1, "b"] becomes "a", "b".
std::vector<std::string> stringList(const nlohmann::json& config, const char* key) {
  std::vector<std::string> out;
  auto it = config.find(key);
  if (it == config.end() || !it->is_array()) return out;
  for (const auto& element : *it)
    if (element.is_string()) out.push_back(element.get<std::string>());
  return out;
}

// A missing key and a value of the wrong type both give nullopt, but an empty string is returned
// as such; callers that treat empty as unset check for it themselves.
std::optional<std::string> stringValue(const nlohmann::json& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

template <class Map>
std::vector<std::string> keysOf(const std::optional<Map>& map) {
  // An absent map gives no keys, the same as an empty one.
  std::vector<std::string> keys;
  if (map)
    for (const auto& [key, value] : *map) keys.push_back(key);
  return keys;
}

std::string newUUID() {
  // One generator per thread, because a shared one would need a lock: generating changes its
  // state.
  static thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

int onlineProcessors() {
  // sysconf gives -1 on failure; the count then falls back to 1, so the result is at least 1.
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

// Rethrows the host service's invalid-argument errors of a parser as 400 with `prefix`.
template <class Parse>
auto parsedOr400(const std::string& prefix, Parse parse) {
  // Exceptions other than HostError pass through unchanged, so an HttpError thrown inside keeps
  // its status.
  try {
    return parse();
  } catch (const HostError& e) {
    throw HttpError(400, prefix + e.message());
  }
}

}  // namespace

// A null configuration is replaced by a default one, so the rest of the code can dereference
// systemConfig_ unchecked. The cpusets are settled here once, from the options or from the host,
// and are not read again per request.
ClientContainerCreateService::ClientContainerCreateService(
    std::shared_ptr<hostservice::ClientFactory> clients, std::shared_ptr<const hostservice::SystemConfiguration> systemConfig,
    Options options)
    : clients_(std::move(clients)), systemConfig_(std::move(systemConfig)), options_(std::move(options)) {
  if (!systemConfig_) systemConfig_ = std::make_shared<const hostservice::SystemConfiguration>();
  cpusets_ = options_.cpusets ? *options_.cpusets : Rules::HostCpusets::read();
}

// The environment of the server, not of the container. The options can replace it as a whole; the
// two are not merged.
std::map<std::string, std::string> ClientContainerCreateService::environment() const {
  return options_.environment ? *options_.environment : processEnvironment();
}

// ---- image and platform

asio::awaitable<hostservice::ImageRecord> ClientContainerCreateService::fetch(hostservice::ImageClient& images,
                                                                               std::string reference,
                                                                               Platform platform) {
  // Content the store lacks for the platform is pulled, over the registry's own scheme.
  hostservice::FetchOptions options(RegistryScheme::schemeForReference(reference, systemConfig_->dns.domain));
  co_return co_await images.fetch(std::move(reference), std::move(platform), options);
}

// Settles the image, its platform and the kernel. The image is looked up first, to turn the
// client's text into a stored reference, and then fetched for the requested platform. An arm64
// request whose image lacks that variant is repeated for amd64; other failures go to the caller.
// Afterwards the image and the init image are unpacked, and the image configuration is read for
// the platform finally chosen.
asio::awaitable<ClientContainerCreateService::ImageStage> ClientContainerCreateService::prepareImage(
    const std::string& imageText, Platform requested, spdlog::logger& logger) {
  auto images = clients_->images();
  ImageStage stage;
  std::exception_ptr failure;
  try {
    std::string text = imageText;
    stage.image = co_await ImageIDResolver::get(text, *images);
  } catch (...) {
    // The lookup error is translated with the text the client sent, so the message names the image
    // as the client knows it.
    failure = Rules::imageExistenceError(std::current_exception(), imageText);
  }
  if (failure) std::rethrow_exception(failure);

  // Copied, because stage.image is assigned again by the fetches below while the fallback still
  // needs the reference.
  const auto reference = stage.image.reference;
  const bool arm64 = requested.normalizedArchitecture() == "arm64";
  stage.platform = requested;
  try {
    stage.image = co_await fetch(*images, reference, requested);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure && arm64) {
    try {
      // A fetch can succeed although the arm64 content is absent. Reading the configuration for
      // that platform brings this out; its result is not used here, and a failure is given a text
      // the check below recognises.
      co_await images->config(stage.image, requested);
    } catch (...) {
      failure = std::make_exception_ptr(HostError(ErrorCode::notFound, "no arm64 content"));
    }
  }
  if (failure) {
    std::string text = exceptionText(failure);
    // The decision rests on the error text, so these strings have to match the host library's
    // wording and the one made above. A request for another architecture does not fall back: its
    // failure is rethrown as it is.
    bool fallback = arm64 && (text.find("does not support required platforms") != std::string::npos ||
                              text.find("no arm64 content") != std::string::npos);
    if (!fallback) std::rethrow_exception(failure);
    logger.info("{} has no arm64 variant — falling back to amd64 (Rosetta)", imageText);
    // Built afresh so that the variant of the arm64 request is not carried over.
    Platform amd64;
    amd64.os = requested.os;
    amd64.architecture = "amd64";
    stage.platform = amd64;
    stage.image = co_await fetch(*images, reference, amd64);
  }
  co_await images->unpack(stage.image, stage.platform);
  // The kernel and the init image follow the host's own platform, not the image's: an amd64 image
  // on an arm64 host still gets the arm64 kernel and init.
  const Platform current = Platform::current();
  auto kernels = clients_->kernel();
  stage.kernel = co_await kernels->defaultKernel(current);
  auto init = co_await fetch(*images, systemConfig_->init.image, current);
  co_await images->unpack(init, current);
  auto document = co_await images->config(stage.image, stage.platform);
  // A document without a config object leaves the empty object in place, so later lookups of
  // Entrypoint, Cmd, Env and the like find nothing instead of failing.
  if (auto it = document.find("config"); it != document.end() && it->is_object()) stage.config = *it;
  stage.volumeConfig = ImageVolumeConfiguration::fromDocument(document);
  co_return stage;
}

// ---- network references

asio::awaitable<void> ClientContainerCreateService::resolveNetworkReferences(Models::CreateContainerRequest& request) {
  // Replaces the network references in the request by the ids they resolve to, so that the later
  // stages work with ids. Runs before the image stage and changes the request in place. A
  // reference that resolves to nothing stays as sent, and one that is ambiguous is answered with
  // 400.
  const auto named = Rules::namedNetworks(request);
  if (named.empty()) co_return;
  std::vector<std::string> ids;
  try {
    auto networks = clients_->networks();
    for (const auto& network : co_await networks->list()) ids.push_back(network.id());
  } catch (const std::exception&) {
    co_return;  // the networks stay named as sent
  }
  // Collected first and applied in one go, so an ambiguous name found late leaves the request
  // unchanged.
  std::map<std::string, std::string> renames;
  for (const auto& name : named) {
    std::optional<std::string> id;
    try {
      id = NetworkReference::resolve(name, ids);
    } catch (const AmbiguousNetworkReference& e) {
      throw HttpError(400, e.what());
    }
    if (id && *id != name) renames.emplace(name, *id);
  }
  Rules::renameNetworks(request, renames);
}

// ---- environment rewrites

asio::awaitable<std::vector<std::string>> ClientContainerCreateService::rewriteEnvironment(
    const Models::CreateContainerRequest& request, std::vector<std::string> env, const ContainerCreateContext& context,
    spdlog::logger& logger) {
  // Applies two rewrites to the merged environment, one after the other: loopback to the network's
  // gateway, then peer hostnames to addresses. Both need a named network; without one the list is
  // returned as it came. The second works on the result of the first.
  const auto& hc = request.HostConfig;
  const bool hostMode = hc && hc->NetworkMode == std::optional<std::string>("host");
  // A container without a network (NetworkDisabled) has no peers and no gateway.
  const auto named = request.NetworkDisabled.value_or(false)
                         ? std::nullopt
                         : Rules::firstNamedNetwork(Rules::endpointKeys(request), hc ? hc->NetworkMode : std::nullopt);
  if (named && Rules::shouldRewriteLoopback(request.Labels)) {
    std::string gateway;
    // The lookup is an extra: on failure the gateway stays empty, the loopback rewrite is skipped
    // and the create goes on.
    try {
      auto networks = clients_->networks();
      auto network = co_await networks->get(*named);
      gateway = network.status.ipv4Gateway;
    } catch (...) {
    }
    if (!gateway.empty() && gateway != "0.0.0.0") {
      auto rewritten = Rules::rewriteLoopbackToGateway(env, gateway);
      // Compared so that the message appears when a value has really changed.
      if (rewritten != env) {
        logger.info("[network] rewrote 127.0.0.1→{} in env vars for {}", gateway, *named);
        env = std::move(rewritten);
      }
    }
  }
  if (!hostMode && named && context.dnsServer) {
    auto peers = context.dnsServer->listEntries();
    if (!peers.empty()) {
      auto rewritten = Rules::rewritePeerHostnames(env, peers);
      if (rewritten != env) {
        logger.info("[network] rewrote peer hostnames→IPs in env vars");
        env = std::move(rewritten);
      }
    }
  }
  co_return env;
}

// ---- mounts and volumes

namespace {

// Host paths of the binds and bind mounts: sockets become shares of the socket itself, missing
// directories are made.
struct ClassifiedHostPaths {
  // Bind strings that are not sockets, unchanged, for the volume parser.
  std::vector<std::string> kept;
  std::vector<hostservice::Filesystem> bindSockets;
  // Mounts other than volumes and sockets; parseMountItems turns them into specs for the mount
  // parser.
  std::vector<Models::Mount> other;
  std::vector<hostservice::Filesystem> mountSockets;
  // Paths that look like sockets but are not there. They are collected because the work runs on
  // the pool; prepareMounts logs them afterwards.
  std::vector<std::string> skipped;
};

// Sorts host paths by what is found on disk. It reads and changes the file system, so
// prepareMounts runs it on the blocking pool. Volume mounts are left out here, since
// parseMountItems takes them from the HostConfig itself.
ClassifiedHostPaths classifyHostPaths(const Models::HostConfig& hc) {
  using hostservice::MountParser;
  ClassifiedHostPaths out;
  auto makeDirectory = [](const std::string& path) {
    std::error_code ec;
    // A relative host part can be a volume name: "data:/var/lib" must not make a directory called
    // data. The error code is dropped, so a directory that cannot be made does not fail the
    // request at this point.
    if (path.starts_with('/')) std::filesystem::create_directories(path, ec);
  };
  for (const auto& bind : hc.Binds.value_or(std::vector<std::string>{})) {
    auto host = Rules::bindHostPart(bind);
    auto source = Rules::bindSource(host);
    if (source.kind == Rules::BindSourceKind::socket) {
      // The parser supplies the destination and options of the bind; the source is replaced by the
      // resolved socket path.
      auto items = MountParser::volumes({bind});
      auto* fs = items.empty() ? nullptr : std::get_if<hostservice::Filesystem>(&items.front());
      if (!fs) throw HttpError(400, "Invalid bind mount for socket: " + bind);
      out.bindSockets.push_back(Rules::socketBindMount(source.resolvedPath, fs->destination, fs->options));
    } else if (source.kind == Rules::BindSourceKind::missingSocket) {
      out.skipped.push_back(host);
    } else {
      makeDirectory(host);
      out.kept.push_back(bind);
    }
  }
  for (const auto& mount : hc.Mounts.value_or(std::vector<Models::Mount>{})) {
    if (Rules::isVolumeType(mount)) continue;
    // A bind mount without a source has no host path to look at, so it goes to the parser, which
    // can report it.
    if (!Rules::isBindType(mount) || mount.Source.empty()) {
      out.other.push_back(mount);
      continue;
    }
    auto source = Rules::bindSource(mount.Source);
    if (source.kind == Rules::BindSourceKind::missingSocket) {
      out.skipped.push_back(mount.Source);
    } else if (source.kind == Rules::BindSourceKind::socket) {
      std::vector<std::string> options;
      if (mount.ReadOnly.value_or(false)) options.push_back("ro");
      out.mountSockets.push_back(Rules::socketBindMount(source.resolvedPath, mount.Target, options));
    } else {
      makeDirectory(mount.Source);
      out.other.push_back(mount);
    }
  }
  return out;
}

// The mounts the request names (binds, then mounts, volumes and tmpfs) and the anonymous
// volumes of the image's and the request's volume paths that no mount covers.
struct MountItems {
  std::vector<hostservice::MountItem> explicitMounts;
  std::vector<hostservice::VolumeMount> anonymous;
};

// Parses the request's mounts in a fixed order: plain binds, socket binds, socket mounts, volume
// mounts without a source, named volumes, other mounts, tmpfs. The host is not asked for anything
// yet; volumes are still names that addVolumeMount resolves later. A declaration the parser
// refuses becomes a 400 with a prefix saying which kind it was.
MountItems parseMountItems(const Models::CreateContainerRequest& request, const Models::HostConfig& hc,
                           const ClassifiedHostPaths& classified, const std::vector<std::string>& imageVolumes) {
  using hostservice::MountItem;
  using hostservice::MountParser;
  std::vector<MountItem> bindVolumes, requestMounts;
  if (!classified.kept.empty())
    bindVolumes = parsedOr400("Invalid volume declaration: ", [&] { return MountParser::volumes(classified.kept); });
  bindVolumes.insert(bindVolumes.end(), classified.bindSockets.begin(), classified.bindSockets.end());

  requestMounts.assign(classified.mountSockets.begin(), classified.mountSockets.end());
  std::vector<std::string> namedVolumeSpecs, otherSpecs;
  for (const auto& mount : hc.Mounts.value_or(std::vector<Models::Mount>{})) {
    if (!Rules::isVolumeType(mount)) continue;
    if (!mount.Source.empty()) {
      namedVolumeSpecs.push_back(Rules::volumeMountSpec(mount));
      continue;
    }
    // A volume without a source bypasses the parser, so its destination is checked here, with the
    // same wording as the parsed ones.
    if (!mount.Target.starts_with('/'))
      throw HttpError(400, "Invalid volume declaration: invalid volume destination: " + mount.Target);
    std::vector<std::string> options;
    if (mount.ReadOnly.value_or(false)) options.push_back("ro");
    // The fresh UUID serves as the volume's name, and the last value marks it as anonymous, so it
    // is labelled when made and removed again if this stage fails.
    requestMounts.push_back(hostservice::VolumeMount{newUUID(), mount.Target, options, true});
  }
  for (const auto& mount : classified.other) otherSpecs.push_back(Rules::mountSpec(mount));
  if (!namedVolumeSpecs.empty()) {
    auto items = parsedOr400("Invalid volume declaration: ", [&] { return MountParser::volumes(namedVolumeSpecs); });
    requestMounts.insert(requestMounts.end(), items.begin(), items.end());
  }
  if (!otherSpecs.empty()) {
    auto items = parsedOr400("Invalid mount declaration: ", [&] { return MountParser::mounts(otherSpecs); });
    requestMounts.insert(requestMounts.end(), items.begin(), items.end());
  }
  auto tmpfs = Rules::tmpfsSpecs(hc.Tmpfs);
  if (!tmpfs.empty()) {
    auto items = parsedOr400("Invalid tmpfs declaration: ", [&] { return MountParser::tmpfs(tmpfs); });
    requestMounts.insert(requestMounts.end(), items.begin(), items.end());
  }

  MountItems out;
  out.explicitMounts = bindVolumes;
  out.explicitMounts.insert(out.explicitMounts.end(), requestMounts.begin(), requestMounts.end());
  // Comes last because it compares the image's and the request's volume paths with the finished
  // list: an image volume /data gets no anonymous volume if the request already mounts something
  // at /data.
  out.anonymous = parsedOr400("Invalid volume declaration: ", [&] {
    return ImageVolumeConfiguration::mounts(imageVolumes, keysOf(request.Volumes), out.explicitMounts);
  });
  return out;
}

}  // namespace

// Checks the mounts and then looks up or makes the volumes. Parsing and the ExtraHosts check come
// first, so a malformed request is refused before a volume exists. If a later entry fails, the
// anonymous volumes made so far are removed and the error is rethrown; named volumes created on
// the way stay.
asio::awaitable<ClientContainerCreateService::MountStage> ClientContainerCreateService::prepareMounts(
    const Models::CreateContainerRequest& request, const std::vector<std::string>& imageVolumes,
    const std::vector<std::string>& mergedEnv, const ContainerCreateContext& context, spdlog::logger& logger) {
  using hostservice::MountItem;
  // A named local, because hc is a reference and needs an object that lives as long as this
  // coroutine.
  const auto noHostConfig = Models::HostConfig{};
  const auto& hc = request.HostConfig ? *request.HostConfig : noHostConfig;
  auto skipMissingSocket = [&logger](const std::string& path) {
    logger.warn("bind mount '{}' looks like a Unix socket but no socket exists there — skipped", path);
  };

  auto classify = [&hc] { return classifyHostPaths(hc); };
  auto classified = co_await runOnPool(blockingPool(), classify);
  for (const auto& path : classified.skipped) skipMissingSocket(path);
  auto [explicitMounts, anonymous] = parseMountItems(request, hc, classified, imageVolumes);

  if (auto invalid = ExtraHostsFile::invalidEntries(hc.ExtraHosts.value_or(std::vector<std::string>{}));
      !invalid.empty())
    throw HttpError(400, fmt::format("invalid ExtraHosts entries: {}", fmt::join(invalid, ", ")));

  // Named and anonymous volumes are looked up, or made, on the host.
  MountStage stage;
  auto volumes = clients_->volumes();
  std::exception_ptr failure;
  try {
    // Explicit mounts go ahead of the anonymous ones, and the list's order becomes the order of
    // the container's mounts.
    std::vector<MountItem> ordered = explicitMounts;
    ordered.insert(ordered.end(), anonymous.begin(), anonymous.end());
    for (const auto& item : ordered) {
      if (auto* fs = std::get_if<hostservice::Filesystem>(&item)) {
        stage.mounts.push_back(*fs);
        continue;
      }
      co_await addVolumeMount(*volumes, std::get<hostservice::VolumeMount>(item), mergedEnv, context, stage, logger);
    }
  } catch (...) {
    // Kept for after the handler, because the rollback awaits and C++ forbids co_await inside a
    // catch block.
    failure = std::current_exception();
  }
  if (failure) {
    co_await removeAnonymousVolumes(stage.anonymousVolumes, logger);
    std::rethrow_exception(failure);
  }
  co_return stage;
}

// Turns one volume entry into a mount: the volume is found by exact name or created, its sync mode
// is chosen, and the mount is appended to the stage. An existing volume is used as it is; its
// labels and options are not changed.
asio::awaitable<void> ClientContainerCreateService::addVolumeMount(hostservice::VolumeClient& volumes,
                                                                   const hostservice::VolumeMount& entry,
                                                                   const std::vector<std::string>& mergedEnv,
                                                                   const ContainerCreateContext& context,
                                                                   MountStage& stage, spdlog::logger& logger) {
  std::optional<hostservice::VolumeConfiguration> volume;
  auto listed = co_await volumes.list();
  for (auto& candidate : listed)
    if (candidate.name == entry.name) {
      volume = std::move(candidate);
      break;
    }
  if (!volume) {
    logger.debug("Volume '{}' not found, creating it automatically", entry.name);
    std::map<std::string, std::string> labels;
    // Anonymous volumes carry two labels, the bridge's own and the host library's, both with an
    // empty value, so that both sides can recognise them.
    if (entry.isAnonymous) {
      labels.emplace(ContainerAnonymousVolumes::volumeLabel, "");
      labels.emplace(std::string(hostservice::kAnonymousVolumeLabel), "");
    }
    std::string driver(hostservice::kDefaultVolumeDriver);
    std::map<std::string, std::string> driverOptions;
    std::optional<hostservice::VolumeConfiguration> made;
    try {
      made = co_await volumes.create(entry.name, driver, driverOptions, labels);
    } catch (const HostError& e) {
      // A name the host service refuses is the client's mistake.
      if (e.code() != hostservice::ErrorCode::invalidArgument) throw;
      throw HttpError(400, "Invalid volume declaration: " + e.message());
    }
    volume = std::move(made);
    // Entered right after the creation, so that a failure in the steps below already finds it in
    // the rollback list.
    if (entry.isAnonymous) stage.anonymousVolumes.push_back(volume->name);
  }
  if (options_.cleanPostgresVolume) {
    // The closure refers to locals of this coroutine, which stay valid because the pool call is
    // awaited before the function goes on.
    auto clean = [&] {
      options_.cleanPostgresVolume(*volume, mergedEnv, logger);
      return 0;
    };
    co_await runOnPool(blockingPool(), clean);
  }
  // The volume's own label wins; if it is missing or gives no mode, the setting of the context
  // applies. With neither the mode becomes "nosync": no label and a context of fsync give "fsync",
  // a label for full gives "full" whatever the context says.
  std::optional<VolumeSyncMode> sync;
  if (auto it = volume->labels.find("keelbridge.volume.sync"); it != volume->labels.end())
    sync = volumeSyncModeFromString(it->second);
  if (!sync) sync = context.volumeSyncMode;
  hostservice::Filesystem fs;
  fs.type = "volume";
  fs.name = entry.name;
  fs.format = volume->format;
  fs.source = volume->source;
  fs.destination = entry.destination;
  fs.options = entry.options;
  fs.cache = "on";
  fs.sync = sync == VolumeSyncMode::full ? "full" : sync == VolumeSyncMode::fsync ? "fsync" : "nosync";
  stage.mounts.push_back(std::move(fs));
  // Other formats are left out, so the populate step sees ext4 volumes alone. Whether the volume
  // is new or empty is not checked here.
  if (volume->format == "ext4") stage.copyUp.emplace_back(volume->source, entry.destination);
}

// Takes the names by value because the coroutine outlasts the call expression, and returns early
// so that no volume client is made for an empty list. The removal goes through a delete function
// restricted to anonymous volumes.
asio::awaitable<void> ClientContainerCreateService::removeAnonymousVolumes(std::vector<std::string> names,
                                                                           spdlog::logger& logger) {
  if (names.empty()) co_return;
  auto deleteVolume = ContainerAnonymousVolumes::deleteIfAnonymous(clients_->volumes());
  co_await ContainerAnonymousVolumes::remove(std::move(names), logger, 0, 100'000'000, std::move(deleteVolume));
}

// ---- the whole create

namespace {

// What the request settles before the host is asked for anything.
struct CheckedRequest {
  // Absent when the request names none; configurationOf then looks at the image.
  std::optional<std::string> stopSignal;
  hostservice::Capabilities capabilities;
  std::vector<std::string> warnings;
  // Set when the request binds the Docker socket. create later mounts the bridge's own socket at
  // the relay's target.
  std::optional<DockerSocketRelay::Match> relay;
  std::string name;
  Platform platform;
};

// The explicit bindings, extended by the exposed ports of the image and of the request when
// PublishAllPorts is set. A port exposed by both is passed on twice. A conversion failure is
// logged and answered with 500, not 400.
std::vector<hostservice::PublishPort> publishedPorts(const Models::CreateContainerRequest& request,
                                                     const ClientContainerCreateService::ImageStage& image,
                                                     spdlog::logger& logger) {
  const auto& hc = request.HostConfig;
  auto bindings = hc ? hc->PortBindings.value_or(Models::PortBindings{}) : Models::PortBindings{};
  if (hc && hc->PublishAllPorts.value_or(false)) {
    auto exposed = image.volumeConfig ? keysOf(image.volumeConfig->ExposedPorts) : std::vector<std::string>{};
    auto requested = keysOf(request.ExposedPorts);
    exposed.insert(exposed.end(), requested.begin(), requested.end());
    bindings = Rules::publishAllPortBindings(std::move(bindings), exposed);
  }
  try {
    return Rules::convertPortBindings(bindings);
  } catch (const std::exception& e) {
    auto text = Rules::describePortError(e);
    logger.error("Failed to allocate ports: {}", text);
    throw HttpError(500, "Failed to allocate ports: " + text);
  }
}

// Builds the command line and process settings from the request and the image. The environment
// arrives merged and rewritten, so it is moved in unchanged. An argument vector that is empty or
// starts with an empty string cannot be run and is answered with 400.
hostservice::ProcessConfiguration initProcess(const Models::CreateContainerRequest& request,
                                              const ClientContainerCreateService::ImageStage& image,
                                              std::vector<std::string> env, spdlog::logger& logger) {
  auto argv = Rules::argumentVector(request, stringList(image.config, "Entrypoint"), stringList(image.config, "Cmd"));
  if (argv.empty() || argv.front().empty()) {
    logger.error("No executable specified for container");
    throw HttpError(400, Rules::noExecutableReason);
  }
  hostservice::ProcessConfiguration process;
  // The first element becomes the executable and is not repeated in the arguments: "sh", "-c",
  // "ls" gives the executable "sh" with "-c" and "ls". The check above makes front() valid here.
  process.executable = argv.front();
  process.arguments.assign(argv.begin() + 1, argv.end());
  process.environment = std::move(env);
  // An empty WorkingDir in the request counts as unset. The image's value comes next, and "/" is
  // used when the image has none.
  process.workingDirectory = request.WorkingDir && !request.WorkingDir->empty()
                                 ? *request.WorkingDir
                                 : stringValue(image.config, "WorkingDir").value_or("/");
  process.terminal = request.Tty.value_or(false);
  process.openStdin = request.OpenStdin.value_or(false);
  process.stdinOnce = request.StdinOnce.value_or(false);
  process.user = Rules::resolveUser(request.User, stringValue(image.config, "User"));
  return process;
}

// The configuration without its DNS, mounts and resources.
hostservice::ContainerConfiguration configurationOf(const Models::CreateContainerRequest& request,
                                                    const CheckedRequest& checked,
                                                    const ClientContainerCreateService::ImageStage& image,
                                                    hostservice::ProcessConfiguration process,
                                                    std::vector<hostservice::PublishPort> published,
                                                    const std::string& hostname, spdlog::logger& logger) {
  // Puts the request, the checked values and the image together. The order inside matters: the
  // attachments must be known before the check on published ports and before it is decided where
  // the hostname goes. dns is filled here because chooseNameservers dereferences it.
  const auto& hc = request.HostConfig;
  hostservice::ContainerConfiguration config;
  config.id = checked.name;
  config.image = image.image.description();
  config.initProcess = std::move(process);
  config.platform = image.platform;
  // The request's signal comes first, then a non-empty one of the image; otherwise the field keeps
  // its default.
  if (checked.stopSignal) {
    config.stopSignal = checked.stopSignal;
  } else if (auto imageSignal = stringValue(image.config, "StopSignal"); imageSignal && !imageSignal->empty()) {
    config.stopSignal = imageSignal;
  }
  // Missing, zero and negative sizes all take the default, which also keeps a negative number from
  // becoming huge in the unsigned cast. A size of 1 is already taken as asked.
  config.shmSize = hc && hc->ShmSize.value_or(0) >= 1 ? static_cast<std::uint64_t>(*hc->ShmSize) : Rules::defaultShmSize;
  config.capAdd = checked.capabilities.add;
  config.capDrop = checked.capabilities.drop;
  config.readOnly = hc && hc->ReadonlyRootfs.value_or(false);
  config.useInit = hc && hc->Init.value_or(false);
  config.sysctls = hc ? hc->Sysctls.value_or(Models::StringMap{}) : Models::StringMap{};
  // Translation is switched on for the pair of arm64 host and amd64 image, which also covers the
  // fallback made in prepareImage.
  if (Platform::current().normalizedArchitecture() == "arm64" && image.platform.normalizedArchitecture() == "amd64")
    config.rosetta = true;
  config.networks = Rules::networkAttachments(request, hostname, logger);
  // Without a network there is nothing a published port could reach.
  if (config.networks.empty() && !published.empty())
    throw HttpError(400, "conflicting options: port publishing and the container type network mode");
  if (config.networks.empty()) config.hostname = hostname;  // else the first attachment carries it
  config.publishedPorts = std::move(published);
  config.dns = Rules::dnsConfiguration(request);

  // Checked while the labels are still the client's own; the server's labels are added in the next
  // step and would otherwise be mixed with them.
  Rules::checkReservedLabels(request.Labels);
  config.labels = Rules::serverLabels(request, image.volumeConfig ? image.volumeConfig->Healthcheck : std::nullopt);
  return config;
}

// The name servers of the request, or the DNS forwarder of the container's network; one without
// a network has none.
asio::awaitable<void> chooseNameservers(const Models::CreateContainerRequest& request,
                                        hostservice::ContainerConfiguration& config,
                                        const ContainerCreateContext& context, spdlog::logger& logger) {
  // Changes dns.nameservers in host mode or when a forwarder is started; otherwise the servers
  // taken from the request stay. It runs after configurationOf, as it needs both the DNS part and
  // the attachments.
  const auto& hc = request.HostConfig;
  auto& dns = *config.dns;  // set by configurationOf
  const bool hostMode = hc && hc->NetworkMode == std::optional<std::string>("host");
  if (hostMode) {
    dns.nameservers = {"127.0.0.1"};
  } else if (!config.networks.empty()) {
    const bool upstream = context.dnsServer && context.dnsServer->upstream().hasConfiguredUpstream;
    auto forwarder = Rules::dnsSidecarNetwork(
        hc ? hc->Dns.value_or(std::vector<std::string>{}) : std::vector<std::string>{},
        Rules::firstNamedNetwork(Rules::endpointKeys(request), hc ? hc->NetworkMode : std::nullopt),
        config.networks.empty() ? std::nullopt : std::optional<std::string>(config.networks.front().network), upstream);
    // Both are needed: a network that should have a forwarder and a context able to start one. The
    // address returned replaces the whole list.
    if (forwarder && context.ensureDNSContainer) {
      try {
        auto address = co_await context.ensureDNSContainer(*forwarder);
        dns.nameservers = {address};
      } catch (const std::exception& e) {
        // The container is still created when the forwarder does not start; it keeps the name
        // servers it had.
        logger.warn("Could not start DNS container for {}: {}", *forwarder, e.what());
      }
    }
  }
}

// Validates the request and settles the values that need no call to the host service, so a refused
// request costs no image pull. The request is not const: taking out the socket binds may change
// its HostConfig, and later stages must use the request as it is afterwards.
CheckedRequest checkRequest(Models::CreateContainerRequest& request, const Models::ContainerCreateQuery& query,
                            const std::string& platformText, const ClientContainerCreateOptions& options,
                            const ContainerCreateRules::HostCpusets& cpusets, spdlog::logger& logger) {
  CheckedRequest checked;
  checked.stopSignal = Rules::checkStopSignalAndShm(request);
  Rules::checkLogDriver(request.HostConfig);
  checked.capabilities = Rules::capabilities(request.HostConfig);
  if (auto reason = Rules::validateMemoryLimits(request.HostConfig)) throw HttpError(400, *reason);
  if (auto reason =
          Rules::validateCpuLimits(request.HostConfig, options.processors ? options.processors() : onlineProcessors()))
    throw HttpError(400, *reason);
  if (auto reason = Rules::validateCpusets(request.HostConfig, cpusets)) throw HttpError(400, *reason);
  // Collected before the socket binds are taken out, so the warnings refer to the request as the
  // client sent it.
  checked.warnings = ContainerCreateWarnings::of(request);
  if (request.HostConfig) checked.relay = DockerSocketRelay::takeSocketBinds(*request.HostConfig);
  if (checked.relay) logger.info("[docker-sock] relaying {} → keelbridge's own API", checked.relay->target);
  if (auto reason = RestartPolicyManager::validate(request.HostConfig)) throw HttpError(400, *reason);
  checked.name = Rules::containerName(query.name);
  checked.platform = Platform::parse(platformText);
  return checked;
}

}  // namespace

// Asks the host for default limits when the request needs them, then writes the results into the
// configuration. Values that are not set leave the configuration's own defaults alone. askedLimits
// comes last and works directly on the resources filled before it.
asio::awaitable<void> ClientContainerCreateService::applyResources(const std::optional<Models::HostConfig>& hc,
                                                                   hostservice::ContainerConfiguration& config,
                                                                   spdlog::logger& logger) {
  std::optional<ContainerResourceDefaults::Section> defaults;
  if (Rules::needsResourceDefaults(hc)) {
    // A holder from the options replaces the one shared by the process.
    auto& holder = options_.resourceDefaults ? *options_.resourceDefaults : ContainerResourceDefaults::shared();
    auto health = clients_->health();
    defaults = co_await holder.current(*health, logger);
  }
  auto resources = Rules::resources(hc, defaults);
  if (resources.memoryInBytes) config.resources.memoryInBytes = *resources.memoryInBytes;
  if (resources.cpus) config.resources.cpus = *resources.cpus;
  Rules::askedLimits(hc, config.resources);
}

// Undoes a failed create and ends by throwing, so create does not continue after it. The container
// goes first, then the staged options and the hosts file, and the anonymous volumes last, when the
// container no longer uses them. The client gets 409 for a name conflict and 500 for the rest.
asio::awaitable<void> ClientContainerCreateService::failCreate(hostservice::ContainerClient& containers,
                                                               std::exception_ptr failure, bool created,
                                                               const std::string& name,
                                                               std::map<std::string, std::string> labels,
                                                               std::vector<std::string> anonymousVolumes,
                                                               spdlog::logger& logger) {
  // Taken at the start, so the message describes the original failure and not one met during the
  // cleanup.
  auto text = exceptionText(failure);
  if (created) {
    try {
      co_await containers.remove(name, true);
    } catch (const std::exception& e) {
      // A failed removal is logged and the cleanup goes on, since the client should learn about
      // the first error.
      logger.warn("Could not delete container {} after a failed create: {}", name, e.what());
    }
  }
  auto rollBack = [labels, name, created, root = options_.hostsRoot] {
    // If no container was created, the name may belong to another one, whose staged files must
    // stay.
    if (created) {
      try {
        PreStartInjectionStore::shared().clear(name);
      } catch (...) {
      }
    }
    // The hosts file is found through the label create wrote. The labels are copied into the
    // closure, as the work runs on another thread.
    root.empty() ? ExtraHostsFile::remove(labels) : ExtraHostsFile::remove(labels, root);
    return 0;
  };
  co_await runOnPool(blockingPool(), rollBack);
  logger.error("Failed to create container: {}", text);
  bool conflict = false;
  try {
    // Rethrown to get at the exception's type and text, which an exception_ptr does not give
    // directly.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    // Once the container exists the name is ours, so a later error that reads like a conflict is
    // not treated as one.
    conflict = !created && Rules::isNameConflict(e);
  } catch (...) {
  }
  std::exception_ptr answer = std::make_exception_ptr(HttpError(500, "Failed to create container: " + text));
  if (conflict) {
    // The bare name stands in when the holder cannot be read, for example because it was removed
    // in the meantime.
    std::string existing = name;
    try {
      auto holder = co_await containers.get(name);
      existing = DockerContainerID::hexId(holder);
    } catch (...) {
    }
    answer = std::make_exception_ptr(HttpError(409, Rules::nameConflictReason(name, existing)));
  }
  co_await removeAnonymousVolumes(std::move(anonymousVolumes), logger);
  std::rethrow_exception(answer);
}

// Runs the stages one after another. Query, body and context are taken by value, so they live in
// the coroutine frame across its suspensions. From the create call on, failures go through
// failCreate; the result is the container's hex id with the collected warnings.
asio::awaitable<Models::RESTContainerCreate> ClientContainerCreateService::create(
    Models::ContainerCreateQuery query, std::string body, ContainerCreateContext context,
    std::shared_ptr<spdlog::logger> log) {
  auto& logger = *log;
  const auto platformText = Rules::platformText(query.platform);
  auto request = Rules::decodeBody(body);
  std::string().swap(body);  // the text of a large body is not kept through the creation
  logger.info("Creating container for image: {}", request.Image);

  // Checks made before the host is asked for anything.
  const auto checked = checkRequest(request, query, platformText, options_, cpusets_, logger);
  const auto& name = checked.name;
  // Ahead of the stages that read network names, so the environment rewrite, the attachments and
  // the DNS choice see the same ids.
  co_await resolveNetworkReferences(request);
  auto image = co_await prepareImage(request.Image, checked.platform, logger);
  // A reference into the request; the HostConfig must not be replaced from here on.
  const auto& hc = request.HostConfig;

  // Environment and published ports.
  auto env = Rules::mergeEnvironment(stringList(image.config, "Env"), request.Env.value_or(std::vector<std::string>{}));
  env = co_await rewriteEnvironment(request, std::move(env), context, logger);
  auto published = publishedPorts(request, image, logger);

  // The init process, the container configuration and its DNS.
  auto process = initProcess(request, image, std::move(env), logger);
  const auto hostname = Rules::hostname(request.Hostname, name);
  auto config = configurationOf(request, checked, image, std::move(process), std::move(published), hostname, logger);
  co_await chooseNameservers(request, config, context, logger);
  // Written after configurationOf, which assigns the labels as a whole and would drop an earlier
  // entry.
  config.labels[Rules::creationTimestampLabel] = Rules::creationTimestamp(
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());

  // Mounts and volumes.
  auto imageVolumes = image.volumeConfig ? keysOf(image.volumeConfig->Volumes) : std::vector<std::string>{};
  // Gets the environment of the finished process, so the clean-up hook sees the variables as the
  // container will.
  auto mounts = co_await prepareMounts(request, imageVolumes, config.initProcess.environment, context, logger);
  if (const auto& relay = checked.relay) {
    auto env = environment();
    // HOME of the server's environment decides where the control socket is. Without a usable path
    // the mount is left out with a warning and the create goes on.
    auto home = env.count("HOME") ? std::optional<std::string>(env["HOME"]) : std::nullopt;
    if (auto socket = DockerSocketRelay::controlSocketPath(home)) {
      mounts.mounts.push_back(Rules::socketBindMount(*socket, relay->target, {}));
    } else {
      logger.warn("[docker-sock] relay requested for {} but $HOME is unavailable — mount skipped", relay->target);
    }
  }
  // Drops a value that came in with the request. After this the label is set only when a hosts
  // file is made below, and failCreate relies on it to find the file to remove.
  config.labels.erase(ExtraHostsFile::label);
  config.mounts = std::move(mounts.mounts);
  // Records on the container itself which anonymous volumes were made for it. Volumes that existed
  // before are not in the list.
  config.labels[ContainerAnonymousVolumes::label] = ContainerAnonymousVolumes::encode(mounts.anonymousVolumes);

  co_await applyResources(hc, config, logger);
  const bool autoRemove = hc && hc->AutoRemove.value_or(false);

  // The hosts file, unless the client mounts its own /etc/hosts.
  auto containers = clients_->containers();
  std::exception_ptr failure;
  bool created = false;
  hostservice::ContainerSnapshot snapshot;
  auto warnings = checked.warnings;
  try {
    // Looks at the finished mount list, so a file mounted at /etc/hosts by a bind or a mount entry
    // counts in the same way.
    const bool ownHosts = std::any_of(config.mounts.begin(), config.mounts.end(),
                                      [](const hostservice::Filesystem& fs) { return fs.destination == "/etc/hosts"; });
    if (!ownHosts) {
      auto entries = ExtraHostsFile::withDefaultGatewayNames(hc ? hc->ExtraHosts.value_or(std::vector<std::string>{})
                                                                : std::vector<std::string>{},
                                                             environment());
      auto root = options_.hostsRoot;
      // Named: GCC 12 destroys a closure temporary of a co_await expression twice.
      auto makeHosts = [entries, hostname, root] {
        return root.empty() ? ExtraHostsFile::create(entries, hostname) : ExtraHostsFile::create(entries, hostname, root);
      };
      auto made = co_await runOnPool(blockingPool(), makeHosts);
      // The mount and its label are added together, before the create call, because the
      // configuration is sent as it stands at that moment.
      config.mounts.push_back(made.mount);
      config.labels[ExtraHostsFile::label] = made.labelValue;
    }
    hostservice::ContainerCreateOptions createOptions(autoRemove);
    ContainerCreateWarnings::merge(warnings, co_await containers->create(config, createOptions, image.kernel));
    // Set directly after the call returns, so a failure in the steps below makes failCreate remove
    // the container again.
    created = true;
    // Remembered only once the name is ours, so a name conflict leaves the other container's
    // options and staged files alone.
    auto remember = [name, autoRemove] {
      PreStartInjectionStore::shared().rememberCreateOptions(name, autoRemove);
      return 0;
    };
    co_await runOnPool(blockingPool(), remember);
    // An exit code left by an earlier container of the same name must not be taken for this one's.
    ContainerExitCodeStore::shared().remove(name);
    // Read back from the host because the hex id, the populate step and the event are derived from
    // the stored container.
    snapshot = co_await containers->get(name);
    logger.debug("Container created successfully with ID: {}", name);
  } catch (...) {
    failure = std::current_exception();
  }
  // Does not return, so the code below runs after a successful create, with the snapshot filled.
  if (failure) co_await failCreate(*containers, failure, created, name, config.labels, mounts.anonymousVolumes, logger);

  if (options_.populateEmptyVolumes && !mounts.copyUp.empty())
    co_await options_.populateEmptyVolumes(mounts.copyUp, snapshot, logger);
  const auto hexId = DockerContainerID::hexId(snapshot);
  // Marked under the hex id the client receives, which differs from the name used towards the host
  // service.
  if (autoRemove) ContainerInfoCache::shared().markAutoRemove(hexId, name);
  if (context.broadcaster) {
    // The labels go through restore, so listeners get them in their original form and not as
    // stored on the host.
    context.broadcaster->broadcast(DockerEvent::simpleEvent(hexId, "container", "create",
                                                            snapshot.configuration.image.reference, name,
                                                            LabelNormalization::restore(snapshot.configuration.labels)));
  }
  co_return Models::RESTContainerCreate{hexId, std::move(warnings)};
}

}  // namespace keelbridge
