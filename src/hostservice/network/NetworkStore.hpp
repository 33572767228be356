#pragma once
// The daemon's networks: records kept in <data>/networks/<id>.json, address allocation, and
// the Linux side (a bridge per network holding the gateway address; one network namespace
// per container with a veth per attachment; the packet filter's rules, PacketFilter.hpp). A
// container's first NAT network gives it its default route, through that network's gateway,
// where the host's packet filter can translate its addresses; otherwise it reaches its
// networks' subnets alone.
// Thread-safe: one mutex serialises changes (and the Linux side); another guards the table and
// is held only to read or change it, so that reads never wait for the Linux side.

#include "PacketFilter.hpp"

#include <hostservice/Network.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace hostservice::network {

// One interface of a container's namespace.
struct InterfaceSpec {
  std::string bridge;        // host bridge it hangs off
  std::string hostName;      // host end of the veth
  std::string peerName;      // container end before it is renamed
  std::string name;          // "eth0", "eth1", ...
  std::string addressCidr;   // "192.168.64.2/24"
  std::optional<std::string> macAddress;
  std::optional<std::uint32_t> mtu;
  std::optional<std::string> gateway;  // the namespace's default route goes through it
};

// What the store asks of the host. Every call throws HostError on failure.
class Datapath {
 public:
  virtual ~Datapath() = default;
  // Names the store every later bridge and veth is marked with (called first, once). The
  // Linux side holds the name as long as it lives, and first removes what stores of the host
  // that are no longer alive left behind (a daemon killed before it could take them down).
  virtual void setOwner(const std::string& owner) { (void)owner; }
  // Creates the bridge when missing, gives it `macAddress` and the gateway address and brings
  // it up. A bridge without an address of its own takes the lowest of its ports', which moves
  // as containers come and go and strands the gateway address its neighbours have cached.
  virtual void ensureBridge(const std::string& bridge, const std::string& gatewayCidr,
                            const std::string& macAddress) = 0;
  virtual void removeBridge(const std::string& bridge) = 0;  // missing is no error
  virtual void createNamespace(const std::string& name) = 0;
  // createNamespace() for a namespace owned by the user namespace `userNamespace` (a
  // descriptor of it), so that the processes of that user namespace may join it.
  virtual void createNamespaceOwnedBy(const std::string& name, int userNamespace) {
    (void)userNamespace;
    createNamespace(name);
  }
  virtual void removeNamespace(const std::string& name) = 0;  // missing is no error
  virtual void addInterface(const std::string& namespaceName, const InterfaceSpec& spec) = 0;
  // Removes the host end of a veth (and with it the container end); missing is no error.
  virtual void removeInterface(const std::string& hostName) { (void)hostName; }
  virtual std::filesystem::path namespacePath(const std::string& name) const = 0;
  // Removes every namespace whose name starts with `namespacePrefix` and every bridge and
  // veth marked with the owner: what this store, or an earlier run of it, made on the host.
  virtual void removeOwned(const std::string& namespacePrefix) { (void)namespacePrefix; }

  // Why NAT networks reach nothing beyond the host here (no packet filter to translate their
  // addresses); nullopt when they do. Known once setOwner() returned.
  virtual std::optional<std::string> withoutTranslation() const { return std::nullopt; }
  // Makes the packet filter hold the rules of exactly `networks`, in one transaction. Throws
  // HostError with the reason; the rules before stay then.
  virtual void filter(const std::vector<FilteredNetwork>& networks) { (void)networks; }
  // Takes the store's rules away and lets go of forwarding: the store stops.
  virtual void removeFilter() {}

  // Held while alive: the host-wide lock under which subnets are checked, reserved and
  // released, so that "is it free" and "take it" are one step for all stores of the host.
  // Before taking it, what stores of the host that are no longer alive left behind is removed,
  // and, to `check` subnets, the host's addresses and routes are read (both outside it: under
  // it only the reservations are read and written). Waiting for it ends with a timeout error
  // after a few seconds.
  class SubnetLock {
   public:
    virtual ~SubnetLock() = default;
    // The holder is about to put addresses on the host that no reservation covers (a bridge
    // brought up under the lock): the stores that take the lock next read the host again.
    virtual void changingHost() {}
  };
  virtual std::unique_ptr<SubnetLock> lockSubnets(bool check) {
    (void)check;
    return nullptr;
  }

