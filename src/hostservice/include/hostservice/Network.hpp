#pragma once
// Networks of the host service: records, IPv4 subnets and the client interface.
// JSON keys are the field names below; dates are milliseconds since 1970.

#include <hostservice/Client.hpp>
#include <hostservice/Container.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hostservice {

// Name of the network every host has; it cannot be deleted.
inline constexpr std::string_view kDefaultNetworkName = "default";
inline constexpr std::string_view kDefaultNetworkSubnet = "192.168.64.0/24";
inline constexpr std::string_view kDefaultNetworkPlugin = "container-network-vmnet";

// An IPv4 network in CIDR form ("192.168.64.0/24"). The address is kept with its host bits
// cleared.
class Ipv4Subnet {
 public:
  Ipv4Subnet() = default;
  Ipv4Subnet(std::uint32_t network, int prefixLength);
  // Strict dotted-quad "a.b.c.d/n" with n in 8..30; host bits must be zero. Throws
  // HostError(invalidArgument) naming the text.
  static Ipv4Subnet parse(std::string_view text);

  std::uint32_t network() const { return network_; }
  int prefixLength() const { return prefix_; }
  std::uint32_t mask() const;
  // Usable host addresses: network + 1 .. broadcast - 1.
  std::uint32_t firstHost() const { return network_ + 1; }
  std::uint32_t lastHost() const { return (network_ | ~mask()) - 1; }
  bool contains(std::uint32_t address) const { return (address & mask()) == network_; }
  bool overlaps(const Ipv4Subnet& other) const;
  std::string toString() const;
  bool operator==(const Ipv4Subnet&) const = default;

 private:
  std::uint32_t network_ = 0;
  int prefix_ = 24;
};

std::string formatIpv4(std::uint32_t address);
// Strict dotted quad; nullopt otherwise.
std::optional<std::uint32_t> parseIpv4(std::string_view text);

// Network names: 1 to 63 of a-z, 0-9, ".", "_" and "-", beginning and ending with a letter or digit.
bool isValidNetworkName(std::string_view name);
// Longest "key=value" text of one network label.
inline constexpr std::size_t kMaxNetworkLabelLength = 4096;
// Throws HostError(invalidArgument) "invalid network name: <name>" or "invalid_label_length".
void checkNetworkConfiguration(const struct NetworkConfiguration& configuration);

enum class NetworkMode { nat, hostOnly };
std::string_view networkModeName(NetworkMode mode);  // "nat", "hostOnly"

struct NetworkConfiguration {
  NetworkConfiguration() = default;  // not an aggregate: see Client.hpp
  explicit NetworkConfiguration(std::string id, NetworkMode mode = NetworkMode::nat,
                                std::optional<std::string> ipv4Subnet = std::nullopt)
      : id(std::move(id)), mode(mode), ipv4Subnet(std::move(ipv4Subnet)) {}
  std::string id;  // also the name
  NetworkMode mode = NetworkMode::nat;
  std::optional<Timestamp> creationDate;  // set by the service
  std::optional<std::string> ipv4Subnet;  // CIDR; the service picks one when absent
  std::optional<std::string> ipv6Subnet;
  std::map<std::string, std::string> labels;
  std::string plugin{kDefaultNetworkPlugin};
  std::map<std::string, std::string> options;
};

struct NetworkStatus {
  std::string ipv4Subnet;   // CIDR in use
  std::string ipv4Gateway;  // dotted
  std::optional<std::string> ipv6Subnet;
};

struct NetworkState {
  NetworkConfiguration configuration;
  NetworkStatus status;
  const std::string& id() const { return configuration.id; }
};

void to_json(nlohmann::json&, const NetworkConfiguration&);
void from_json(const nlohmann::json&, NetworkConfiguration&);
void to_json(nlohmann::json&, const NetworkStatus&);
void from_json(const nlohmann::json&, NetworkStatus&);
void to_json(nlohmann::json&, const NetworkState&);
void from_json(const nlohmann::json&, NetworkState&);

// Errors (HostError):
//   create: exists "network <id> already exists"; invalidArgument for a bad name or subnet;
//           invalidState "subnet <cidr> overlaps with network <other>" / "no free subnet".
//   delete: notFound "network <id> not found"; invalidArgument for "default";
//           invalidState "network <id> is in use by container(s) ...".
class NetworkClient {
 public:
  virtual ~NetworkClient() = default;
  virtual Task<std::vector<NetworkState>> list() = 0;
  virtual Task<NetworkState> get(std::string id) = 0;
  virtual Task<NetworkState> create(NetworkConfiguration configuration) = 0;
  virtual Task<void> remove(std::string id) = 0;
};

}  // namespace hostservice
