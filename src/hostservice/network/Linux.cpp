// The Linux side of networks through iproute2's `ip`, run without a shell.

#include "NetworkStore.hpp"

#include "HostTools.hpp"
#include "PacketFilter.hpp"

#include <hostservice/Error.hpp>
#include <hostservice/UniqueFd.hpp>
#include <hostservice/detail/AtomicFile.hpp>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace hostservice::network {
namespace {

using detail::Clock;
using detail::describe;
using detail::FileLock;
using detail::lockBefore;
using detail::millisecondsSince;
using detail::run;

std::string ipTool() {
  static const std::string tool = detail::findProgram({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
  return tool;
}

void ip(std::vector<std::string> args) {
  args.insert(args.begin(), ipTool());
  auto r = run(args);
  if (r.status != 0)
    throw HostError(ErrorCode::internalError, describe(args) + " failed: " + r.output);
}

bool ipSucceeds(std::vector<std::string> args) {
  args.insert(args.begin(), ipTool());
  return run(args).status == 0;
}

// Several `ip` commands in one run of the tool (`ip -batch`), in the network namespace `ns`
// when one is named: each run costs a few milliseconds. The batch stops at the first command
// that fails. Every word is one of ours (names, addresses, numbers): none may carry what
// would split it or start another command.
void ipBatch(const std::vector<std::vector<std::string>>& commands, const std::string& ns = {}) {
  std::string text;
  for (const auto& command : commands) {
    for (const auto& word : command) {
      const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '.' || c == '/' || c == '-' || c == '_';
      });
      if (!plain) throw HostError(ErrorCode::invalidArgument, "invalid word for ip: '" + word + "'");
      text += word;
      text += ' ';
    }
    text.back() = '\n';
  }
  std::vector<std::string> args{ipTool()};
  if (!ns.empty()) args.insert(args.end(), {"-n", ns});
  args.insert(args.end(), {"-batch", "-"});
  auto r = run(args, 64 * 1024, &text);
  if (r.status != 0) throw HostError(ErrorCode::internalError, describe(args) + " failed: " + r.output + " (commands: " + text + ")");
}

// Whether this daemon's network namespace has a link of that name.
bool linkExists(const std::string& name) { return ::if_nametoindex(name.c_str()) != 0; }

namespace fs = std::filesystem;

// True while `fd` is the file `path` names (not one removed, or replaced, since it was opened).
bool isNamedFile(int fd, const fs::path& path) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// Owner names are the store's hex hashes; anything else in the owners directory is not ours.
bool isOwnerName(const std::string& name) {
  return !name.empty() && name.size() <= 64 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A shared flock on the owner file at `path`, for as long as the descriptor stays open. A file
// removed by a sweep while this waited for the lock is made anew and locked again; a sweep that
// lasts past `deadline` is an error.
UniqueFd holdOwner(const fs::path& path, Clock::time_point deadline) {
  const auto start = Clock::now();
  for (int attempt = 0; attempt < 100; ++attempt) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) throw HostError(ErrorCode::internalError, "cannot open " + path.string() + ": " + std::strerror(errno));
    if (!lockBefore(fd.get(), LOCK_SH, deadline, path))
      throw HostError(ErrorCode::timeout, "another daemon of this host held " + path.string() + " for more than " +
                                              std::to_string(millisecondsSince(start)) +
                                              " ms while removing what an earlier run left; try again");
    if (isNamedFile(fd.get(), path)) return fd;
  }
  throw HostError(ErrorCode::internalError, "cannot hold " + path.string());
}

constexpr std::string_view kMarkPrefix = "hostservice:";

bool rangesOverlap(std::uint32_t a, int aPrefix, std::uint32_t b, int bPrefix) {
  int prefix = std::min(aPrefix, bPrefix);
  std::uint32_t mask = prefix <= 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (a & mask) == (b & mask);
}

// "10.1.2.0-24" <-> 10.1.2.0/24
std::string reservationName(const Ipv4Subnet& subnet) {
  return formatIpv4(subnet.network()) + "-" + std::to_string(subnet.prefixLength());
}

std::optional<Ipv4Subnet> reservedSubnet(std::string name) {
  auto dash = name.rfind('-');
  if (dash == std::string::npos) return std::nullopt;
  name[dash] = '/';
  try {
    return Ipv4Subnet::parse(name);
  } catch (const HostError&) {
    return std::nullopt;
  }
}

