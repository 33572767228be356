#pragma once
// The networks' rules in the host's packet filter (nftables), in a table of the store's own,
// `ip hostservice-<owner>`, replaced whole in one transaction:
// - nothing opens a connection into a network's bridge from another interface (other networks,
//   the host's other interfaces); replies to its own connections come back;
// - a NAT network's traffic leaving by another interface takes the host's address (masquerade);
// - a host-only network's traffic is forwarded nowhere.
// Where IPv4 forwarding was off, the first store of the host's namespace to need it switches it
// on together with the table `ip hostservice-forwarding`, which drops whatever is forwarded
// between two interfaces neither of which is a network's bridge; the last store to let go
// switches it off again and drops that table. Where iptables' FORWARD chain drops by policy
// (as Docker Engine leaves it), each bridge gets accept rules at its top, marked
// "hostservice:<owner>".

#include <hostservice/Network.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hostservice::network {

// Every store's bridges are named "hsb...": the guard of forwarding lets through what one of them sends or gets.
inline constexpr std::string_view kBridgePrefix = "hsb";

struct FilteredNetwork {
  std::string id;
  std::string bridge;
  Ipv4Subnet subnet;
  bool nat = true;
};

// The nft commands that make `table` hold the rules of exactly `networks` (none: no table).
std::string filterTransaction(const std::string& table, const std::vector<FilteredNetwork>& networks);

struct PacketFilterOptions {
  // The nft program. None given: HOSTSERVICE_NFT when set (empty: no packet filter), else nft
  // where Debian installs it.
  std::optional<std::filesystem::path> nft;
  // Held while forwarding is looked at or switched (host-wide, shared by every namespace).
  std::filesystem::path forwardingLock{"/run/hostservice/forwarding.lock"};
  std::filesystem::path ipForward{"/proc/sys/net/ipv4/ip_forward"};
  std::chrono::milliseconds lockWait{5000};
};

class PacketFilter {
 public:
  // Looks for nft and the kernel's nf_tables (in the caller's network namespace).
  PacketFilter(std::string owner, PacketFilterOptions options);

  // Why no rule can be set here (no nft, no nf_tables); nullopt when they can.
  const std::optional<std::string>& missing() const { return missing_; }
  const std::string& table() const { return table_; }

  // Makes the rules those of exactly `networks`. Throws HostError with nft's or iptables' reason;
  // the rules before stay then.
  void apply(const std::vector<FilteredNetwork>& networks);
  // Takes the owner's rules away (its table and its iptables accepts) and lets go of forwarding.
  void remove() noexcept;

 private:
  void applyLocked(const std::vector<FilteredNetwork>& networks);
  void acceptForwarding(const std::vector<FilteredNetwork>& networks);
  void releaseForwarding();
  std::string tables() const;

  std::string owner_;
  std::string table_;
  PacketFilterOptions options_;
  std::string nft_;
  std::optional<std::string> missing_;
  std::vector<FilteredNetwork> applied_;
};

}  // namespace hostservice::network
