#pragma once
// The pure steps of container creation: checks of the create body, the environment and its
// address rewrites, command line and user, network attachments and DNS, published ports, the
// server's labels and the rendering of mount specifications. The host calls that join them
// live in Clients/ClientContainerCreateService.
//
// Every check that refuses a request throws Http::HttpError with status 400 (port allocation:
// 500) and the text a Docker client shows.
//
// Concurrency: pure functions, except that convertPortBindings() probes host ports with
// short-lived sockets and bindSource() looks at the file system.

#include <hostservice/Container.hpp>
#include <hostservice/Parsers.hpp>
#include <hostservice/SystemConfiguration.hpp>

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Models/CreateContainerRequest.hpp"

namespace spdlog {
class logger;
}

namespace keelbridge {

struct ContainerCreateRules {
  using Labels = std::map<std::string, std::string>;
  using PortBindings = Models::PortBindings;

  static constexpr std::uint64_t defaultShmSize = 64ull * 1024 * 1024;
  static constexpr const char* rewriteLoopbackLabel = "keelbridge.rewrite-loopback";
  static constexpr const char* dnsNamesLabel = "keelbridge.dns.names";
  static constexpr const char* creationTimestampLabel = "keelbridge.creation-timestamp";
  static constexpr const char* noExecutableReason =
      "No executable specified for container. Image must specify ENTRYPOINT or CMD, or request must provide "
      "Entrypoint or Cmd.";

  // ---- request and query

  // The query's platform when present and not empty, else "linux/" + the host's architecture.
  static std::string platformText(const std::optional<std::string>& requested);
  // Decodes the body; 400 "Request body is required" / "Invalid JSON request body".
  static Models::CreateContainerRequest decodeBody(std::string_view body);
  // Stop signal and shared-memory size checks; the validated stop signal (none when empty).
  static std::optional<std::string> checkStopSignalAndShm(const Models::CreateContainerRequest& request);
  // 400 "logger: no log driver named '<type>' is registered" for a driver Docker does not know.
  static void checkLogDriver(const std::optional<Models::HostConfig>& hostConfig);
  // CapAdd, plus "ALL" when Privileged and not listed already.
  static std::vector<std::string> requestedCapAdd(const std::optional<Models::HostConfig>& hostConfig);
  // The host service's capability lists; 400 "invalid capability: ..." when it refuses them.
  static hostservice::Capabilities capabilities(const std::optional<Models::HostConfig>& hostConfig);
  // An error text for conflicting or out-of-range CPU settings, or none.
  static std::optional<std::string> validateCpuLimits(const std::optional<Models::HostConfig>& hostConfig,
                                                      int processors);
  // The smallest memory limit a container may have.
  static constexpr std::int64_t minimumMemory = 6 * 1024 * 1024;
  // An error text for a memory limit below the minimum, swap below or without memory, or a
  // reservation above the limit, or none.
  static std::optional<std::string> validateMemoryLimits(const std::optional<Models::HostConfig>& hostConfig);
  // The host's online processors and memory nodes as the kernel lists them ("0-14", "0").
  struct HostCpusets {
    std::string cpus;
    std::string mems;
    // From /sys/devices/system/{cpu,node}/online; without them, all processors and node 0.
    static HostCpusets read();
  };
  // Members of a cpuset list ("0-3,8"): entry n is true when n is listed; none for a text that
  // is no such list. The empty text lists none.
  static std::optional<std::vector<bool>> cpusetMembers(std::string_view text);
  // An error text for CpusetCpus or CpusetMems that is no list or names what the host lacks.
  static std::optional<std::string> validateCpusets(const std::optional<Models::HostConfig>& hostConfig,
                                                    const HostCpusets& host);
  // The query's name (a fresh lower-case UUID when absent), shortened; 400 when it breaks the
  // host service's name rule.
  static std::string containerName(const std::optional<std::string>& requested);
  // 400 for the reserved key-mapping label.
  static void checkReservedLabels(const std::optional<Labels>& labels);
  // The client's labels without those whose key, once normalised, is one of the server's own
  // ("keelbridge.", except the client's opt-in rewrite-loopback): the server sets its own, so
  // labels copied from an inspected container create again and none can be forged.
  static Labels clientLabels(const std::optional<Labels>& labels);

  // ---- failures of the host's create

  static bool isNameConflict(const std::exception& error);
  static std::string nameConflictReason(const std::string& name, const std::string& existingId);
  // 404 "No such image: <image>" for the host's not-found error; other errors unchanged.
  static std::exception_ptr imageExistenceError(std::exception_ptr error, const std::string& image);

  // ---- process, environment, networks and DNS

