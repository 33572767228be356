/*
 * Keeps the table of container networks, with one JSON record per network in the data directory,
 * and has the Datapath make the matching bridges, namespaces, interfaces and packet filter rules.
 * The constructor loads the records and adds a missing default network; restore() then clears what
 * an earlier run left and brings the bridges up, while attach() brings up a bridge that is still
 * down. Two locks divide the work: mutex_ guards the table for short reads and changes, and
 * changes_ keeps slow Linux-side changes apart. Where both are held, changes_ comes first or the
 * two are locked together. Names on the host are hashes of the store's path and the ids, so they
 * can be derived again instead of being stored.
 */
#include "NetworkStore.hpp"

#include <hostservice/Error.hpp>
#include <hostservice/detail/AtomicFile.hpp>
#include <hostservice/oci/Digest.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace hostservice::network {
namespace fs = std::filesystem;
using json = nlohmann::json;

// The path is made canonical so that two spellings of one directory give the same owner. A path
// cannot contain a NUL, so the separators keep it from running into the label. Eight hex digits
// keep the names built from it short.
std::string ownerOf(const fs::path& dataDirectory) {
  std::string input = fs::weakly_canonical(dataDirectory).string();
  input += '\0';
  input += "owner";
  input += '\0';
  return oci::digestHex(oci::sha256Digest(input)).substr(0, 8);
}

// A file that cannot be opened gives an empty string, not an error; load() then skips it because
// empty text does not parse as JSON.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

bool isValidMac(const std::string& mac) {
  // Static, so the pattern is compiled once, on the first call.
  static const std::regex pattern("^[0-9a-fA-F]{2}(:[0-9a-fA-F]{2}){5}$");
  return std::regex_match(mac, pattern);
}

// A MAC that follows the IPv4 address: a container given an address another just released
// keeps the hardware address that neighbours have cached for it, so their replies still arrive.
std::string macForAddress(const std::string& cidr) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (std::sscanf(cidr.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return {};
  // Six pairs and five colons are 17 characters, plus the terminator. The masks below keep each
  // number to two digits, so the text fits.
  char mac[18];
  std::snprintf(mac, sizeof mac, "02:42:%02x:%02x:%02x:%02x", a & 0xff, b & 0xff, c & 0xff, d & 0xff);
  return mac;
}

// The network's bridge with its gateway, whose hardware address follows the gateway address.
void ensureBridge(Datapath& datapath, const std::string& bridge, const NetworkStatus& status) {
  // The gateway is stored without a prefix length, so it is taken from the subnet.
  const auto prefix = Ipv4Subnet::parse(status.ipv4Subnet).prefixLength();
  datapath.ensureBridge(bridge, status.ipv4Gateway + "/" + std::to_string(prefix), macForAddress(status.ipv4Gateway));
}
}  // namespace


NetworkStore::NetworkStore(StoreOptions options)
    : directory_(options.dataDirectory / "networks"),
      datapath_(std::move(options.datapath)),
      defaultSubnet_(std::move(options.defaultSubnet)) {
  fs::create_directories(directory_);
  // The salt goes into each name made by hashed(), so two stores on one host get different bridges
  // and interfaces for equal ids.
  salt_ = fs::weakly_canonical(options.dataDirectory).string();
  owner_ = ownerOf(options.dataDirectory);
  if (datapath_) {
    // The owner is set before load() and before any subnet is reserved through the datapath.
    datapath_->setOwner(owner_);
    translating_ = !datapath_->withoutTranslation();
  }
  load();
  // A default network whose record load() had to skip counts as missing too and is written anew.
  // Only the record and the subnet are settled here; the bridge comes up in restore() or at the
  // first attach().
  if (!networks_.count(std::string(kDefaultNetworkName))) {
    NetworkConfiguration c{std::string(kDefaultNetworkName), NetworkMode::nat};
    c.creationDate = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    std::lock_guard lock(mutex_);
    // Held to the end of the block, so the choice of the subnet and the saving of its record
    // happen under one lock.
    auto subnets = lockSubnets();
    auto subnet = chooseSubnet(c, defaultSubnet_);
    c.ipv4Subnet = subnet.toString();
    auto entry = makeEntry(std::move(c), subnet);
    save(entry);
    networks_.emplace(entry.state.id(), std::move(entry));
  }
}

// Background threads from detachInBackground() use this object, so they must finish before it
// goes. Their futures are copied under mutex_ but awaited without it, because each thread takes
// mutex_ for its last step and would otherwise never end.
NetworkStore::~NetworkStore() {
  std::vector<std::shared_future<void>> leaving;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [_, going] : leaving_) leaving.push_back(going);
  }
  for (const auto& going : leaving) going.wait();
  std::scoped_lock lock(changes_, mutex_);
  takeDown();
  if (datapath_) datapath_->removeFilter();
}

