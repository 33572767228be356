// dns-forwarder: relays DNS queries received on UDP port 53 to DNS_UPSTREAM (<ipv4>:<port>)
// and sends each reply back to the client that asked. One poll loop; at most kMaxPending
// queries in flight, each on its own connected socket that lives until its reply or time-out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kMaxPending = 256;
constexpr auto kTimeout = std::chrono::seconds(3);
constexpr std::size_t kMaxDatagram = 65535;

// One query in flight. It owns fd until closePending(); client is where the reply goes.
struct Pending {
  int fd;
  sockaddr_in client;
  std::chrono::steady_clock::time_point deadline;
};

bool parseUpstream(const char* text, sockaddr_in& out) {
  if (!text) return false;
  std::string value(text);
  auto colon = value.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = value.substr(0, colon);
  std::string portText = value.substr(colon + 1);
  // Allowing digits only rules out the signs and spaces strtol would accept, and five digits
  // cannot overflow a long.
  if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
    return false;
  long port = std::strtol(portText.c_str(), nullptr, 10);
  if (port < 1 || port > 65535) return false;
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<std::uint16_t>(port));
  return inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1;
}

// Moves the last entry into the gap, so the order changes and references into pending no longer
// hold.
void closePending(std::vector<Pending>& pending, std::size_t i) {
  ::close(pending[i].fd);
  pending[i] = pending.back();
  pending.pop_back();
}

}  // namespace

int main() {
  sockaddr_in upstream{};
  if (!parseUpstream(std::getenv("DNS_UPSTREAM"), upstream)) {
    std::fprintf(stderr, "dns-forwarder: DNS_UPSTREAM must be <ipv4>:<port>\n");
    return 2;
  }
  int listener = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(53);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::fprintf(stderr, "dns-forwarder: cannot bind UDP port 53: %s\n", std::strerror(errno));
    return 1;
  }
  std::fprintf(stderr, "dns-forwarder: relaying to %s\n", std::getenv("DNS_UPSTREAM"));

  std::vector<Pending> pending;
  std::vector<pollfd> fds;
  std::vector<unsigned char> buffer(kMaxDatagram);
  for (;;) {
    // Rebuilt each round because pending changes: fds[0] is the listener and fds[i] belongs to
    // pending[i - 1].
    fds.clear();
    fds.push_back({listener, POLLIN, 0});
    for (const auto& p : pending) fds.push_back({p.fd, POLLIN, 0});
    // Waking every 500 ms lets time-outs be noticed without traffic, so a query without a reply is
    // dropped about 3 to 3.5 seconds after it was sent.
    int ready = ::poll(fds.data(), fds.size(), 500);
    if (ready < 0 && errno != EINTR) return 1;
    const auto now = std::chrono::steady_clock::now();

    // Replies first (indices shift as entries close, so walk from the back).
    for (std::size_t i = fds.size(); i-- > 1;) {
      // With three pending queries i runs 3, 2, 1 and slot 2, 1, 0. An entry moved into a closed
      // slot comes from the back and was already handled.
      const std::size_t slot = i - 1;
      if (fds[i].revents & POLLIN) {
        // The socket is connected, so the kernel delivers only datagrams from the upstream. The
        // reply leaves through the listener, so the client sees it come from port 53.
        ssize_t n = ::recv(pending[slot].fd, buffer.data(), buffer.size(), 0);
        if (n > 0)
          ::sendto(listener, buffer.data(), static_cast<std::size_t>(n), 0,
                   reinterpret_cast<const sockaddr*>(&pending[slot].client), sizeof(sockaddr_in));
        closePending(pending, slot);
      } else if ((fds[i].revents & (POLLERR | POLLHUP)) || pending[slot].deadline <= now) {
        // An error, such as an unreachable upstream port, or a passed deadline ends the query; the
        // client is told nothing.
        closePending(pending, slot);
      }
    }

    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_in client{};
    socklen_t length = sizeof client;
    // A datagram can vanish between poll() and this call, and a blocking read would then hold up
    // all pending replies. One query is taken per round; if more wait, the next poll() returns at
    // once.
    ssize_t n = ::recvfrom(listener, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&client),
                           &length);
    // A DNS header has 12 bytes, so anything shorter cannot be a query. This also covers a failed
    // read with n of -1.
    if (n < 12) continue;
    // Tested after reading, so the excess query is gone from the queue and does not wake poll()
    // again.
    if (pending.size() >= kMaxPending) continue;  // the client retries
    // With a socket per query, replies to clients that picked the same DNS id cannot be mixed up.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&upstream), sizeof upstream) != 0 ||
        ::send(fd, buffer.data(), static_cast<std::size_t>(n), 0) != n) {
      ::close(fd);
      continue;
    }
    pending.push_back({fd, client, now + kTimeout});
  }
}