  // Subnets are reserved host-wide, so that the stores of several data directories never
  // put one subnet on two bridges. `holder` is the path of the network's record
  // (<data directory>/networks/<id>.json): a reservation whose record is gone is free again.
  // Caller holds lockSubnets(). A reservation made keeps the subnet from every other store, so
  // the bridge may come up after the lock is let go; otherwise the caller keeps the lock until
  // its bridge is up.
  enum class Reservation {
    made,           // reserved for `holder`
    heldElsewhere,  // a network of another store that is not running keeps it
    inUse,          // an address or route of a host interface other than `ownBridge` lies in it,
                    // or a network of another store that is running (or creating it) keeps it
  };
  virtual Reservation reserveSubnet(const Ipv4Subnet& subnet, const std::filesystem::path& holder,
                                    const std::string& ownBridge) {
    (void)subnet, (void)holder, (void)ownBridge;
    return Reservation::made;
  }
  virtual void releaseSubnet(const Ipv4Subnet& subnet, const std::filesystem::path& holder) {
    (void)subnet, (void)holder;
  }
};

struct LinuxDatapathOptions {
  // Where subnet reservations live: shared by every daemon of the host.
  std::filesystem::path reservations{"/run/hostservice/subnets"};
  // One lock file per owner, held (shared flock) by each live store of that owner: an owner
  // whose file nobody holds is gone. Shared by every daemon of the host.
  std::filesystem::path owners{"/run/hostservice/owners"};
  // The longest wait for another daemon's hold on the host-wide subnet lock, or on an owner
  // file while it sweeps what a gone daemon left.
  std::chrono::milliseconds lockWait{5000};
  PacketFilterOptions filter;
};

// The prefix of the namespace names of a store whose owner name is `owner`.
std::string namespacePrefixOf(const std::string& owner);
// The owner name of the store of `dataDirectory`.
std::string ownerOf(const std::filesystem::path& dataDirectory);

// Takes down what the store of `dataDirectory` left on the host (namespaces, bridges, veths, rules),
// unless a store of it is alive. For a daemon that is gone, however it ended.
void removeLeftovers(const std::filesystem::path& dataDirectory, const LinuxDatapathOptions& options = {});

// The `ip` tool of iproute2, run without a shell; namespaces are named ones (/run/netns).
std::shared_ptr<Datapath> linuxDatapath(LinuxDatapathOptions options = {});

struct StoreOptions {
  std::filesystem::path dataDirectory;
  std::shared_ptr<Datapath> datapath;  // none: records and addresses only
  std::string defaultSubnet{kDefaultNetworkSubnet};
};

class NetworkStore {
 public:
  // Reads the stored networks and makes "default" when missing, on the configured default
  // subnet or, when another store of the host holds that one, on the next free one; the
  // choice is kept in its record. Bridges come up with restore() or on first use.
  explicit NetworkStore(StoreOptions options);
  // Takes down what it made on the host (namespaces, veths, bridges, rules); records and subnet
  // reservations stay for the next run.
  ~NetworkStore();
  NetworkStore(const NetworkStore&) = delete;
  NetworkStore& operator=(const NetworkStore&) = delete;

  std::vector<NetworkState> list() const;
  NetworkState get(const std::string& id) const;
  NetworkState create(NetworkConfiguration configuration);
  void remove(const std::string& id);

