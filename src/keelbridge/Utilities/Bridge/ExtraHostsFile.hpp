#pragma once
// Per-container hosts files: the entries a client asked for (ExtraHosts) plus the conventional
// names by which a container reaches its host, rendered into a `hosts` file that is mounted at
// /etc/hosts and rewritten at every start with the container's address and gateway.
//
// Layout: <hosts root>/<lower-case UUID>/{extra-hosts.json, hosts}; the container's label
// `keelbridge.extra-hosts` names the directory. A label value that is not one plain path
// component names no directory, so no label can point outside the hosts root. Both files are
// written atomically.
//
// Concurrency: stateless functions (the hosts root is computed once); they block on the file
// system, so call them from the blocking-work pool.

#include <hostservice/Client.hpp>
#include <hostservice/Network.hpp>

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace keelbridge {

struct ExtraHostsFile {
  static constexpr const char* label = "keelbridge.extra-hosts";
  static constexpr const char* dockerHostName = "host.docker.internal";
  static constexpr const char* dockerGatewayName = "gateway.docker.internal";
  static constexpr const char* disableVariable = "KEELBRIDGE_NO_HOST_DOCKER_INTERNAL";

  struct Created {
    hostservice::Filesystem mount;  // the hosts file at /etc/hosts, virtiofs
    std::string labelValue;         // the directory's name
  };

  // "keelbridge-hosts" in the host service's data directory under the user's home.
  static const std::filesystem::path& hostsRoot();

  // (host, address) of a valid entry "host:address" or "host=address", else none.
  static std::optional<std::pair<std::string, std::string>> parse(const std::string& entry);
  static std::vector<std::string> invalidEntries(const std::vector<std::string>& entries);
  static std::vector<std::string> withDefaultGatewayNames(std::vector<std::string> entries,
                                                          const std::map<std::string, std::string>& environment);
  // The same with the process environment.
  static std::vector<std::string> withDefaultGatewayNames(std::vector<std::string> entries);
  static std::string render(const std::vector<std::string>& extraHosts, const std::optional<std::string>& ip,
                            const std::string& hostname, const std::optional<std::string>& gateway);

  // Makes the container's directory with its entries and a first hosts file; the directory is
  // removed again when a step fails.
  static Created create(const std::vector<std::string>& extraHosts, const std::string& hostname);
  static Created create(const std::vector<std::string>& extraHosts, const std::string& hostname,
                        const std::filesystem::path& root);

  // The directory named by the labels, or none.
  static std::optional<std::filesystem::path> directory(const std::map<std::string, std::string>& labels);
  static std::optional<std::filesystem::path> directory(const std::map<std::string, std::string>& labels,
                                                        const std::filesystem::path& root);
  // Deletes the directory named by the labels; failures are ignored.
  static void remove(const std::map<std::string, std::string>& labels);
  static void remove(const std::map<std::string, std::string>& labels, const std::filesystem::path& root);

  // Re-renders `hosts` in `dir` from its extra-hosts.json with the container's address and
  // gateway (either may be unknown).
  static void rewrite(const std::filesystem::path& dir, const std::optional<std::string>& ip,
                      const std::string& hostname, const std::optional<std::string>& gateway);

  // A rewrite of one container's hosts file, worked out at its start; apply() writes it (blocks
  // on the file system).
  struct Rewrite {
    std::filesystem::path dir;
    std::optional<std::string> ip;
    std::string hostname;
    std::optional<std::string> gateway;
    void apply() const { rewrite(dir, ip, hostname, gateway); }
  };
  // What refresh() would write, without writing it; none for a container without a hosts-file
  // label.
  static boost::asio::awaitable<std::optional<Rewrite>> plan(hostservice::ContainerClient& containers,
                                                             hostservice::NetworkClient* networks,
                                                             const std::string& containerId,
                                                             const std::filesystem::path& root);

  // At start: fetches the container and rewrites its hosts file with the address and gateway of
  // its first network attachment; nothing for a container without a hosts-file label.
  static boost::asio::awaitable<void> refresh(hostservice::ContainerClient& containers, const std::string& containerId);
  static boost::asio::awaitable<void> refresh(hostservice::ContainerClient& containers, const std::string& containerId,
                                              const std::filesystem::path& root);
  // The same; when the container lists no attachment but is configured with networks, the
  // first configured network's record gives the gateway (the network service keeps no
  // per-container allocation it could be asked for, so the container's own line stays out).
  static boost::asio::awaitable<void> refresh(hostservice::ContainerClient& containers,
                                              hostservice::NetworkClient& networks, const std::string& containerId);
  static boost::asio::awaitable<void> refresh(hostservice::ContainerClient& containers,
                                              hostservice::NetworkClient* networks, const std::string& containerId,
                                              const std::filesystem::path& root);
};

}  // namespace keelbridge
