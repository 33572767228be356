/*
 * Turns a container's stored configuration into what the runtime takes: process specs, limits,
 * mounts, resolver settings and the file that names its root image. makeRuntimeContainer brings
 * these together, when a container is created and when it is restored. writeResolvConf is called
 * from there and again at each boot that attaches networks, so that the mounted file carries the
 * gateway of that attachment.
 */
#include "Containers.hpp"

#include "ContainerSetup.hpp"
#include "Files.hpp"

#include <NetworkStore.hpp>

#include <hostservice/HostSize.hpp>
#include <hostservice/Parsers.hpp>
#include <hostservice/runtime/Runtime.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>

namespace hostservice::daemon {
namespace fs = std::filesystem;
namespace rt = hostservice::runtime;

rt::ProcessSpec processSpec(const ProcessConfiguration& p) {
  rt::ProcessSpec s;
  s.executable = p.executable;
  s.arguments = p.arguments;
  s.environment = p.environment;
  s.workingDirectory = p.workingDirectory.empty() ? "/" : p.workingDirectory;
  s.terminal = p.terminal;
  s.openStdin = p.openStdin;
  s.stdinOnce = p.stdinOnce;
  // A user name wins, and uid and gid then keep the defaults of the spec.
  if (p.user.name) {
    s.user = *p.user.name;
  } else {
    s.uid = p.user.uid;
    s.gid = p.user.gid;
  }
  s.supplementalGroups = p.supplementalGroups;
  for (const auto& r : p.rlimits) s.rlimits.push_back(rt::ResourceLimit{r.limit, r.soft, r.hard});
  return s;
}

// Reads the id and the data directory off the path: for "data/containers/web" the id is "web" and
// the data directory, two levels up, is "data".
void writeRuntimeConfiguration(const fs::path& dir, const std::string& source, detail::FolderSyncs& later) {
  const auto stored = storedDataPath(dir.parent_path().parent_path(), source);
  nlohmann::json rc{{"id", dir.filename().string()},
                    {"containerRootFilesystem",
                     {{"type", "block"}, {"format", "ext4"}, {"source", stored}, {"destination", "/"},
                      {"options", nlohmann::json::array()}}}};
  writeFileAtomic(dir / "runtime-configuration.json", rc.dump(2), {.later = &later});
}

// resolv.conf text of a container's DNS settings; values that would break a line are left out.
std::string resolvConf(const DNSConfiguration& dns, const std::string& gateway) {
  auto usable = [](const std::string& v) { return !v.empty() && v.find_first_of("\r\n") == std::string::npos; };
  auto words = [&](const std::vector<std::string>& values) {
    // Each kept word brings its own leading space: {"a", "b c", "d"} gives " a d". An empty result
    // tells the caller to leave the whole line out.
    std::string out;
    for (const auto& v : values)
      if (usable(v) && v.find_first_of(" \t") == std::string::npos) out += " " + v;
    return out;
  };
  std::string text;
  for (const auto& server : dns.nameservers)
    if (usable(server) && server.find_first_of(" \t") == std::string::npos) text += "nameserver " + server + "\n";
  // The gateway steps in only when no nameserver was listed, and only if it reads as an IPv4
  // address, so an unknown gateway adds no line.
  if (dns.nameservers.empty() && parseIpv4(gateway)) text += "nameserver " + gateway + "\n";
  if (dns.domain && usable(*dns.domain) && dns.domain->find_first_of(" \t") == std::string::npos)
    text += "domain " + *dns.domain + "\n";
  if (auto search = words(dns.searchDomains); !search.empty()) text += "search" + search + "\n";
  if (auto options = words(dns.options); !options.empty()) text += "options" + options + "\n";
  return text;
}

namespace {

// A container that mounts its own /etc/resolv.conf keeps it; one with DNS settings or a
// network gets the file the daemon writes.
bool hasDaemonResolvConf(const ContainerConfiguration& c) {
  const bool own = std::any_of(c.mounts.begin(), c.mounts.end(), [](const auto& m) { return m.destination == "/etc/resolv.conf"; });
  return !own && (c.dns || !c.networks.empty());
}

}  // namespace

rt::Resources limitsOf(const Resources& r, bool askedOnly) {
  rt::Resources out;
  if (r.memoryLimitInBytes) {
    out.memoryBytes = *r.memoryLimitInBytes;
    // As Docker Engine: as much swap as memory, unless asked otherwise.
    const auto memory = static_cast<std::int64_t>(std::min<std::uint64_t>(*r.memoryLimitInBytes, INT64_MAX / 2));
    // Holds memory and swap together: a limit of 512 MiB gives 1 GiB. The cap above keeps the
    // doubling within an int64, and a swap value of 0 counts as not asked for.
    out.memorySwapBytes = r.memorySwapInBytes.value_or(0) != 0 ? *r.memorySwapInBytes : 2 * memory;
  } else if (!askedOnly && r.memoryInBytes < hostMemoryBytes()) {
    // A machine size at or above the host's memory sets no limit at all.
    out.memoryBytes = r.memoryInBytes;
  }
  // 1500000000 nanoCpus are 1.5 cpus. Zero or less counts as not asked for and leaves the choice
  // to the machine's cpus.
  if (r.nanoCpus && *r.nanoCpus > 0)
    out.cpus = static_cast<double>(*r.nanoCpus) / 1e9;
  else if (!askedOnly && r.cpus < hostProcessorCount())
    out.cpus = r.cpus;
  out.pidsLimit = r.pidsLimit;
  out.cpusetCpus = r.cpusetCpus.value_or("");
  out.cpusetMems = r.cpusetMems.value_or("");
  return out;
}

// False means that the daemon has no file for this container, and makeRuntimeContainer then adds
// no mount for it.
bool ContainerService::writeResolvConf(const ContainerConfiguration& c, const std::string& gateway) const {
  if (!hasDaemonResolvConf(c)) return false;
  // Written again at every start.
  writeFileAtomic(directory(c.id) / "resolv.conf", resolvConf(c.dns.value_or(DNSConfiguration{}), gateway),
                  {.durable = false});
  return true;
}

// Writes resolv.conf on the way to the runtime container, so it needs the container's folder to
// exist. A failed gateway lookup is passed over; a failed resolv.conf write is too, if an earlier
// file is there.
std::shared_ptr<rt::Container> ContainerService::makeRuntimeContainer(const Record& r) {
  const auto& c = r.configuration;
  rt::ContainerSpec spec;
  spec.id = c.id;
  spec.directory = directory(c.id);
  spec.imageRootfs = r.rootfsSource;
  // An image store's snapshot is only read from: the root is an overlay over it.
  spec.layeredRoot = !r.options.rootFsOverride;
  spec.init = processSpec(c.initProcess);
  // The configured hostname goes first, then that of the first network; with neither, the spec
  // keeps its default.
  if (c.hostname) spec.hostname = *c.hostname;
  else if (!c.networks.empty() && !c.networks.front().options.hostname.empty()) spec.hostname = c.networks.front().options.hostname;
  for (const auto& m : c.mounts) {
    rt::Mount mount;
    // Any type other than tmpfs and virtiofs is taken as a file system image.
    mount.kind = m.type == "tmpfs" ? rt::MountKind::tmpfs : (m.type == "virtiofs" ? rt::MountKind::bind : rt::MountKind::image);
    mount.source = m.source;
    mount.destination = m.destination;
    for (const auto& o : m.options) mount.options.push_back(o == "readonly" ? "ro" : o);
    spec.mounts.push_back(std::move(mount));
  }
  // The container's resolver settings as its /etc/resolv.conf (rewritten when its networks are
  // attached), unless it mounts one itself.
  std::string gateway;
  if (!c.networks.empty()) {
    try {
      // A network that cannot be looked up leaves the gateway empty for now; the boot writes the
      // file again with the one it was given.
      gateway = daemon_.networks().get(c.networks.front().network).status.ipv4Gateway;
    } catch (const std::exception&) {
    }
  }
  bool resolv = false;
  try {
    resolv = writeResolvConf(c, gateway);
  } catch (const std::exception& e) {
    // The file of the last create or start stays (a full host); each start with networks writes it anew.
    if (!fs::exists(directory(c.id) / "resolv.conf")) throw;
    spdlog::warn("container {}: keeping its resolv.conf: {}", c.id, e.what());
    resolv = true;
  }
  if (resolv) {
    rt::Mount mount;
    mount.kind = rt::MountKind::bind;
    mount.source = directory(c.id) / "resolv.conf";
    mount.destination = "/etc/resolv.conf";
    mount.options = {"ro"};
    spec.mounts.push_back(std::move(mount));
  }
  spec.readOnlyRoot = c.readOnly;
  spec.useInit = c.useInit;
  spec.sysctls = c.sysctls;
  spec.shmSizeBytes = c.shmSize;
  spec.capAdd = c.capAdd;
  spec.capDrop = c.capDrop;
  spec.resources = limitsOf(c.resources);
  // Asked for by container id, before any attachment is made here; the boot attaches under the
  // same id.
  if (!c.networks.empty()) spec.networkNamespace = daemon_.networks().namespacePath(c.id);
  if (c.userNamespace) spec.userNamespace = {kOwnUserIds.first, kOwnUserIds.count};
  return runtime_->create(std::move(spec));
}

}  // namespace hostservice::daemon
