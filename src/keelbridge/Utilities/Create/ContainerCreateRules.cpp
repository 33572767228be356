/*
 * Turns a Docker create request into the names, labels, ports, mounts, networks and limits the
 * host service takes, refusing bad input on the way. Most functions work from their arguments
 * alone; the port probe, HostCpusets::read() and bindSource() also look at the machine. Refusals
 * come in two forms: many functions throw an HttpError with status 400, while the CPU, memory and
 * cpuset validators return the message and leave the answer to their caller. renameNetworks()
 * edits the request in place, so functions that read network names see the new ones only when they
 * run after it.
 */
#include "Utilities/Create/ContainerCreateRules.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>

#include <hostservice/Error.hpp>
#include <hostservice/Volume.hpp>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <re2/re2.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <filesystem>
#include <fstream>
#include <set>

#include "Http/HttpError.hpp"
#include "Models/Labels.hpp"
#include "Utilities/Bridge/ContainerNameUtility.hpp"
#include "Utilities/Create/ContainerResourceDefaults.hpp"
#include "Utilities/Bridge/DockerContainerID.hpp"
#include "Utilities/Server/HostFacts.hpp"
#include "Utilities/Bridge/LabelNormalization.hpp"

namespace keelbridge {

namespace {

using Http::HttpError;

std::string lower(std::string_view text) { return boost::algorithm::to_lower_copy(std::string(text)); }

std::string newUUID() {
  // The generator is not safe to share between threads without a lock, hence one per thread.
  static thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

bool isBuiltInNetwork(std::string_view name) {
  return name == "default" || name == "bridge" || name == "host" || name == "none";
}

// The ":"/"/"-separated pieces of a text with empty pieces dropped.
std::vector<std::string_view> pieces(std::string_view text, char separator) {
  // "80//tcp" split at "/" gives "80" and "tcp". The pieces are views into the argument, whose
  // characters must outlive them.
  std::vector<std::string_view> out;
  while (true) {
    auto at = text.find(separator);
    auto piece = text.substr(0, at);
    if (!piece.empty()) out.push_back(piece);
    if (at == std::string_view::npos) break;
    text = text.substr(at + 1);
  }
  return out;
}

// A decimal integer with an optional sign, read whole into [low, high].
std::optional<long long> integerIn(std::string_view text, long long low, long long high) {
  // from_chars reads a leading "-" but not a "+", so the plus is taken off by hand. "+80" gives
  // 80; "80x" is refused because the number must use up the whole text.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value < low || value > high)
    return std::nullopt;
  return value;
}

// A rewrite template that stands for `text` literally.
std::string literalRewrite(std::string_view text) {
  std::string out;
  for (char c : text) {
    // In an RE2 rewrite a backslash starts a group reference such as \1; doubled, it stands for
    // itself.
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Tries the port by binding a short-lived socket to it on every IPv4 interface. The socket is
// closed again, so the answer describes that moment and reserves nothing; a socket that cannot be
// created counts as "not free".
bool probeFree(int port, const std::string& protocol) {
  int fd = ::socket(AF_INET, protocol == "udp" ? SOCK_DGRAM : SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// The mount specs are joined with this separator, so a value that contained it would be split into
// the wrong fields by a reader.
void refuseSeparator(std::string_view what, const std::string& value, char separator) {
  if (value.find(separator) != std::string::npos)
    throw HttpError(400, fmt::format("invalid mount config: {} '{}' must not contain '{}'", what, value, separator));
}

}  // namespace

// ---- request and query

std::string ContainerCreateRules::platformText(const std::optional<std::string>& requested) {
  // An empty text counts as not requested.
  if (requested && !requested->empty()) return *requested;
  return "linux/" + hostservice::Platform::current().normalizedArchitecture();
}

Models::CreateContainerRequest ContainerCreateRules::decodeBody(std::string_view body) {
  if (body.empty()) throw HttpError(400, "Request body is required");
  try {
    // Whatever goes wrong while decoding, malformed JSON or a field of the wrong type, reaches the
    // client as the same 400.
    return Models::decode<Models::CreateContainerRequest>(body);
  } catch (const std::exception&) {
    throw HttpError(400, "Invalid JSON request body");
  }
}

// Returns the signal as the client wrote it, or nothing when it is absent or empty. A ShmSize of 0
// passes; a negative one is refused.
std::optional<std::string> ContainerCreateRules::checkStopSignalAndShm(const Models::CreateContainerRequest& request) {
  std::optional<std::string> signal;
  if (request.StopSignal && !request.StopSignal->empty()) {
    if (!DockerSignal::isValid(*request.StopSignal)) throw HttpError(400, "invalid signal: " + *request.StopSignal);
    signal = request.StopSignal;
  }
  if (request.HostConfig && request.HostConfig->ShmSize && *request.HostConfig->ShmSize < 0)
    throw HttpError(400, "SHM size can not be less than 0");
  return signal;
}

void ContainerCreateRules::checkLogDriver(const std::optional<Models::HostConfig>& hostConfig) {
  static const std::set<std::string, std::less<>> known = {"none",    "json-file", "local",   "journald",
                                                           "syslog",  "gelf",      "fluentd", "awslogs",
                                                           "splunk",  "etwlogs",   "gcplogs", "logentries"};
  // No host config, no log config and an empty type all pass. The names are compared exactly, so
  // "JSON-File" would be refused.
  if (!hostConfig || !hostConfig->LogConfig) return;
  const auto& type = hostConfig->LogConfig->Type;
  if (!type.empty() && !known.count(type))
    throw HttpError(400, "logger: no log driver named '" + type + "' is registered");
}

std::vector<std::string> ContainerCreateRules::requestedCapAdd(const std::optional<Models::HostConfig>& hostConfig) {
  if (!hostConfig) return {};
  // Privileged mode is expressed as the capability "ALL", added unless it is there in some
  // spelling. Privileged with NET_ADMIN gives NET_ADMIN, ALL; privileged with "all" stays as it
  // is.
  auto add = hostConfig->CapAdd.value_or(std::vector<std::string>{});
  if (hostConfig->Privileged.value_or(false) &&
      std::none_of(add.begin(), add.end(), [](const std::string& c) { return boost::algorithm::to_upper_copy(c) == "ALL"; }))
    add.push_back("ALL");
  return add;
}

hostservice::Capabilities ContainerCreateRules::capabilities(const std::optional<Models::HostConfig>& hostConfig) {
  std::vector<std::string> drop;
  if (hostConfig && hostConfig->CapDrop) drop = *hostConfig->CapDrop;
  try {
    // Drops are passed on for a privileged container too. What the host library refuses to parse
    // becomes the client's 400 rather than an internal error.
    return hostservice::Capabilities::parse(requestedCapAdd(hostConfig), drop);
  } catch (const hostservice::HostError& e) {
    throw HttpError(400, "invalid capability: " + e.message());
  }
}

std::optional<std::string> ContainerCreateRules::validateCpuLimits(const std::optional<Models::HostConfig>& hostConfig,
                                                                   int processors) {
  if (!hostConfig) return std::nullopt;
  // Zero means "not set", just like a missing value, so it conflicts with nothing below.
  const std::int64_t nano = hostConfig->NanoCpus.value_or(0);
  if (nano >= 1 && hostConfig->CpuPeriod && *hostConfig->CpuPeriod >= 1)
    return "Conflicting options: Nano CPUs and CPU Period cannot both be set";
  if (nano >= 1 && hostConfig->CpuQuota && *hostConfig->CpuQuota > 0)
    return "Conflicting options: Nano CPUs and CPU Quota cannot both be set";
  // The processor count is widened first because 3 * 1,000,000,000 no longer fits an int. With 4
  // processors, 4,000,000,000 passes and 4,000,000,001 is refused, as is a negative value.
  if (nano != 0 && (nano < 0 || nano > static_cast<std::int64_t>(processors) * 1'000'000'000))
    return fmt::format("Range of CPUs is from 0.01 to {}.00, as there are only {} CPUs available", processors,
                       processors);
  if (auto shares = hostConfig->CpuShares.value_or(0); shares < 0)
    return fmt::format("invalid CPU shares ({}): value must be a positive integer", shares);
  return std::nullopt;
}

std::optional<std::string> ContainerCreateRules::validateMemoryLimits(const std::optional<Models::HostConfig>& hostConfig) {
  if (!hostConfig) return std::nullopt;
  const std::int64_t memory = hostConfig->Memory.value_or(0);
  const std::int64_t swap = hostConfig->MemorySwap.value_or(0);
  const std::int64_t reservation = hostConfig->MemoryReservation.value_or(0);
  // Zero means no limit and passes; a negative value lies below the minimum and is refused here,
  // so the checks that follow deal with zero or a real limit.
  if (memory != 0 && memory < minimumMemory) return "Minimum memory limit allowed is 6MB";
  // The swap figure is the total of memory and swap, which is why it may equal the memory limit
  // but not lie below it. A negative one such as -1 passes both swap checks.
  if (memory > 0 && swap > 0 && swap < memory)
    return "Minimum memoryswap limit should be larger than memory limit, see usage";
  if (memory == 0 && swap > 0) return "You should always set the Memory limit when using Memoryswap limit, see usage";
  if (memory > 0 && reservation > 0 && memory < reservation)
    return "Minimum memory limit can not be less than memory reservation limit, see usage";
  return std::nullopt;
}

// Reads a list such as "0-2,5" into flags indexed by number: six entries, of which 0, 1, 2 and 5
// are true. Malformed text gives nullopt, but empty text gives an empty vector, so callers test
// for emptiness themselves.
std::optional<std::vector<bool>> ContainerCreateRules::cpusetMembers(std::string_view text) {
  // Numbers past any machine's processors or memory nodes all stand for this one.
  constexpr std::size_t beyond = 1 << 16;
  auto number = [](std::string_view digits) -> std::optional<std::size_t> {
    std::size_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() ||
        !std::isdigit(static_cast<unsigned char>(digits.front())))
      return std::nullopt;
    // The cap bounds the memory a request can ask for: "0-4000000000" needs 65,537 flags instead
    // of four billion. Digits too long for size_t have already been refused as malformed.
    return value < beyond ? value : beyond;
  };
  std::vector<bool> members;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto item = text.substr(0, comma);
    auto dash = item.find('-');
    auto first = number(item.substr(0, dash));
    // A single number is a range of one. In "1-2-3" the part after the first dash is "2-3", which
    // is not a whole number, so the text is refused.
    auto last = dash == std::string_view::npos ? first : number(item.substr(dash + 1));
    if (!first || !last || *last < *first) return std::nullopt;
    // Grows but never shrinks, so items may overlap or come in any order: "5,0-2" gives the same
    // flags as "0-2,5".
    if (members.size() <= *last) members.resize(*last + 1);
    for (auto n = *first; n <= *last; ++n) members[n] = true;
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
    if (text.empty()) return std::nullopt;  // a trailing ","
  }
  return members;
}

ContainerCreateRules::HostCpusets ContainerCreateRules::HostCpusets::read() {
  // A file that cannot be opened gives an empty line, which the checks below treat like malformed
  // content.
  auto firstLine = [](const char* path) {
    std::string line;
    std::ifstream in(path);
    std::getline(in, line);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    return line;
  };
  HostCpusets host{firstLine("/sys/devices/system/cpu/online"), firstLine("/sys/devices/system/node/online")};
  // The fallback is built from the processor count: 8 gives "0-7", and a failed sysconf(), which
  // returns -1, gives "0".
  if (host.cpus.empty() || !cpusetMembers(host.cpus)) {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    host.cpus = n > 1 ? fmt::format("0-{}", n - 1) : "0";
  }
  if (host.mems.empty() || !cpusetMembers(host.mems)) host.mems = "0";
  return host;
}

std::optional<std::string> ContainerCreateRules::validateCpusets(const std::optional<Models::HostConfig>& hostConfig,
                                                                 const HostCpusets& host) {
  if (!hostConfig) return std::nullopt;
  // Holds references, so the host config and the host's sets must outlive the loop; both are
  // parameters and do.
  struct Check {
    const std::optional<std::string>& requested;
    const std::string& available;
    const char* what;
    const char* unavailable;
  };
  for (const auto& check : {Check{hostConfig->CpusetCpus, host.cpus, "cpus", "Requested CPUs are not available"},
                            Check{hostConfig->CpusetMems, host.mems, "mems", "Requested memory nodes are not available"}}) {
    if (!check.requested || check.requested->empty()) continue;
    const std::string& text = *check.requested;
    auto asked = cpusetMembers(text);
    if (!asked) return fmt::format("Invalid value {} for cpuset {}: invalid format: {}", text, check.what, text);
    // An availability text that does not parse counts as offering nothing, which makes a non-empty
    // request fail below.
    auto offered = cpusetMembers(check.available).value_or(std::vector<bool>{});
    // Asking for "0-4" where "0-3" is available fails at n = 4, which lies past the end of the
    // offered flags; the size test has to come before the index.
    for (std::size_t n = 0; n < asked->size(); ++n)
      if ((*asked)[n] && (n >= offered.size() || !offered[n]))
        return fmt::format("{} - requested {}, available: {}", check.unavailable, text, check.available);
  }
  return std::nullopt;
}

std::string ContainerCreateRules::containerName(const std::optional<std::string>& requested) {
  // A UUID stands in for an absent name only. An empty requested name is sanitised and then has to
  // pass the validity check like other names.
  auto name = ContainerNameUtility::sanitize(requested ? *requested : newUUID());
  if (!hostservice::ContainerName::isValid(name)) throw HttpError(400, "invalid container name: " + name);
  return name;
}

void ContainerCreateRules::checkReservedLabels(const std::optional<Labels>& labels) {
  if (labels && labels->count(LabelNormalization::originalKeysLabel))
    throw HttpError(400, LabelNormalization::reservedKeyReason);
}

ContainerCreateRules::Labels ContainerCreateRules::clientLabels(const std::optional<Labels>& labels) {
  Labels kept;
  if (!labels) return kept;
  for (const auto& [key, value] : *labels) {
    // The prefix is tested on the normalised key, so a different spelling of a server-owned key is
    // dropped too. The entry is kept under its original key because serverLabels() builds its
    // mapping from that spelling.
    auto normalised = LabelNormalization::sanitizeKey(key);
    if (normalised.starts_with("keelbridge.") && normalised != rewriteLoopbackLabel) continue;
    kept.emplace(key, value);
  }
  return kept;
}

// ---- failures of the host's create

bool ContainerCreateRules::isNameConflict(const std::exception& error) {
  // For a host error the code alone decides, whatever its text says. Other exceptions are
  // recognised by a message starting with "exists:" in upper or lower case.
  if (auto* host = dynamic_cast<const hostservice::HostError*>(&error))
    return host->code() == hostservice::ErrorCode::exists;
  return lower(error.what()).starts_with("exists:");
}

std::string ContainerCreateRules::nameConflictReason(const std::string& name, const std::string& existingId) {
  return "Conflict. The container name \"/" + name + "\" is already in use by container \"" + existingId +
         "\". You have to remove (or rename) that container to be able to reuse that name.";
}

std::exception_ptr ContainerCreateRules::imageExistenceError(std::exception_ptr error, const std::string& image) {
  try {
    // Rethrown to look at its type. Only a notFound host error is replaced by the 404; other
    // errors fall through and the original pointer is returned.
    std::rethrow_exception(error);
  } catch (const hostservice::HostError& e) {
    if (e.code() == hostservice::ErrorCode::notFound)
      return std::make_exception_ptr(HttpError(404, "No such image: " + image));
  } catch (...) {
  }
  return error;
}

// ---- process, environment, networks and DNS

std::vector<std::string> ContainerCreateRules::mergeEnvironment(const std::vector<std::string>& imageEnv,
                                                                const std::vector<std::string>& requestEnv) {
  std::vector<std::string> out;
  // Maps a variable's name to its place in the output, so a later value overwrites the earlier one
  // where it stands. Image A=1, B=2 and request A=3, C=4 give A=3, B=2, C=4.
  std::map<std::string, std::size_t> position;
  for (const auto* list : {&imageEnv, &requestEnv}) {
    for (const auto& entry : *list) {
      auto equals = entry.find('=');
      if (equals == std::string::npos) continue;  // bare names are the client's to resolve
      // out.size() is the index the entry is about to get; try_emplace ignores it when the name is
      // already known.
      auto [it, fresh] = position.try_emplace(entry.substr(0, equals), out.size());
      if (fresh)
        out.push_back(entry);
      else
        out[it->second] = entry;
    }
  }
  return out;
}

std::optional<std::string> ContainerCreateRules::firstNamedNetwork(const std::vector<std::string>& endpointsConfigKeys,
                                                                   const std::optional<std::string>& networkMode) {
  // Endpoint keys go before the network mode. Keys "bridge" and "web" give "web", and the mode is
  // looked at when the keys hold no named network.
  for (const auto& key : endpointsConfigKeys)
    if (!key.empty() && !isBuiltInNetwork(key)) return key;
  if (networkMode && !networkMode->empty() && !isBuiltInNetwork(*networkMode)) return networkMode;
  return std::nullopt;
}

bool ContainerCreateRules::shouldRewriteLoopback(const std::optional<Labels>& labels) {
  if (!labels) return false;
  auto it = labels->find(rewriteLoopbackLabel);
  // Exactly "true" switches the rewrite on; "True" or "1" leaves it off.
  return it != labels->end() && it->second == "true";
}

std::vector<std::string> ContainerCreateRules::rewriteLoopbackToGateway(const std::vector<std::string>& env,
                                                                        const std::string& gatewayIP) {
  static const re2::RE2 loopback(R"((@|://)127\.0\.0\.1:(\d+))");
  const std::string rewrite = "\\1" + literalRewrite(gatewayIP) + ":\\2";
  auto out = env;
  for (auto& entry : out) re2::RE2::GlobalReplace(&entry, loopback, rewrite);
  return out;
}

std::vector<std::string> ContainerCreateRules::rewritePeerHostnames(const std::vector<std::string>& env,
                                                                    const Labels& peers) {
  auto out = env;
  for (const auto& [name, address] : peers) {
    // Quoted so that a dot in a peer's name matches a dot and not just any character.
    const auto quoted = re2::RE2::QuoteMeta(name);
    const re2::RE2 withPort("(@|://)" + quoted + R"(:(\d+))");
    // Covers connection strings: "host=db port=5432" is rewritten, "host=db2" is not, because a
    // space, "?", "&" or the end must follow the name. That character is captured and put back.
    const re2::RE2 hostParameter("host=" + quoted + R"(([\s?&]|$))");
    const auto literal = literalRewrite(address);
    for (auto& entry : out) {
      re2::RE2::GlobalReplace(&entry, withPort, "\\1" + literal + ":\\2");
      re2::RE2::GlobalReplace(&entry, hostParameter, "host=" + literal + "\\1");
    }
  }
  return out;
}

hostservice::ProcessUser ContainerCreateRules::resolveUser(const std::optional<std::string>& requestUser,
                                                           const std::optional<std::string>& imageUser) {
  hostservice::ProcessUser user;
  // An empty text counts as absent on both levels; when neither names a user, the name stays
  // unset.
  if (requestUser && !requestUser->empty())
    user.name = requestUser;
  else if (imageUser && !imageUser->empty())
    user.name = imageUser;
  return user;
}

std::vector<std::string> ContainerCreateRules::argumentVector(const Models::CreateContainerRequest& request,
                                                              const std::vector<std::string>& imageEntrypoint,
                                                              const std::vector<std::string>& imageCmd) {
  // The request's entrypoint replaces the image's as a whole; the two lists are not merged.
  std::vector<std::string> argv = request.Entrypoint ? *request.Entrypoint : imageEntrypoint;
  const std::vector<std::string>* command = &imageCmd;
  if (request.Cmd && !request.Cmd->empty())
    command = &*request.Cmd;
  else if (request.Entrypoint && !request.Cmd)
    command = nullptr;
  if (command) argv.insert(argv.end(), command->begin(), command->end());
  return argv;
}

std::optional<std::string> ContainerCreateRules::dnsSidecarNetwork(const std::vector<std::string>& explicitNameservers,
                                                                   const std::optional<std::string>& firstNamedNetwork,
                                                                   const std::optional<std::string>& primaryNetwork,
                                                                   bool hasConfiguredUpstream) {
  // The order of the tests matters. Without a configured upstream the named network decides and
  // explicit nameservers are not looked at; with one, explicit nameservers win over a named
  // network, and that wins over "default".
  if (!hasConfiguredUpstream) return firstNamedNetwork;
  if (!explicitNameservers.empty()) return std::nullopt;
  if (firstNamedNetwork) return firstNamedNetwork;
  if (primaryNetwork == "default") return std::string("default");
  return std::nullopt;
}

std::string ContainerCreateRules::hostname(const std::optional<std::string>& requested, const std::string& containerName) {
  if (requested && !requested->empty()) return ContainerNameUtility::sanitize(*requested);
  // The random suffix keeps generated host names apart even when the same container name is used
  // again.
  return ContainerNameUtility::sanitize(containerName + "-" + newUUID());
}

// Reads EndpointsConfig alone, whereas namedNetworks() below also takes the Networks map and the
// network mode into account.
std::vector<std::string> ContainerCreateRules::endpointKeys(const Models::CreateContainerRequest& request) {
  std::vector<std::string> keys;
  if (request.NetworkingConfig && request.NetworkingConfig->EndpointsConfig)
    for (const auto& [key, settings] : *request.NetworkingConfig->EndpointsConfig) keys.push_back(key);
  return keys;
}

std::vector<std::string> ContainerCreateRules::namedNetworks(const Models::CreateContainerRequest& request) {
  std::vector<std::string> names;
  // Built-in names, empty names and repeats are left out. The order is that of first sight:
  // EndpointsConfig, then Networks, then the network mode.
  auto add = [&names](const std::string& name) {
    if (!name.empty() && !isBuiltInNetwork(name) && std::find(names.begin(), names.end(), name) == names.end())
      names.push_back(name);
  };
  if (const auto& networking = request.NetworkingConfig) {
    for (const auto* map : {&networking->EndpointsConfig, &networking->Networks})
      if (*map)
        for (const auto& [key, settings] : **map) add(key);
  }
  if (request.HostConfig && request.HostConfig->NetworkMode) add(*request.HostConfig->NetworkMode);
  return names;
}

void ContainerCreateRules::renameNetworks(Models::CreateContainerRequest& request,
                                          const std::map<std::string, std::string>& renames) {
  if (renames.empty()) return;
  // A name without an entry in the table stays as it is.
  auto renamed = [&renames](const std::string& name) {
    auto it = renames.find(name);
    return it == renames.end() ? name : it->second;
  };
  if (auto& networking = request.NetworkingConfig) {
    for (auto* map : {&networking->EndpointsConfig, &networking->Networks}) {
      if (!*map) continue;
      // Map keys cannot be changed in place, so the map is built anew and the settings are moved
      // over. When two keys end up with the same name, emplace keeps the settings of the one that
      // came first in key order.
      std::map<std::string, Models::ContainerEndpointSettings> keyed;
      for (auto& [key, settings] : **map) keyed.emplace(renamed(key), std::move(settings));
      **map = std::move(keyed);
    }
  }
  if (request.HostConfig && request.HostConfig->NetworkMode)
    request.HostConfig->NetworkMode = renamed(*request.HostConfig->NetworkMode);
}

std::vector<hostservice::AttachmentConfiguration> ContainerCreateRules::networkAttachments(
    const Models::CreateContainerRequest& request, const std::string& hostname, spdlog::logger& logger) {
  using Endpoints = std::map<std::string, Models::ContainerEndpointSettings>;
  if (request.NetworkDisabled.value_or(false)) return {};  // as the mode "none"
  // The first non-empty map wins, EndpointsConfig before Networks; the two are not combined.
  const Endpoints* endpoints = nullptr;
  const auto& networking = request.NetworkingConfig;
  if (networking && networking->EndpointsConfig && !networking->EndpointsConfig->empty())
    endpoints = &*networking->EndpointsConfig;
  else if (networking && networking->Networks && !networking->Networks->empty())
    endpoints = &*networking->Networks;
  std::vector<hostservice::AttachmentConfiguration> attachments;
  // "bridge" is Docker's name of the default network, as an endpoint key as well.
  auto attach = [&](const std::string& key, const std::vector<std::string>& aliases) {
    // "none" adds no attachment, so a container whose sole network is "none" ends up with an empty
    // list.
    if (key == "none") return;
    const std::string name = key == "bridge" ? std::string("default") : key;
    // "bridge" and "default" mean the same network here, so a request with both keys gets one
    // attachment that carries the aliases of both, without repeats.
    auto it = std::find_if(attachments.begin(), attachments.end(), [&](const auto& a) { return a.network == name; });
    if (it == attachments.end()) {
      it = attachments.insert(attachments.end(), hostservice::AttachmentConfiguration{});
      it->network = name;
      it->options.hostname = hostname;
    }
    for (const auto& alias : aliases)
      if (!alias.empty() && std::find(it->options.aliases.begin(), it->options.aliases.end(), alias) ==
                                it->options.aliases.end())
        it->options.aliases.push_back(alias);
  };
  if (endpoints) {
    for (const auto& [key, settings] : *endpoints) attach(key, settings.Aliases.value_or(std::vector<std::string>{}));
    // With endpoints given, the network mode is not consulted.
    return attachments;
  }
  auto mode = request.HostConfig ? request.HostConfig->NetworkMode.value_or("") : std::string();
  // Host networking is replaced by the default network. The warning is logged while `mode` still
  // holds the requested name, and clearing it then selects "default" below.
  if (mode == "host") {
    logger.warn(fmt::runtime(remappedNetworkMode), mode);
    mode.clear();
  }
  attach(mode.empty() ? std::string("default") : mode, {});
  return attachments;
}

hostservice::DNSConfiguration ContainerCreateRules::dnsConfiguration(const Models::CreateContainerRequest& request) {
  hostservice::DNSConfiguration dns;
  if (const auto& hc = request.HostConfig) {
    dns.nameservers = hc->Dns.value_or(std::vector<std::string>{});
    dns.searchDomains = hc->DnsSearch.value_or(std::vector<std::string>{});
    dns.options = hc->DnsOptions.value_or(std::vector<std::string>{});
  }
  // An empty domain name is treated as not given.
  if (request.Domainname && !request.Domainname->empty()) dns.domain = request.Domainname;
  return dns;
}

// ---- published ports

ContainerCreateRules::PortBindings ContainerCreateRules::publishAllPortBindings(PortBindings bindings,
                                                                                const std::vector<std::string>& exposed) {
  for (const auto& port : exposed) {
    // A port without a protocol counts as TCP: "80" becomes the key "80/tcp", the form
    // convertPortBindings() needs.
    auto key = port.find('/') == std::string::npos ? port + "/tcp" : port;
    auto& list = bindings[key];
    // Ports that already have bindings keep them. The blank binding names no host port, which
    // makes convertPortBindings() pick one.
    if (list.empty()) list.push_back(Models::PortBinding{});
  }
  return bindings;
}

std::vector<hostservice::PublishPort> ContainerCreateRules::convertPortBindings(const PortBindings& bindings) {
  std::vector<hostservice::PublishPort> out;
  // Remembers "port/protocol" picks from ranges. The probe leaves the port unbound, so without
  // this two bindings of "8000-8001" could both get 8000; with it the second gets 8001.
  std::set<std::string> claimed;
  for (const auto& [key, list] : bindings) {
    auto parts = pieces(key, '/');
    // The key must be a port and a protocol, as in "80/tcp". Keys of another shape, with a bad
    // port or with a protocol other than tcp and udp are skipped without an error.
    if (parts.size() != 2) continue;
    auto containerPort = integerIn(parts[0], 0, 65535);
    std::string protocol(parts[1]);
    if (!containerPort || (protocol != "tcp" && protocol != "udp")) continue;
    for (const auto& binding : list) {
      std::string hostAddress = binding.HostIp && !binding.HostIp->empty() ? *binding.HostIp : "0.0.0.0";
      std::uint16_t hostPort = 0;
      // Cases in order: no text takes an available port, a number from 1 to 65535 is used
      // unprobed, text with a "-" is a range, and the rest, such as "" or "0", takes an available
      // port again.
      const auto& text = binding.HostPort;
      if (!text) {
        hostPort = findAvailablePort();
      } else if (auto fixed = integerIn(*text, 1, 65535)) {
        hostPort = static_cast<std::uint16_t>(*fixed);
      } else if (text->find('-') != std::string::npos) {
        auto range = pieces(*text, '-');
        std::optional<long long> first, last;
        if (range.size() == 2) first = integerIn(range[0], 0, 65535), last = integerIn(range[1], 0, 65535);
        // The bounds are parsed from 0 so that a zero start is caught here. "9000-8000", "0-10"
        // and "8000-" are all refused, while "8000-8000" is a valid range of one.
        if (!first || !last || *first == 0 || *last < *first)
          throw DomainError("PortAllocation", 4, "invalid hostPort range: " + *text);
        bool found = false;
        // Scans upwards and takes the lowest port that is neither claimed nor in use. The counter
        // is wider than 16 bits, so a range ending at 65535 still terminates.
        for (long long p = *first; p <= *last && !found; ++p) {
          auto claim = std::to_string(p) + "/" + protocol;
          if (claimed.count(claim) || !probeFree(static_cast<int>(p), protocol)) continue;
          claimed.insert(claim);
          hostPort = static_cast<std::uint16_t>(p);
          found = true;
        }
        if (!found) throw DomainError("PortAllocation", 5, "no free host port in range " + *text + " for " + key);
      } else {
        hostPort = findAvailablePort();
      }
      hostservice::PublishPort port;
      hostservice::IPAddress::parse(hostAddress);
      port.hostAddress = hostAddress;
      port.hostPort = hostPort;
      port.containerPort = static_cast<std::uint16_t>(*containerPort);
      port.proto = protocol;
      port.count = 1;
      out.push_back(std::move(port));
    }
  }
  return out;
}

std::string ContainerCreateRules::describePortError(const std::exception& error) {
  // A domain error is shown with its domain and code in front of the text, other exceptions by
  // their text alone.
  if (auto* domain = dynamic_cast<const DomainError*>(&error))
    return fmt::format("{} (code {}): {}", domain->domain(), domain->code(), domain->what());
  return error.what();
}

// ---- labels

ContainerCreateRules::Labels ContainerCreateRules::serverLabels(
    const Models::CreateContainerRequest& request, const std::optional<Models::HealthcheckConfig>& imageHealthcheck) {
  // The client's labels go in first and the server's are written over them, so a server value wins
  // under an equal key.
  const auto client = clientLabels(request.Labels);
  auto labels = LabelNormalization::sanitize(client);
  // Sanitising may change keys, so the mapping is built from the unsanitised set. It goes under
  // the reserved label that checkReservedLabels() refuses from clients.
  if (auto mapping = LabelNormalization::buildMapping(client)) labels[LabelNormalization::originalKeysLabel] = *mapping;
  if (auto value = Models::healthcheckLabelValue(Models::HealthcheckConfig::merged(request.Healthcheck, imageHealthcheck)))
    labels[std::string(Models::kHealthcheckLabel)] = *value;
  const auto& hc = request.HostConfig;
  if (auto value = Models::logConfigLabelValue(hc ? hc->LogConfig : std::nullopt))
    labels[std::string(Models::kLogConfigLabel)] = *value;
  if (auto value = Models::restartPolicyLabelValue(hc ? hc->RestartPolicy : std::nullopt))
    labels[std::string(Models::kRestartPolicyLabel)] = *value;
  if (auto value = Models::portBindingsLabelValue(hc ? hc->PortBindings : std::nullopt))
    labels[std::string(Models::kPortBindingsLabel)] = *value;
  // Joins the aliases of the endpoints with commas: "web" on one network and "db" on another give
  // "web,db". Repeats are kept, and without aliases the label is not written.
  std::string aliases;
  if (request.NetworkingConfig && request.NetworkingConfig->EndpointsConfig)
    for (const auto& [network, endpoint] : *request.NetworkingConfig->EndpointsConfig)
      for (const auto& alias : endpoint.Aliases.value_or(std::vector<std::string>{}))
        if (!alias.empty()) (aliases.empty() ? aliases : aliases += ",") += alias;
  if (!aliases.empty()) labels[dnsNamesLabel] = aliases;
  return labels;
}

std::string ContainerCreateRules::creationTimestamp(double secondsSince1970) {
  return DockerContainerID::secondsText(secondsSince1970);
}

// ---- mounts

ContainerCreateRules::BindSource ContainerCreateRules::bindSource(const std::string& hostPath) {
  namespace fs = std::filesystem;
  struct stat info {};
  // stat() follows symbolic links, so a link to a socket counts as a socket, and canonical() then
  // gives the path it really points to. If that fails, the name test below decides.
  if (hostPath.starts_with('/') && ::stat(hostPath.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
    std::error_code ec;
    auto real = fs::canonical(hostPath, ec);
    if (!ec) return {BindSourceKind::socket, real.string()};
  }
  auto name = lower(hostPath);
  // Reached when no live socket was resolved: a socket-like name that exists is taken as a plain
  // path, and one that does not is reported as a missing socket.
  if (name.ends_with(".sock") || name.ends_with(".socket")) {
    std::error_code ec;
    return {fs::exists(hostPath, ec) ? BindSourceKind::plainPath : BindSourceKind::missingSocket, {}};
  }
  return {};
}

hostservice::Filesystem ContainerCreateRules::socketBindMount(const std::string& source, const std::string& target,
                                                              std::vector<std::string> options) {
  if (target.empty()) throw HttpError(400, "Invalid bind mount for socket " + source + ": no target");
  hostservice::Filesystem mount;
  mount.type = "virtiofs";
  mount.source = source;
  mount.destination = target;
  mount.options = std::move(options);
  return mount;
}

// "/data:/mnt:ro" gives "/data". Without a colon find() returns npos and the whole text is the
// result.
std::string ContainerCreateRules::bindHostPart(const std::string& bind) { return bind.substr(0, bind.find(':')); }

std::string ContainerCreateRules::volumeMountSpec(const Models::Mount& mount) {
  // Checked before joining: volume "data", target "/var/lib" and read-only give
  // "data:/var/lib:ro", where a further colon would shift the fields.
  refuseSeparator("source", mount.Source, ':');
  refuseSeparator("target", mount.Target, ':');
  // The source names a volume, never a host path.
  if (!hostservice::isValidVolumeName(mount.Source))
    throw HttpError(400, fmt::format("create {0}: \"{0}\" includes invalid characters for a local volume name, only "
                                     "\"[a-zA-Z0-9][a-zA-Z0-9_.-]\" are allowed. If you intended to pass a host "
                                     "directory, use absolute path",
                                     mount.Source));
  return mount.Source + ":" + mount.Target + (mount.ReadOnly.value_or(false) ? ":ro" : "");
}

std::string ContainerCreateRules::mountSpec(const Models::Mount& mount) {
  refuseSeparator("type", mount.MountType, ',');
  refuseSeparator("source", mount.Source, ',');
  refuseSeparator("target", mount.Target, ',');
  // "BIND" from "/a" to "/b", read-only, gives "type=bind,source=/a,destination=/b,ro". Other
  // types keep the spelling of the request.
  std::string spec = "type=" + (isBindType(mount) ? std::string("bind") : mount.MountType);
  // The field is left out for a mount without a source rather than written empty.
  if (!mount.Source.empty()) spec += ",source=" + mount.Source;
  spec += ",destination=" + mount.Target;
  if (mount.ReadOnly.value_or(false)) spec += ",ro";
  return spec;
}

std::vector<std::string> ContainerCreateRules::tmpfsSpecs(const std::optional<Labels>& tmpfs) {
  std::vector<std::string> specs;
  if (!tmpfs) return specs;
  for (const auto& [path, options] : *tmpfs) {
    // The first colon separates path and options, as in "/run:size=64m", so the path itself may
    // not hold one.
    if (path.find(':') != std::string::npos)
      throw HttpError(400, "Invalid tmpfs declaration: path '" + path + "' must not contain ':'");
    specs.push_back(options.empty() ? path : path + ":" + options);
  }
  return specs;
}

bool ContainerCreateRules::isVolumeType(const Models::Mount& mount) { return lower(mount.MountType) == "volume"; }
bool ContainerCreateRules::isBindType(const Models::Mount& mount) { return lower(mount.MountType) == "bind"; }

// ---- resources

bool ContainerCreateRules::needsResourceDefaults(const std::optional<Models::HostConfig>& hostConfig) {
  // One missing value is enough: a request with memory but no CPU count still needs the defaults.
  // Zero and negative values count as missing.
  return !hostConfig || hostConfig->Memory.value_or(0) < 1 || hostConfig->NanoCpus.value_or(0) < 1;
}

ContainerCreateRules::ResourceChoice ContainerCreateRules::resources(
    const std::optional<Models::HostConfig>& hostConfig,
    const std::optional<hostservice::SystemConfiguration::Container>& defaults) {
  ResourceChoice choice;
  choice.memoryInBytes =
      ContainerResourceResolution::memoryInBytes(hostConfig ? hostConfig->Memory : std::nullopt, defaults);
  const std::int64_t nano = hostConfig ? hostConfig->NanoCpus.value_or(0) : 0;
  // The request goes before the defaults; when neither gives a count, `cpus` keeps its initial
  // value.
  if (nano >= 1) {
    // Whole processors, rounded down but at least one: 2,500,000,000 gives 2, and 500,000,000
    // gives 0 and is raised to 1. askedLimits() passes the exact figure on separately.
    const std::int64_t whole = nano / 1'000'000'000;
    // Guards the narrowing cast to int below.
    if (whole > INT_MAX) throw HttpError(400, fmt::format("NanoCpus {} is out of range", nano));
    choice.cpus = whole < 1 ? 1 : static_cast<int>(whole);
  } else if (defaults) {
    choice.cpus = defaults->cpus;
  }
  return choice;
}

void ContainerCreateRules::askedLimits(const std::optional<Models::HostConfig>& hostConfig,
                                       hostservice::Resources& resources) {
  // Copies just the limits the client really set; for the others `resources` keeps what it held
  // before the call.
  if (!hostConfig) return;
  const auto& hc = *hostConfig;
  if (hc.Memory.value_or(0) > 0) {
    resources.memoryLimitInBytes = static_cast<std::uint64_t>(*hc.Memory);
    // Swap is passed on only together with a memory limit. The test is for non-zero, not positive,
    // so that a negative value such as -1 gets through.
    if (hc.MemorySwap.value_or(0) != 0) resources.memorySwapInBytes = hc.MemorySwap;
  }
  if (hc.NanoCpus.value_or(0) > 0) resources.nanoCpus = hc.NanoCpus;
  if (hc.PidsLimit.value_or(0) > 0) resources.pidsLimit = hc.PidsLimit;
  if (!hc.CpusetCpus.value_or("").empty()) resources.cpusetCpus = hc.CpusetCpus;
  if (!hc.CpusetMems.value_or("").empty()) resources.cpusetMems = hc.CpusetMems;
}

}  // namespace keelbridge