// The listing of a host with hundreds of interfaces runs to megabytes; a cut or unreadable one
// would read as "nothing there". One that links or addresses changed under (other daemons of the
// host at work) may miss some, and comes with a note ahead of it: it is read again.
nlohmann::json ipJson(std::vector<std::string> args) {
  args.insert(args.begin(), {ipTool(), "-j"});
  for (int attempt = 1;; ++attempt) {
    auto r = run(args, 64 * 1024 * 1024);
    if (r.output.find("Dump was interrupted") != std::string::npos && attempt < 20) {
      std::this_thread::sleep_for(std::chrono::milliseconds(attempt));
      continue;
    }
    if (r.status != 0)
      throw HostError(ErrorCode::internalError, describe(args) + " failed: " + r.output.substr(0, 4096));
    auto j = nlohmann::json::parse(r.output, nullptr, false);
    if (r.truncated || !j.is_array())
      throw HostError(ErrorCode::internalError, describe(args) + " gave no readable listing");
    return j;
  }
}

// The IPv4 addresses and routes of this namespace's interfaces, as read at one moment.
struct HostAddresses {
  struct Range {
    std::uint32_t address;
    int prefix;
    std::string device;
  };
  std::vector<Range> addresses, routes;

  static HostAddresses read() {
    HostAddresses seen;
    for (const auto& link : ipJson({"-4", "addr", "show"})) {
      if (!link.is_object()) continue;
      auto device = link.value("ifname", "");
      for (const auto& a : link.value("addr_info", nlohmann::json::array())) {
        if (!a.is_object() || !a.contains("local") || !a["local"].is_string()) continue;
        if (auto address = parseIpv4(a["local"].get<std::string>()))
          seen.addresses.push_back({*address, a.value("prefixlen", 32), device});
      }
    }
    for (const auto& route : ipJson({"-4", "route", "show"})) {
      if (!route.is_object()) continue;
      auto destination = route.value("dst", "");
      if (destination.empty() || destination == "default") continue;
      auto slash = destination.find('/');
      auto address = parseIpv4(destination.substr(0, slash));
      int prefix = slash == std::string::npos ? 32 : std::atoi(destination.c_str() + slash + 1);
      if (address && prefix > 0) seen.routes.push_back({*address, prefix, route.value("dev", "")});
    }
    return seen;
  }

  // True when an interface other than `ownBridge` holds an address inside `subnet`, or sits on
  // a network that contains it, or a route other than the default one leads into it through
  // another device.
  bool inUse(const Ipv4Subnet& subnet, const std::string& ownBridge) const {
    auto overlaps = [&](const std::vector<Range>& ranges) {
      return std::any_of(ranges.begin(), ranges.end(), [&](const Range& r) {
        return r.device != ownBridge && rangesOverlap(r.address, r.prefix, subnet.network(), subnet.prefixLength());
      });
    };
    return overlaps(addresses) || overlaps(routes);
  }
};

// The subnet lock as the datapath holds it: the host as read just before (again under the lock
// when another holder changed it meanwhile), and the count of changes to bump on release.
class HeldSubnets final : public Datapath::SubnetLock {
 public:
  HeldSubnets(const fs::path& path, std::chrono::milliseconds wait, bool check, std::optional<HostAddresses>& seen)
      : seen_(seen) {
    try {
      const auto before = FileLock::generation(path);
      if (check) seen_ = HostAddresses::read();
      lock_.emplace(path, wait);
      if (check && lock_->generation() != before) seen_ = HostAddresses::read();
    } catch (...) {
      seen_.reset();
      throw;
    }
  }
  ~HeldSubnets() override {
    seen_.reset();
    if (changing_) lock_->bumpGeneration();
  }
  HeldSubnets(const HeldSubnets&) = delete;
  HeldSubnets& operator=(const HeldSubnets&) = delete;
  void changingHost() override { changing_ = true; }

 private:
  std::optional<HostAddresses>& seen_;
  std::optional<FileLock> lock_;
  bool changing_ = false;
};

// Removes the namespaces whose names start with `namespacePrefix` and the links marked `mark`.
void removeMarked(const std::string& namespacePrefix, const std::string& mark) {
  // Namespaces first: each takes the container ends of its veths, and with them the host ends.
  std::error_code ec;
  if (!namespacePrefix.empty()) {
    for (const auto& e : fs::directory_iterator("/run/netns", ec)) {
      auto name = e.path().filename().string();
      if (name.rfind(namespacePrefix, 0) == 0 && !ipSucceeds({"netns", "del", name}))
        spdlog::warn("cannot remove network namespace {}", name);
    }
  }
  if (mark.empty()) return;
  for (const auto& link : ipJson({"link", "show"})) {
    if (!link.is_object() || link.value("ifalias", "") != mark) continue;
    auto name = link.value("ifname", "");
    if (!name.empty() && !ipSucceeds({"link", "del", "dev", name}) && ipSucceeds({"link", "show", "dev", name}))
      spdlog::warn("cannot remove link {}", name);
  }
}