// Hands the datapath the whole set of networks each time, not a difference, so calling it again
// after a change to the table also drops the rules of removed networks. The extra entry is a
// network that create() has not put in the table yet. The caller holds mutex_.
void NetworkStore::filterNetworks(const Entry* extra) {
  if (!translating_) return;
  std::vector<FilteredNetwork> networks;
  auto add = [&](const Entry& e) {
    networks.push_back({e.state.id(), bridgeName(e.state.id()), Ipv4Subnet::parse(e.state.status.ipv4Subnet),
                        e.state.configuration.mode == NetworkMode::nat});
  };
  for (const auto& [_, e] : networks_) add(e);
  if (extra) add(*extra);
  datapath_->filter(networks);
  // Set only once the rules are in place; after a failure attach() sees it unset and tries again,
  // unless it was set by an earlier success.
  filtered_ = true;
}

// Used by the destructor and restore(), neither of which should stop over leftovers, so a failure
// is logged. The set of bridges is cleared even then, which makes the next attach() ensure its
// bridge again instead of relying on one that may be gone.
void NetworkStore::takeDown() noexcept {
  if (!datapath_) return;
  try {
    datapath_->removeOwned(namespacePrefix());
  } catch (const std::exception& e) {
    spdlog::warn("cannot take the networks of {} down: {}", salt_, e.what());
  }
  bridgesUp_.clear();
}

// The path also identifies the holder of a subnet reservation, so reserving and releasing must
// both build it here.
fs::path NetworkStore::recordPath(const std::string& id) const { return directory_ / (id + ".json"); }

// The kind keeps equal texts apart: a container and a network with the same id still hash
// differently. The NULs mark where one part ends and the next begins. Changing this input renames
// everything on the host, and interfaces made under the old names would no longer be found by
// name.
std::string NetworkStore::hashed(std::string_view kind, const std::string& text, std::size_t hexDigits) const {
  std::string input = salt_;
  input += '\0';
  input += kind;
  input += '\0';
  input += text;
  return oci::digestHex(oci::sha256Digest(input)).substr(0, hexDigits);
}

// Both ends of a pair share the 11 digits and differ in the prefix. With "hsv" or "hsp" that makes
// 14 characters, within the 15 that Linux allows for an interface name.
std::string NetworkStore::vethName(std::string_view prefix, const std::string& containerId,
                                   const std::string& networkId) const {
  return std::string(prefix) + hashed("veth", containerId + '\0' + networkId, 11);
}

std::string NetworkStore::bridgeName(const std::string& networkId) const {
  return std::string(kBridgePrefix) + hashed("bridge", networkId, 11);
}

// "hsn-<store>-<container>": a store finds its own namespaces by the prefix.
std::string namespacePrefixOf(const std::string& owner) { return "hsn-" + owner + "-"; }

std::string NetworkStore::namespacePrefix() const { return namespacePrefixOf(owner_); }

// Gives null without a datapath, so callers test the pointer before they use it.
std::unique_ptr<Datapath::SubnetLock> NetworkStore::lockSubnets(bool check) const {
  return datapath_ ? datapath_->lockSubnets(check) : nullptr;
}

std::string NetworkStore::namespaceName(const std::string& containerId) const {
  return namespacePrefix() + hashed("netns", containerId, 16);
}

fs::path NetworkStore::namespacePath(const std::string& containerId) const {
  auto name = namespaceName(containerId);
  // Without a datapath the path is still formed, under the directory where iproute2 keeps named
  // namespaces.
  return datapath_ ? datapath_->namespacePath(name) : fs::path("/run/netns") / name;
}