  // Image entries, then request entries, keyed by the text before "="; the later one wins.
  // Entries without "=" are dropped from both.
  static std::vector<std::string> mergeEnvironment(const std::vector<std::string>& imageEnv,
                                                   const std::vector<std::string>& requestEnv);
  static std::optional<std::string> firstNamedNetwork(const std::vector<std::string>& endpointsConfigKeys,
                                                      const std::optional<std::string>& networkMode);
  static bool shouldRewriteLoopback(const std::optional<Labels>& labels);
  static std::vector<std::string> rewriteLoopbackToGateway(const std::vector<std::string>& env,
                                                           const std::string& gatewayIP);
  static std::vector<std::string> rewritePeerHostnames(const std::vector<std::string>& env, const Labels& peers);
  static hostservice::ProcessUser resolveUser(const std::optional<std::string>& requestUser,
                                              const std::optional<std::string>& imageUser);
  // Entrypoint followed by command, chosen between the request's and the image's.
  static std::vector<std::string> argumentVector(const Models::CreateContainerRequest& request,
                                                 const std::vector<std::string>& imageEntrypoint,
                                                 const std::vector<std::string>& imageCmd);
  static std::optional<std::string> dnsSidecarNetwork(const std::vector<std::string>& explicitNameservers,
                                                      const std::optional<std::string>& firstNamedNetwork,
                                                      const std::optional<std::string>& primaryNetwork,
                                                      bool hasConfiguredUpstream);
  // The request's Hostname, else name + "-" + a fresh UUID; shortened to 63 characters.
  static std::string hostname(const std::optional<std::string>& requested, const std::string& containerName);
  static std::vector<std::string> endpointKeys(const Models::CreateContainerRequest& request);
  // The networks the request names other than the built-in ones: EndpointsConfig and Networks
  // keys, then NetworkMode, each once.
  static std::vector<std::string> namedNetworks(const Models::CreateContainerRequest& request);
  // Names the networks of `renames`' keys by their values, wherever the request names them.
  static void renameNetworks(Models::CreateContainerRequest& request, const std::map<std::string, std::string>& renames);
  // The warning of a network mode that is attached to the default network instead; "{}" is the
  // mode.
  static constexpr std::string_view remappedNetworkMode =
      "network_mode '{}' is not supported by Apple Container — remapping to 'default'";
  // One attachment per network of EndpointsConfig, else of Networks, else of NetworkMode, with
  // the aliases its endpoint settings ask for; "bridge" names the default network, and "none"
  // (or NetworkDisabled) no network (the container has its loopback alone).
  static std::vector<hostservice::AttachmentConfiguration> networkAttachments(
      const Models::CreateContainerRequest& request, const std::string& hostname, spdlog::logger& logger);
  static hostservice::DNSConfiguration dnsConfiguration(const Models::CreateContainerRequest& request);

  // ---- published ports

  static PortBindings publishAllPortBindings(PortBindings bindings, const std::vector<std::string>& exposed);
  // Throws DomainError "PortAllocation" or the address parser's HostError.
  static std::vector<hostservice::PublishPort> convertPortBindings(const PortBindings& bindings);
  // "PortAllocation (code 4): invalid hostPort range: 9000-8000" and the like.
  static std::string describePortError(const std::exception& error);

  // ---- labels

  // The client's labels (clientLabels) normalised, with the mapping of changed keys and the server's labels
  // for health check, restart policy, port bindings and DNS names.
  static Labels serverLabels(const Models::CreateContainerRequest& request,
                             const std::optional<Models::HealthcheckConfig>& imageHealthcheck);
  // Seconds since 1970 with fraction, as the decimal text of a double.
  static std::string creationTimestamp(double secondsSince1970);

  // ---- mounts

  enum class BindSourceKind { socket, missingSocket, plainPath };
  struct BindSource {
    BindSourceKind kind = BindSourceKind::plainPath;
    std::string resolvedPath;  // socket only
  };
  static BindSource bindSource(const std::string& hostPath);
  static hostservice::Filesystem socketBindMount(const std::string& source, const std::string& target,
                                                 std::vector<std::string> options);
  // The text before the first ":" (the whole entry without one).
  static std::string bindHostPart(const std::string& bind);
  // "source:target[:ro]" of a volume-type Mount; 400 when a part holds ":" or the source is no
  // volume name (a path above all: it would be shared from the host).
  static std::string volumeMountSpec(const Models::Mount& mount);
  // "type=...,source=...,destination=...[,ro]" of another Mount; 400 when a part holds ",".
  static std::string mountSpec(const Models::Mount& mount);
  // Tmpfs entries sorted by path as "path[:options]"; 400 when a path holds ":".
  static std::vector<std::string> tmpfsSpecs(const std::optional<Labels>& tmpfs);
  static bool isVolumeType(const Models::Mount& mount);
  static bool isBindType(const Models::Mount& mount);

  // ---- resources

  struct ResourceChoice {
    std::optional<std::uint64_t> memoryInBytes;
    std::optional<int> cpus;
  };
  static bool needsResourceDefaults(const std::optional<Models::HostConfig>& hostConfig);
  static ResourceChoice resources(const std::optional<Models::HostConfig>& hostConfig,
                                  const std::optional<hostservice::SystemConfiguration::Container>& defaults);
  // The limits the body asks for (Memory, MemorySwap, NanoCpus, PidsLimit, CpusetCpus,
  // CpusetMems), set on `resources`; the others stay absent.
  static void askedLimits(const std::optional<Models::HostConfig>& hostConfig, hostservice::Resources& resources);
};

}  // namespace keelbridge