// Takes down the namespaces, bridges and veths (and with them their addresses and routes) and the
// packet filter rules of `owner` when no live store holds its file in `owners`, and removes the file. The exclusive
// lock is kept while they go, so a store of that owner starting meanwhile waits. When another
// daemon is taking them down already, waits (until `deadline`) for it to finish, so that they
// are gone on return either way. Owners without a file are left alone: whether they live cannot
// be told.
void removeIfAbandoned(const fs::path& owners, const std::string& owner, Clock::time_point deadline,
                       const PacketFilterOptions& filter) {
  auto path = owners / owner;
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // Live stores hold it shared and let this in at once; a sweep holds it exclusively.
    const auto start = Clock::now();
    if (!lockBefore(fd.get(), LOCK_SH, deadline, path))
      spdlog::warn("another daemon of this host is still removing what owner {} left after {} ms", owner,
                   millisecondsSince(start));
    return;
  }
  if (!isNamedFile(fd.get(), path)) return;
  const auto start = Clock::now();
  spdlog::info("removing the networks a gone daemon (owner {}) left on the host", owner);
  removeMarked(namespacePrefixOf(owner), std::string(kMarkPrefix) + owner);
  PacketFilter(owner, filter).remove();
  std::error_code removed;
  fs::remove(path, removed);
  spdlog::debug("removed what owner {} left in {} ms", owner, millisecondsSince(start));
}