// Each record is read in its own try block, so a bad one is logged and left out while the others
// load. A directory that cannot be opened gives no networks.
void NetworkStore::load() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(directory_, ec)) {
    if (e.path().extension() != ".json") continue;
    try {
      auto j = json::parse(readText(e.path()));
      Entry entry;
      // The file name must match the id because save() and remove() derive the path from the id; a
      // record under another name would be neither replaced nor deleted by them.
      entry.state = j.at("state").get<NetworkState>();
      // Records of earlier, looser name rules stay readable.
      if (entry.state.id().empty() || entry.state.id().front() == '.' || e.path().stem() != entry.state.id())
        throw HostError(ErrorCode::invalidArgument, "bad network id");
      // The result is dropped: the call is here so that a malformed subnet rejects the record now,
      // since later code parses the stored text again wherever it needs it.
      Ipv4Subnet::parse(entry.state.status.ipv4Subnet);
      const json allocations = j.value("allocations", json::object());
      for (const auto& [cid, a] : allocations.items()) {
        Allocation alloc;
        auto address = parseIpv4(a.at("address").get<std::string>());
        // An address that does not parse costs only this allocation. A missing "address" key
        // throws instead and leaves the whole network out.
        if (!address) continue;
        alloc.address = *address;
        alloc.hostname = a.value("hostname", "");
        alloc.index = a.value("index", 0);
        if (a.contains("macAddress")) alloc.macAddress = a["macAddress"].get<std::string>();
        entry.allocations[cid] = alloc;
      }
      networks_[entry.state.id()] = std::move(entry);
    } catch (const std::exception& err) {
      spdlog::warn("ignoring unreadable network record {}: {}", e.path().string(), err.what());
    }
  }
}

// Rewrites the network's whole record from the table entry, so it must be called after each change
// that should outlast the process.
void NetworkStore::save(const Entry& entry) const {
  json allocations = json::object();
  for (const auto& [cid, a] : entry.allocations) {
    // An unrecorded allocation exists only in memory: its address is taken while this store runs
    // and is free after a restart.
    if (!a.recorded) continue;
    json j{{"address", formatIpv4(a.address)}, {"hostname", a.hostname}, {"index", a.index}};
    if (a.macAddress) j["macAddress"] = *a.macAddress;
    allocations[cid] = j;
  }
  json j{{"state", entry.state}, {"allocations", allocations}};
  detail::writeFileAtomic(recordPath(entry.state.id()), j.dump(2));
}

// The first host address becomes the gateway, and allocateAddress() starts one above it. The entry
// starts without allocations, which moveDefault() relies on to drop the old ones.
NetworkStore::Entry NetworkStore::makeEntry(NetworkConfiguration configuration, const Ipv4Subnet& subnet) const {
  Entry entry;
  entry.state.status.ipv4Subnet = subnet.toString();
  entry.state.status.ipv4Gateway = formatIpv4(subnet.firstHost());
  entry.state.configuration = std::move(configuration);
  return entry;
}

// Has a side effect: the subnet returned is normally reserved as well. A subnet named in the
// configuration is taken or refused with an error, without looking for another. Otherwise the
// preferred one is tried, then the /24s that share its first two bytes. The flag turns false in
// one case, a named subnet that is also held elsewhere; the caller must then keep the subnet lock
// until the bridge is up.
Ipv4Subnet NetworkStore::chooseSubnet(const NetworkConfiguration& c, const std::string& preferred,
                                      bool* reserved) const {
  if (reserved) *reserved = true;
  auto clash = [&](const Ipv4Subnet& s) -> const Entry* {
    // Compares with each network in the table, including one being moved, which keeps
    // moveDefault() from being given its old subnet again.
    for (const auto& [id, e] : networks_)
      if (Ipv4Subnet::parse(e.state.status.ipv4Subnet).overlaps(s)) return &e;
    return nullptr;
  };
  auto reservation = [&](const Ipv4Subnet& s) {
    // Without a datapath there is no host to ask, so only clashes within the table count.
    return datapath_ ? datapath_->reserveSubnet(s, recordPath(c.id), bridgeName(c.id)) : Datapath::Reservation::made;
  };
  // An automatic choice accepts nothing less than a made reservation, so a subnet held elsewhere
  // is passed over here although a named one may use it.
  auto reserve = [&](const Ipv4Subnet& s) { return reservation(s) == Datapath::Reservation::made; };
  if (c.ipv4Subnet) {
    auto subnet = Ipv4Subnet::parse(*c.ipv4Subnet);
    if (const Entry* other = clash(subnet))
      throw HostError(ErrorCode::invalidState,
                      "subnet " + subnet.toString() + " overlaps with network " + other->state.id() + " (" +
                          other->state.status.ipv4Subnet + ")");
    // Containers on it would reach whatever else holds its addresses on this host. A network
    // that a store which is not running keeps only keeps automatic choices off it.
    switch (reservation(subnet)) {
      case Datapath::Reservation::inUse:
        throw HostError(ErrorCode::invalidState, "subnet " + subnet.toString() + " is already in use on this host");
      case Datapath::Reservation::heldElsewhere:
        spdlog::warn("subnet {} of network {} is also used elsewhere on this host", subnet.toString(), c.id);
        if (reserved) *reserved = false;
        break;
      case Datapath::Reservation::made:
        break;
    }
    return subnet;
  }
  auto base = Ipv4Subnet::parse(preferred.empty() ? defaultSubnet_ : preferred);
  // With no preference the default subnet only shows where to start and is not handed out itself,
  // so it stays free for the default network. The clash test comes first because reserving changes
  // state.
  if (!preferred.empty() && !clash(base) && reserve(base)) return base;
  std::uint32_t start = base.network() & 0xFFFF0000u;
  std::uint32_t baseThird = (base.network() >> 8) & 255;
  // /24s after the base first, then those before it.
  for (std::uint32_t step = 1; step < 255; ++step) {
    std::uint32_t third = (baseThird + step) % 255;
    if (third == 0) continue;
    Ipv4Subnet candidate(start | (third << 8), 24);
    if (!clash(candidate) && reserve(candidate)) return candidate;
  }
  throw HostError(ErrorCode::invalidState, "no free subnet left for network " + c.id);
}

