#pragma once
// Published ports of running containers: each host address and port is relayed to the
// container's port inside its network namespace (127.0.0.1 there), over TCP or UDP. One
// thread with readiness I/O serves every forwarded port; a TCP connection holds one bounded
// buffer per direction and reads again only once that buffer has been written on.

#include <hostservice/Container.hpp>
#include <hostservice/UniqueFd.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hostservice::daemon {

// One host port to one container port.
struct PortMapping {
  std::string hostAddress;
  std::uint16_t hostPort = 0;
  std::uint16_t containerPort = 0;
  std::string proto;  // "tcp" or "udp"
  bool operator==(const PortMapping&) const = default;
};

// Every port of each published range (`count` consecutive ports), in order.
// HostError(invalidArgument) for a protocol other than tcp and udp, an address that is not
// an IP address, a count of 0 or a range that runs past port 65535.
std::vector<PortMapping> expandPublishedPorts(const std::vector<PublishPort>& ports);

class PortForwarder {
 public:
  struct Limits {
    std::size_t bufferBytes = 32 * 1024;  // per direction of a TCP connection; one datagram for UDP
    std::size_t maxConnections = 1024;    // TCP connections of one forwarding at a time
    std::size_t maxPeers = 1024;          // UDP senders of one port at a time
    std::chrono::milliseconds udpIdle{std::chrono::seconds(60)};  // a quiet UDP peer is let go
  };

  // Opens the network namespace of the container (a descriptor to setns to); called on the
  // relay thread for each TCP connection and each new UDP peer. Throwing refuses that one.
  using NamespaceOpener = std::function<UniqueFd()>;

  struct Core;   // the relay thread and its event loop
  struct State;  // the sockets of one forwarding

  // The forwarded ports of one run. Closing (or dropping the last handle) stops listening
  // and ends every connection; the host ports are free once it returns.
  class Forwarding {
   public:
    Forwarding(std::shared_ptr<Core> core, std::shared_ptr<State> state);
    ~Forwarding();
    Forwarding(const Forwarding&) = delete;
    Forwarding& operator=(const Forwarding&) = delete;
    void close();
    const std::vector<PortMapping>& mappings() const;

   private:
    std::shared_ptr<Core> core_;
    std::shared_ptr<State> state_;
  };

  PortForwarder();
  explicit PortForwarder(Limits limits);
  ~PortForwarder();
  PortForwarder(const PortForwarder&) = delete;
  PortForwarder& operator=(const PortForwarder&) = delete;

  // Binds every host port of `ports` and starts relaying. A port that cannot be bound fails
  // the whole call with a HostError naming it ("Bind for 0.0.0.0:8080 failed: port is
  // already allocated" when it is in use); nothing stays bound then.
  std::shared_ptr<Forwarding> open(const std::string& containerId, const std::vector<PublishPort>& ports,
                                   NamespaceOpener opener);

 private:
  Limits limits_;
  std::shared_ptr<Core> core_;
};

}  // namespace hostservice::daemon