// True while a live store holds the file of `owner` (or another store is taking down what it
// left, which is as good a reason to keep off its subnets).
bool isAlive(const fs::path& owners, const std::string& owner) {
  auto path = owners / owner;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// The owner of the store that keeps the network record at `holder`.
std::string ownerOfRecord(const fs::path& holder) { return ownerOf(holder.parent_path().parent_path()); }

class LinuxDatapath final : public Datapath {
 public:
  explicit LinuxDatapath(LinuxDatapathOptions options) : options_(std::move(options)) {}

  void setOwner(const std::string& owner) override {
    owner_ = owner;
    mark_ = std::string(kMarkPrefix) + owner;
    filter_.emplace(owner, options_.filter);
    if (filter_->missing()) spdlog::warn("NAT networks reach nothing beyond the host: {}", *filter_->missing());
    try {
      fs::create_directories(options_.owners);
      ownerLock_ = holdOwner(options_.owners / owner, Clock::now() + options_.lockWait);
      removeAbandoned();
    } catch (const std::exception& e) {
      spdlog::warn("cannot look for networks that gone daemons left behind: {}", e.what());
    }
  }

  std::unique_ptr<SubnetLock> lockSubnets(bool check) override {
    // Bridges of a daemon that died keep their subnets from everybody until they go. They go
    // under their owner's lock alone: the host-wide one covers the short check and take.
    if (ownerLock_) {
      try {
        removeAbandoned();
      } catch (const std::exception& e) {
        spdlog::warn("cannot look for networks that gone daemons left behind: {}", e.what());
      }
    }
    fs::create_directories(options_.reservations);
    return std::make_unique<HeldSubnets>(options_.reservations / ".lock", options_.lockWait, check, seen_);
  }

  void ensureBridge(const std::string& bridge, const std::string& gatewayCidr, const std::string& macAddress) override {
    if (!ipSucceeds({"link", "show", "dev", bridge})) ip({"link", "add", "name", bridge, "type", "bridge"});
    markLink(bridge);
    ip({"link", "set", "dev", bridge, "address", macAddress});
    ip({"addr", "replace", gatewayCidr, "dev", bridge});
    ip({"link", "set", "dev", bridge, "up"});
  }

  void removeBridge(const std::string& bridge) override { removeLink(bridge); }
  void removeInterface(const std::string& hostName) override { removeLink(hostName); }

  // Its loopback comes up with each interface (addInterface), in the same run of `ip`.
  void createNamespace(const std::string& name) override {
    removeNamespace(name);  // a leftover of an earlier run
    ip({"netns", "add", name});
  }

  // A child joins the user namespace and makes the network namespace there (a process with
  // threads cannot join a user namespace); `ip netns attach` names it while the child waits.
  void createNamespaceOwnedBy(const std::string& name, int userNamespace) override {
    removeNamespace(name);
    int made[2], release[2];
    if (::pipe2(made, O_CLOEXEC) != 0) throw HostError(ErrorCode::internalError, "pipe: " + std::string(std::strerror(errno)));
    UniqueFd madeRead(made[0]), madeWrite(made[1]);
    if (::pipe2(release, O_CLOEXEC) != 0) throw HostError(ErrorCode::internalError, "pipe: " + std::string(std::strerror(errno)));
    UniqueFd releaseRead(release[0]), releaseWrite(release[1]);
    const pid_t child = ::fork();
    if (child < 0) throw HostError(ErrorCode::internalError, "fork: " + std::string(std::strerror(errno)));
    if (child == 0) {
      ::close(releaseWrite.get());  // the parent's end: its close lets this go
      int error = 0;
      if (::setns(userNamespace, CLONE_NEWUSER) != 0 || ::unshare(CLONE_NEWNET) != 0) error = errno;
      (void)!::write(madeWrite.get(), &error, sizeof error);
      char byte;
      (void)!::read(releaseRead.get(), &byte, 1);
      ::_exit(0);
    }
    madeWrite.reset();
    releaseRead.reset();
    struct Reap {
      pid_t pid;
      UniqueFd& release;
      ~Reap() {
        release.reset();
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
    } reap{child, releaseWrite};
    int error = 0;
    ssize_t n;
    while ((n = ::read(madeRead.get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof error)) error = EIO;
    if (error != 0)
      throw HostError(ErrorCode::internalError,
                      "cannot make a network namespace in another user namespace: " + std::string(std::strerror(error)));
    ip({"netns", "attach", name, std::to_string(child)});
  }

  void removeNamespace(const std::string& name) override {
    std::error_code ec;
    if (fs::exists(namespacePath(name), ec)) ip({"netns", "del", name});
  }

  void addInterface(const std::string& ns, const InterfaceSpec& s) override {
    removeLink(s.hostName);
    // The container's end is made in its namespace under its own name: no name of the host's
    // is taken for it, not even for a moment. Two runs of `ip`: the host's side, then the
    // container's.
    std::vector<std::string> peer{"name", s.name};
    if (s.macAddress) peer.insert(peer.end(), {"address", *s.macAddress});
    if (s.mtu) peer.insert(peer.end(), {"mtu", std::to_string(*s.mtu)});
    peer.insert(peer.end(), {"netns", ns});
    std::vector<std::string> add{"link", "add", "name", s.hostName};
    if (s.mtu) add.insert(add.end(), {"mtu", std::to_string(*s.mtu)});
    add.insert(add.end(), {"type", "veth", "peer"});
    add.insert(add.end(), peer.begin(), peer.end());
    std::vector<std::vector<std::string>> host{add};
    if (!mark_.empty()) host.push_back({"link", "set", "dev", s.hostName, "alias", mark_});
    host.push_back({"link", "set", "dev", s.hostName, "master", s.bridge});
    host.push_back({"link", "set", "dev", s.hostName, "up"});
    std::vector<std::vector<std::string>> inside{{"link", "set", "dev", "lo", "up"},
                                                  {"addr", "add", s.addressCidr, "dev", s.name},
                                                  {"link", "set", "dev", s.name, "up"}};
    if (s.gateway) inside.push_back({"route", "add", "default", "via", *s.gateway, "dev", s.name});
    try {
      ipBatch(host);
      ipBatch(inside, ns);
      awaitForwarding(s.hostName);
    } catch (...) {
      if (linkExists(s.hostName)) ipSucceeds({"link", "del", "dev", s.hostName});
      throw;
    }
  }

  fs::path namespacePath(const std::string& name) const override { return "/run/netns/" + name; }

  void removeOwned(const std::string& namespacePrefix) override { removeMarked(namespacePrefix, mark_); }

  std::optional<std::string> withoutTranslation() const override {
    return filter_ ? filter_->missing() : std::optional<std::string>("no store owns the rules");
  }
  void filter(const std::vector<FilteredNetwork>& networks) override {
    if (filter_) filter_->apply(networks);
  }
  void removeFilter() override {
    if (filter_) filter_->remove();
  }

  Reservation reserveSubnet(const Ipv4Subnet& subnet, const fs::path& holder, const std::string& ownBridge) override {
    const auto& dir = options_.reservations;
    fs::create_directories(dir);
    const auto mine = reservationName(subnet);
    auto result = Reservation::made;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      auto name = e.path().filename().string();
      auto other = reservedSubnet(name);
      if (!other || !other->overlaps(subnet)) continue;
      auto otherHolder = fs::path(readText(e.path()));
      if (otherHolder == holder) continue;
      if (!isStale(e.path(), otherHolder)) {
        // A running store has its bridge on it, or is about to; a reservation whose record is
        // not written yet is a create under way.
        if (isAlive(options_.owners, ownerOfRecord(otherHolder)) || !fs::exists(otherHolder, ec))
          return Reservation::inUse;
        result = Reservation::heldElsewhere;
        continue;
      }
      spdlog::info("subnet {} was reserved for {}, which is gone", other->toString(), otherHolder.string());
      fs::remove(e.path(), ec);
    }
    // Read before the lock was taken (see HeldSubnets), or now for a caller that checks without it.
    const auto inUse = seen_ ? seen_->inUse(subnet, ownBridge) : HostAddresses::read().inUse(subnet, ownBridge);
    if (inUse) return Reservation::inUse;
    if (result == Reservation::made) hostservice::detail::writeFileAtomic(dir / mine, holder.string());
    return result;
  }

  void releaseSubnet(const Ipv4Subnet& subnet, const fs::path& holder) override {
    auto file = options_.reservations / reservationName(subnet);
    std::error_code ec;
    if (fs::path(readText(file)) == holder) fs::remove(file, ec);
  }

 private:
  void markLink(const std::string& name) {
    if (!mark_.empty()) ip({"link", "set", "dev", name, "alias", mark_});
  }

  // The kernel lets a new bridge port pass frames only once it has seen the carrier come up,
  // which happens after `link set up` returns; until then frames to the container are lost.
  // The port's state is read from sysfs (3 is the bridge's "forwarding") where sysfs shows
  // this namespace's links (the same index under that name), else from `ip`.
  static void awaitForwarding(const std::string& port) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + seconds(10);
    const auto shown = fs::path("/sys/class/net") / port;
    auto line = [](const fs::path& path) {
      auto text = readText(path);
      while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
      return text;
    };
    const auto index = std::to_string(::if_nametoindex(port.c_str()));
    const bool sysfsShowsIt = index != "0" && line(shown / "ifindex") == index;
    auto pause = microseconds(200);
    for (;;) {
      std::string state = "missing";
      if (sysfsShowsIt) {
        state = line(shown / "brport" / "state");
        if (state == "3") state = "forwarding";
      } else {
        for (const auto& link : ipJson({"-d", "link", "show", "dev", port}))
          if (link.is_object())
            state = link.value("/linkinfo/info_slave_data/state"_json_pointer, std::string("none"));
      }
      if (state == "forwarding") return;
      if (steady_clock::now() >= deadline)
        throw HostError(ErrorCode::internalError, "bridge port " + port + " is not forwarding (state " + state + ")");
      std::this_thread::sleep_for(pause);
      pause = std::min<microseconds>(pause * 2, milliseconds(50));
    }
  }

  void removeLink(const std::string& name) {
    if (linkExists(name)) ip({"link", "del", "dev", name});
  }

  // Removes what every other owner whose file no live store holds left on the host.
  void removeAbandoned() {
    const auto deadline = Clock::now() + options_.lockWait;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(options_.owners, ec)) {
      auto owner = e.path().filename().string();
      if (owner != owner_ && isOwnerName(owner)) removeIfAbandoned(options_.owners, owner, deadline, options_.filter);
    }
  }

  // A reservation is stale once its holder's data directory is gone, or its record has
  // been missing for longer than a network create takes to write it.
  static bool isStale(const fs::path& reservation, const fs::path& holder) {
    std::error_code ec;
    if (holder.empty() || !fs::exists(holder.parent_path(), ec)) return true;
    if (fs::exists(holder, ec)) return false;
    auto written = fs::last_write_time(reservation, ec);
    return !ec && fs::file_time_type::clock::now() - written > std::chrono::minutes(1);
  }

  LinuxDatapathOptions options_;
  std::string owner_;
  std::string mark_;
  UniqueFd ownerLock_;
  std::optional<PacketFilter> filter_;
  std::optional<HostAddresses> seen_;  // while the subnet lock is held
};

}  // namespace

std::shared_ptr<Datapath> linuxDatapath(LinuxDatapathOptions options) {
  return std::make_shared<LinuxDatapath>(std::move(options));
}

void removeLeftovers(const fs::path& dataDirectory, const LinuxDatapathOptions& options) {
  removeIfAbandoned(options.owners, ownerOf(dataDirectory), Clock::now() + options.lockWait, options.filter);
}

}  // namespace hostservice::network