// Gives the default network another subnet when its own cannot be reserved. The caller holds the
// locks, and the entry is changed in place, so pointers to it stay valid.
void NetworkStore::moveDefault(Entry& entry) {
  auto configuration = entry.state.configuration;
  // A subnet named here would send chooseSubnet() down the path that takes it or throws.
  configuration.ipv4Subnet.reset();
  const auto from = entry.state.status.ipv4Subnet;
  auto subnet = chooseSubnet(configuration, "");
  configuration.ipv4Subnet = subnet.toString();
  auto moved = makeEntry(std::move(configuration), subnet);
  // Containers of an earlier run are gone; addresses from the old subnet mean nothing now.
  save(moved);
  // Replaced only after the save, so if writing fails the table still agrees with the record on
  // disk.
  entry = std::move(moved);
  spdlog::warn("subnet {} of the default network is in use elsewhere on this host; it moves to {}", from,
               entry.state.status.ipv4Subnet);
}

std::vector<NetworkState> NetworkStore::list() const {
  std::lock_guard lock(mutex_);
  std::vector<NetworkState> out;
  // "default" first, then by name.
  if (auto it = networks_.find(std::string(kDefaultNetworkName)); it != networks_.end()) out.push_back(it->second.state);
  for (const auto& [id, e] : networks_)
    if (id != kDefaultNetworkName) out.push_back(e.state);
  return out;
}

NetworkState NetworkStore::get(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = networks_.find(id);
  if (it == networks_.end()) throw HostError(ErrorCode::notFound, "network " + id + " not found");
  return it->second.state;
}

// The steps run from reservation to bridge, filter rules and record, and the table comes last. A
// failure on the way is undone from the bridge on, so the network is not listed unless its record
// was written.
NetworkState NetworkStore::create(NetworkConfiguration configuration) {
  checkNetworkConfiguration(configuration);
  if (configuration.ipv6Subnet) throw HostError(ErrorCode::unsupported, "IPv6 subnets are not supported");
  std::scoped_lock lock(changes_, mutex_);
  if (networks_.count(configuration.id))
    throw HostError(ErrorCode::exists, "network " + configuration.id + " already exists");
  auto subnets = lockSubnets();
  bool reserved = false;
  auto subnet = chooseSubnet(configuration, "", &reserved);
  // A reservation keeps the subnet from every other store; without one (a store that is not
  // running keeps it too), nothing else on the host shows it taken until the bridge holds the
  // gateway address.
  if (reserved) subnets.reset();
  else if (subnets) subnets->changingHost();
  if (!configuration.creationDate)
    configuration.creationDate =
        std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  auto entry = makeEntry(std::move(configuration), subnet);
  auto bridge = bridgeName(entry.state.id());
  // Tells the handler whether the rules in place already include the new network and must be made
  // again without it.
  bool filtered = false;
  try {
    if (datapath_) {
      ensureBridge(*datapath_, bridge, entry.state.status);
      try {
        filterNetworks(&entry);
      } catch (const HostError& e) {
        throw HostError(ErrorCode::internalError,
                        "cannot set the packet filter rules of network " + entry.state.id() + ": " + e.what());
      }
      filtered = true;
    }
    save(entry);
  } catch (...) {
    if (datapath_) {
      try {
        // Without an argument the rules are built from the table alone, which does not hold the
        // new network yet. Failures in the undoing are only logged, so the caller gets the error
        // that started it.
        if (filtered) filterNetworks();
        datapath_->removeBridge(bridge);
        datapath_->releaseSubnet(subnet, recordPath(entry.state.id()));
      } catch (const std::exception& e) {
        spdlog::warn("cannot remove bridge {}: {}", bridge, e.what());
      }
    }
    throw;
  }
  if (datapath_) bridgesUp_.insert(bridge);
  // Copied first, since the entry is moved into the table while its state is still needed for the
  // key and the answer.
  auto state = entry.state;
  networks_.emplace(state.id(), std::move(entry));
  return state;
}