  struct AttachOptions {
    int userNamespace = -1;  // a descriptor: the namespace is owned by that user namespace
    bool recorded = true;    // false: never written to the networks' records (lives with this run)
  };
  // Allocates an address on each network in order and builds the container's namespace
  // with one veth per attachment (eth0, eth1, ...). All or nothing.
  std::vector<Attachment> attach(const std::string& containerId,
                                 const std::vector<AttachmentConfiguration>& networks,
                                 const AttachOptions& options);
  std::vector<Attachment> attach(const std::string& containerId,
                                 const std::vector<AttachmentConfiguration>& networks) {
    return attach(containerId, networks, AttachOptions{});
  }
  // Releases the container's addresses and removes its namespace. Unknown ids are no error.
  void detach(const std::string& containerId);
  // detach() for a container that is gone, with its namespace and veths taken down on a
  // thread of their own (a veth's removal waits for the kernel's RCU grace periods): the table
  // lets it go before this returns. Its addresses are handed out again, and the container's
  // next attach() or detach() goes on, once the host side is gone.
  void detachInBackground(const std::string& containerId);
  // The container's attachments in attach order.
  std::vector<Attachment> attachments(const std::string& containerId) const;
  // Path of the container's network namespace (open it and setns to join).
  std::filesystem::path namespacePath(const std::string& containerId) const;
  // Removes what an earlier run of this data directory left on the host (a daemon that
  // crashed), then brings every network's bridge up again and sets the packet filter's rules
  // to those of the networks there are. Before any container runs.
  void restore();

  // Names on the host, derived from hashes (bridge and veth names fit in 15 characters).
  std::string bridgeName(const std::string& networkId) const;
  std::string namespaceName(const std::string& containerId) const;

 private:
  struct Allocation {
    std::uint32_t address = 0;
    std::string hostname;
    int index = 0;  // position among the container's attachments
    std::optional<std::string> macAddress;
    bool recorded = true;
  };
  struct Entry {
    NetworkState state;
    std::map<std::string, Allocation> allocations;  // container id -> allocation
  };

  void load();
  void save(const Entry& entry) const;  // caller holds mutex_
  Entry makeEntry(NetworkConfiguration configuration, const Ipv4Subnet& subnet) const;
  // Picks (and reserves) the subnet of a new network; `preferred` is tried first. A subnet the
  // configuration names is refused when another store or the host uses it; `reserved` tells
  // whether a reservation holds it now (not when a store that is not running keeps it too).
  Ipv4Subnet chooseSubnet(const NetworkConfiguration& configuration, const std::string& preferred,
                          bool* reserved = nullptr) const;
  // Gives "default", whose subnet another store or the host took while this one was down, a
  // free subnet (caller holds changes_ and mutex_; only while no container runs).
  void moveDefault(Entry& entry);
  // Reserves the network's subnet again, unless another network of the host is on it
  // (invalidState). Caller holds changes_ and lockSubnets(), and keeps the latter until the
  // bridge is up unless this made the reservation.
  Datapath::Reservation reserveOwn(const Entry& entry) const;
  // Brings the network's bridge up (caller holds changes_; see reserveOwn()).
  void bringUp(const Entry& entry);
  std::unique_ptr<Datapath::SubnetLock> lockSubnets(bool check = true) const;
  std::filesystem::path recordPath(const std::string& id) const;
  std::string namespacePrefix() const;
  void takeDown() noexcept;  // caller holds changes_
  // Sets the packet filter's rules for the networks (and `extra`, one being made) where it
  // translates addresses. Caller holds changes_ and mutex_.
  void filterNetworks(const Entry* extra = nullptr);
  std::uint32_t allocateAddress(const Entry& entry) const;
  Attachment attachmentOf(const Entry& entry, const Allocation& allocation) const;
  std::string hashed(std::string_view kind, const std::string& text, std::size_t hexDigits) const;
  std::string vethName(std::string_view prefix, const std::string& containerId, const std::string& networkId) const;
  // Waits until the host side of a detachInBackground() of the container is gone.
  void awaitHostSide(const std::string& containerId);

  std::filesystem::path directory_;
  std::string salt_;
  std::string owner_;
  std::shared_ptr<Datapath> datapath_;
  std::string defaultSubnet_;
  std::mutex changes_;         // held across a change, Linux side included
  mutable std::mutex mutex_;  // the table: networks_
  std::map<std::string, Entry> networks_;
  std::set<std::string> bridgesUp_;
  bool translating_ = false;  // NAT networks reach beyond the host
  bool filtered_ = false;     // their rules were set in this run
  // Under mutex_: the host side of containers detached in the background, while it goes, and
  // the addresses they held (network id -> addresses), handed out again once it is gone.
  std::map<std::string, std::shared_future<void>> leaving_;
  std::map<std::string, std::multiset<std::uint32_t>> cooling_;
};

// The whole file; empty when it cannot be read.
std::string readText(const std::filesystem::path& path);


}  // namespace hostservice::network