// The bridge goes first: if that throws, record, reservation and table entry are untouched and the
// call can be repeated. From there on, failures to sync, to release the subnet or to renew the
// rules are logged, and the network leaves the table.
void NetworkStore::remove(const std::string& id) {
  if (id == kDefaultNetworkName)
    throw HostError(ErrorCode::invalidArgument, "the default network cannot be deleted");
  std::scoped_lock lock(changes_, mutex_);
  auto it = networks_.find(id);
  if (it == networks_.end()) throw HostError(ErrorCode::notFound, "network " + id + " not found");
  // A container still leaving in the background does not count, because detachInBackground()
  // erases its allocation before the host work starts.
  if (!it->second.allocations.empty()) {
    std::string users;
    for (const auto& [cid, _] : it->second.allocations) users += (users.empty() ? "" : ", ") + cid;
    throw HostError(ErrorCode::invalidState, "network " + id + " is in use by container(s): " + users);
  }
  if (datapath_) {
    auto bridge = bridgeName(id);
    datapath_->removeBridge(bridge);
    bridgesUp_.erase(bridge);
  }
  std::error_code ec;
  if (fs::remove(recordPath(id), ec)) {
    try {
      detail::syncFolder(recordPath(id).parent_path());  // the removal holds once answered
    } catch (const std::exception& e) {
      spdlog::warn("{}", e.what());
    }
  }
  // Released after the bridge is gone, so that no other store is granted the subnet while this
  // one's bridge still carries its gateway address.
  if (datapath_) {
    try {
      auto subnets = lockSubnets(false);
      datapath_->releaseSubnet(Ipv4Subnet::parse(it->second.state.status.ipv4Subnet), recordPath(id));
    } catch (const std::exception& e) {
      spdlog::warn("cannot release the subnet of network {}: {}", id, e.what());
    }
  }
  networks_.erase(it);
  try {
    filterNetworks();
  } catch (const std::exception& e) {
    spdlog::warn("cannot take the packet filter rules of network {} away (they go at the next start): {}", id, e.what());
  }
}

std::uint32_t NetworkStore::allocateAddress(const Entry& entry) const {
  auto subnet = Ipv4Subnet::parse(entry.state.status.ipv4Subnet);
  std::set<std::uint32_t> used;
  for (const auto& [_, a] : entry.allocations) used.insert(a.address);
  // Addresses of containers that are still leaving count as used, because their interfaces may
  // still answer on them.
  if (auto cooling = cooling_.find(entry.state.id()); cooling != cooling_.end())
    used.insert(cooling->second.begin(), cooling->second.end());
  for (std::uint32_t a = subnet.firstHost() + 1; a <= subnet.lastHost(); ++a)
    if (!used.count(a)) return a;
  throw HostError(ErrorCode::invalidState, "no free address left in network " + entry.state.id());
}

// Reports the hardware address only if one was asked for; the one attach() derives from the IPv4
// address is not included.
Attachment NetworkStore::attachmentOf(const Entry& entry, const Allocation& a) const {
  auto subnet = Ipv4Subnet::parse(entry.state.status.ipv4Subnet);
  Attachment out;
  out.network = entry.state.id();
  out.hostname = a.hostname;
  out.ipv4Address = formatIpv4(a.address) + "/" + std::to_string(subnet.prefixLength());
  out.ipv4Gateway = entry.state.status.ipv4Gateway;
  out.macAddress = a.macAddress;
  return out;
}

// Works in three stages: addresses are entered in the table under mutex_, the namespace and
// interfaces are made with only changes_ held, and the records are saved last. Either all the
// networks are attached or the allocations are taken back. The result follows the order of the
// request.
std::vector<Attachment> NetworkStore::attach(const std::string& containerId,
                                             const std::vector<AttachmentConfiguration>& networks,
                                             const AttachOptions& options) {
  if (containerId.empty()) throw HostError(ErrorCode::invalidArgument, "empty container id");
  // The namespace name depends only on the container id, so one from an earlier run of the same
  // container must be gone before it is made again.
  awaitHostSide(containerId);
  // The Linux side takes a while; the table is held only to read and change it, so that looks
  // at other containers' attachments do not wait for it.
  std::lock_guard changing(changes_);
  std::vector<Attachment> out;
  std::vector<std::string> touched;
  std::vector<Entry> entries;  // the networks' records as attached, for the Linux side
  // A network whose last addresses belong to containers still leaving (detachInBackground)
  // has them once those are gone: the allocation is tried again then.
  for (bool waited = false;; waited = true) {
    std::vector<std::shared_future<void>> leaving;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [_, e] : networks_)
        if (e.allocations.count(containerId))
          throw HostError(ErrorCode::invalidState, "container " + containerId + " is already attached");
      // All the names are checked before the first allocation. The lookups with [] further down
      // depend on it, since they would add an empty network for an unknown id. A repeated network
      // is refused because an entry holds one allocation per container.
      std::set<std::string> seen;
      for (const auto& n : networks) {
        if (!networks_.count(n.network)) throw HostError(ErrorCode::notFound, "network " + n.network + " not found");
        if (!seen.insert(n.network).second)
          throw HostError(ErrorCode::invalidArgument, "network " + n.network + " is named twice");
        if (n.options.macAddress && !isValidMac(*n.options.macAddress))
          throw HostError(ErrorCode::invalidArgument, "invalid MAC address '" + *n.options.macAddress + "'");
      }
      // Nothing has been saved at this point, so undoing is a matter of memory only.
      auto undo = [&] {
        for (const auto& id : touched) networks_[id].allocations.erase(containerId);
        touched.clear();
        out.clear();
        entries.clear();
      };
      try {
        int index = 0;
        for (const auto& n : networks) {
          auto& entry = networks_[n.network];
          Allocation a;
          a.address = allocateAddress(entry);
          a.hostname = n.options.hostname;
          // The position in the request is kept because it gives the interface its number, and
          // attachments() sorts by it.
          a.index = index++;
          a.macAddress = n.options.macAddress;
          a.recorded = options.recorded;
          entry.allocations[containerId] = a;
          touched.push_back(n.network);
          out.push_back(attachmentOf(entry, a));
          entries.push_back(entry);
        }
        break;
      } catch (const HostError& error) {
        undo();
        // A second round is worth it only if the table was full while some addresses were cooling.
        // A full network with nobody leaving fails at once, and so does the second round.
        if (waited || error.code() != ErrorCode::invalidState || cooling_.empty()) throw;
        for (const auto& [_, going] : leaving_) leaving.push_back(going);
      } catch (...) {
        undo();
        throw;
      }
    }
    // Awaited with mutex_ released, as the background work needs it to free the addresses. It does
    // not take changes_, so holding that here cannot block it.
    for (const auto& going : leaving) going.wait();
  }
  // Undoes an attach that failed after the addresses were given out. The records are saved again
  // because the final loop may have written some of them with this container before it failed.
  auto rollback = [&] {
    {
      std::lock_guard lock(mutex_);
      for (const auto& id : touched) {
        networks_[id].allocations.erase(containerId);
        if (!options.recorded) continue;
        try {
          save(networks_[id]);
        } catch (const std::exception& e) {
          spdlog::warn("cannot save network {}: {}", id, e.what());
        }
      }
    }
    if (datapath_) {
      try {
        datapath_->removeNamespace(namespaceName(containerId));
      } catch (const std::exception& e) {
        spdlog::warn("cannot remove namespace of {}: {}", containerId, e.what());
      }
    }
  };
  try {
    if (datapath_) {
      // Makes the rules if no earlier call has managed to, for example when restore() did not run
      // before the first container.
      if (translating_ && !filtered_) {
        std::lock_guard lock(mutex_);
        filterNetworks();
      }
      // A negative value means that no user namespace was given to own the new one.
      if (options.userNamespace < 0) datapath_->createNamespace(namespaceName(containerId));
      else datapath_->createNamespaceOwnedBy(namespaceName(containerId), options.userNamespace);
      bool routed = false;  // the default route goes through the first NAT network's gateway
      for (std::size_t i = 0; i < networks.size(); ++i) {
        const auto& n = networks[i];
        auto bridge = bridgeName(n.network);
        // The bridge may be down because restore() could not bring it up or was not called. Its
        // subnet is reserved again first; if it is in use elsewhere, reserveOwn() throws and the
        // attach is rolled back.
        if (!bridgesUp_.count(bridge)) {
          auto subnets = lockSubnets();
          if (reserveOwn(entries[i]) == Datapath::Reservation::made) subnets.reset();
          else if (subnets) subnets->changingHost();
          bringUp(entries[i]);
        }
        InterfaceSpec spec;
        spec.bridge = bridge;
        // detach() and detachInBackground() remove the host end by this name, so the prefix must
        // be the same in all three.
        spec.hostName = vethName("hsv", containerId, n.network);
        spec.peerName = vethName("hsp", containerId, n.network);
        spec.name = "eth" + std::to_string(i);
        spec.addressCidr = out[i].ipv4Address;
        spec.macAddress = n.options.macAddress;
        if (!spec.macAddress) {
          if (auto derived = macForAddress(out[i].ipv4Address); !derived.empty()) spec.macAddress = derived;
        }
        spec.mtu = n.options.mtu;
        // For a request of a network in another mode followed by two NAT networks, only eth1 gets
        // a gateway. Without translation no interface gets one.
        if (translating_ && !routed && entries[i].state.configuration.mode == NetworkMode::nat) {
          spec.gateway = entries[i].state.status.ipv4Gateway;
          routed = true;
        }
        datapath_->addInterface(namespaceName(containerId), spec);
      }
    }
    // The lock lives inside the try block, so it is released before the handler calls rollback(),
    // which takes mutex_ again.
    std::lock_guard lock(mutex_);
    if (options.recorded)
      for (const auto& id : touched) save(networks_[id]);
  } catch (...) {
    rollback();
    throw;
  }
  return out;
}

// Blocks until the background part of an earlier detach is done. The caller must not hold mutex_,
// which is taken here and also needed by the thread being awaited. The future is copied, so its
// entry in the table may be erased meanwhile.
void NetworkStore::awaitHostSide(const std::string& containerId) {
  std::shared_future<void> going;
  {
    std::lock_guard lock(mutex_);
    auto it = leaving_.find(containerId);
    if (it == leaving_.end()) return;
    going = it->second;
  }
  going.wait();
}

// Returns once the allocations are gone from the table and the records, and leaves the removal of
// interfaces and namespace to a thread. Until that thread is done the addresses stay in cooling_,
// and the container's future in leaving_ lets others wait for it.
void NetworkStore::detachInBackground(const std::string& containerId) {
  awaitHostSide(containerId);
  std::lock_guard changing(changes_);
  std::vector<std::pair<std::string, std::uint32_t>> released;  // network id, address
  {
    std::lock_guard lock(mutex_);
    // Threads do not remove their own entries, so finished ones are cleared out here at the next
    // call.
    std::erase_if(leaving_, [](const auto& entry) {
      return entry.second.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    for (auto& [id, e] : networks_) {
      auto it = e.allocations.find(containerId);
      if (it == e.allocations.end()) continue;
      released.emplace_back(id, it->second.address);
      // Entered under the same lock that erases the allocation, so allocateAddress() does not see
      // the address as free in between.
      cooling_[id].insert(it->second.address);
      // Read before the erase, which invalidates the iterator.
      const bool recorded = it->second.recorded;
      e.allocations.erase(it);
      if (recorded) save(e);
    }
  }
  if (!datapath_) return;
  std::vector<std::string> hostNames;
  for (const auto& [id, _] : released) hostNames.push_back(vethName("hsv", containerId, id));
  // Names and addresses are captured by value, since the arguments and locals are gone by the time
  // the thread uses them.
  auto hostSide = [this, hostNames, released, ns = namespaceName(containerId)] {
    try {
      for (const auto& name : hostNames) datapath_->removeInterface(name);
      datapath_->removeNamespace(ns);
    } catch (const std::exception& e) {
      spdlog::warn("cannot take down the network namespace {}: {}", ns, e.what());
    }
    // Reached after a failed removal too, so an error on the host does not keep the addresses from
    // being used again.
    std::lock_guard lock(mutex_);
    for (const auto& [id, address] : released) {
      auto& addresses = cooling_[id];
      if (auto at = addresses.find(address); at != addresses.end()) addresses.erase(at);
      if (addresses.empty()) cooling_.erase(id);
    }
  };
  auto done = std::make_shared<std::promise<void>>();
  {
    std::lock_guard lock(mutex_);
    // Registered before the thread starts, so an attach() that follows finds something to wait
    // for.
    leaving_[containerId] = done->get_future().share();
  }
  try {
    std::thread([hostSide, done] {
      hostSide();
      // Comes after the addresses are freed and mutex_ is released, so a waiting attach() finds
      // them free when it tries again.
      done->set_value();
    }).detach();
  } catch (const std::system_error&) {
    // If no thread can be started, the work is done here and the caller waits for it; the promise
    // is still kept, or later waits would fail or hang.
    hostSide();
    done->set_value();
  }
}

// Like detachInBackground(), but returns when the host side is done. The addresses need no
// cooling, because changes_ is held until the interfaces are gone and attach() cannot hand them
// out before that.
void NetworkStore::detach(const std::string& containerId) {
  awaitHostSide(containerId);
  std::lock_guard changing(changes_);
  std::vector<std::string> left;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, e] : networks_) {
      auto it = e.allocations.find(containerId);
      if (it == e.allocations.end()) continue;
      const bool recorded = it->second.recorded;
      e.allocations.erase(it);
      left.push_back(id);
      if (recorded) save(e);
    }
  }
  if (!datapath_) return;
  // A process still in the namespace would keep it, and the veths, alive.
  for (const auto& id : left) datapath_->removeInterface(vethName("hsv", containerId, id));
  datapath_->removeNamespace(namespaceName(containerId));
}

std::vector<Attachment> NetworkStore::attachments(const std::string& containerId) const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<int, Attachment>> found;
  for (const auto& [id, e] : networks_)
    if (auto it = e.allocations.find(containerId); it != e.allocations.end())
      found.emplace_back(it->second.index, attachmentOf(e, it->second));
  // The table is ordered by network, so sorting by index brings back the order of the attach()
  // request. A container without networks gives an empty list.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Attachment> out;
  for (auto& [_, a] : found) out.push_back(std::move(a));
  return out;
}

// Run at the start, before containers are attached. One subnet lock covers the checks of all
// networks; those with a made reservation get their bridges after it is released, and the others
// while it is still held. A network that fails is logged and does not hold up the rest.
void NetworkStore::restore() {
  if (!datapath_) return;
  std::scoped_lock lock(changes_, mutex_);
  takeDown();  // containers of an earlier run are gone, and so must be their namespaces
  auto subnets = lockSubnets();
  // Pointers into the table are fine here: mutex_ is held and the loop neither adds nor removes
  // entries.
  std::vector<const Entry*> reserved;
  // Its containers fail to start until the subnet is free again; the others run.
  auto bringUpOrWarn = [this](const Entry& e) {
    try {
      bringUp(e);
    } catch (const HostError& error) {
      spdlog::warn("{}", error.what());
    }
  };
  for (auto& [id, e] : networks_) {
    try {
      if (id == kDefaultNetworkName) {
        // It moves to a subnet it reserves rather than stay down.
        auto subnet = Ipv4Subnet::parse(e.state.status.ipv4Subnet);
        if (datapath_->reserveSubnet(subnet, recordPath(id), bridgeName(id)) != Datapath::Reservation::made)
          moveDefault(e);
        reserved.push_back(&e);
      } else if (reserveOwn(e) == Datapath::Reservation::made) {
        reserved.push_back(&e);
      } else {
        if (subnets) subnets->changingHost();
        bringUpOrWarn(e);
      }
    } catch (const HostError& error) {
      spdlog::warn("{}", error.what());
    }
  }
  // The remaining networks hold reservations, which keep other stores off their subnets without
  // the lock.
  subnets.reset();
  for (const auto* e : reserved) bringUpOrWarn(*e);
  // Rules of networks that are gone go; those of the others are made again.
  try {
    filterNetworks();
  } catch (const std::exception& e) {
    // From here on attach() sets no default route and does not try the rules again, so containers
    // still start and can use their own networks.
    translating_ = false;
    spdlog::warn("NAT networks reach nothing beyond the host: {}", e.what());
  }
}

// Reserves the subnet a network already has on record. It returns whether the reservation was made
// or is held elsewhere, in which case the caller keeps the subnet lock until the bridge is up, and
// throws if the subnet is in use. It needs a datapath.
Datapath::Reservation NetworkStore::reserveOwn(const Entry& entry) const {
  const auto& id = entry.state.id();
  auto subnet = Ipv4Subnet::parse(entry.state.status.ipv4Subnet);
  auto reservation = datapath_->reserveSubnet(subnet, recordPath(id), bridgeName(id));
  switch (reservation) {
    case Datapath::Reservation::inUse:
      // Two bridges on one subnet would cut both networks off their gateways.
      throw HostError(ErrorCode::invalidState, "subnet " + subnet.toString() + " of network " + id +
                                                   " is in use elsewhere on this host");
    case Datapath::Reservation::heldElsewhere:
      spdlog::warn("subnet {} of network {} is also used elsewhere on this host", subnet.toString(), id);
      break;
    case Datapath::Reservation::made:
      break;
  }
  return reservation;
}

void NetworkStore::bringUp(const Entry& entry) {
  auto bridge = bridgeName(entry.state.id());
  ensureBridge(*datapath_, bridge, entry.state.status);
  // Noted only after the bridge was made, so a failed one is tried again at the next attach(). The
  // set is changed under changes_, which the caller holds.
  bridgesUp_.insert(bridge);
}

}  // namespace hostservice::network
