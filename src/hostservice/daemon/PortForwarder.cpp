#include "PortForwarder.hpp"

#include <hostservice/Error.hpp>
#include <hostservice/runtime/Runtime.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/spdlog.h>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <set>
#include <thread>

namespace hostservice::daemon {
namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
template <class T>
using Task = asio::awaitable<T>;

namespace {

// No UDP datagram exceeds 65535 bytes, so a receive into a buffer of this size does not truncate
// one.
constexpr std::size_t kDatagramBytes = 65536;

asio::ip::address parseAddress(const std::string& text) {
  error_code ec;
  auto address = asio::ip::make_address(text.empty() ? "0.0.0.0" : text, ec);
  if (ec) throw HostError(ErrorCode::invalidArgument, "invalid host address '" + text + "' of a published port");
  return address;
}

std::string endpointText(const PortMapping& m) {
  auto address = parseAddress(m.hostAddress);
  auto host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(m.hostPort);
}

[[noreturn]] void bindFailed(const PortMapping& m, const error_code& ec) {
  if (ec == asio::error::address_in_use)
    throw HostError(ErrorCode::exists, "Bind for " + endpointText(m) + " failed: port is already allocated");
  throw HostError(ErrorCode::internalError, "Bind for " + endpointText(m) + "/" + m.proto + " failed: " + ec.message());
}

// Every socket of the relay is close-on-exec from the start: programs the daemon runs must
// never hold a forwarded port open.
template <class Socket>
void openSocket(Socket& socket, const typename Socket::protocol_type& protocol, error_code& ec) {
  UniqueFd fd(::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol.protocol()));
  if (!fd) {
    ec.assign(errno, boost::system::system_category());
    return;
  }
  socket.assign(protocol, fd.get(), ec);
  // Ownership moves only once asio has accepted the descriptor; on failure fd still closes it.
  if (!ec) fd.release();
}

// A socket in the container's network namespace, handed to asio.
template <class Socket>
void openInNamespace(Socket& socket, const PortForwarder::NamespaceOpener& opener, int type) {
  // The opener runs for each connection or new UDP sender. The socket is IPv4 even when the client
  // came over IPv6, as the relay targets 127.0.0.1.
  UniqueFd ns = opener();
  UniqueFd raw = runtime::socketInNetworkNamespace(ns.get(), AF_INET, type);
  if (!raw) throw HostError(ErrorCode::internalError, std::string("cannot open a socket in the container: ") + std::strerror(errno));
  error_code ec;
  socket.assign(Socket::protocol_type::v4(), raw.get(), ec);
  if (ec) throw HostError(ErrorCode::internalError, "cannot use a socket in the container: " + ec.message());
  raw.release();
  socket.non_blocking(true, ec);
}

}  // namespace

// Turns each range into single mappings: host 8080, container 80, count 3 gives 8080 to 80, 8081
// to 81 and 8082 to 82. One bad entry throws and nothing is returned.
std::vector<PortMapping> expandPublishedPorts(const std::vector<PublishPort>& ports) {
  std::vector<PortMapping> out;
  for (const auto& p : ports) {
    auto what = [&] { return std::to_string(p.hostPort) + ":" + std::to_string(p.containerPort) + "/" + p.proto; };
    if (p.proto != "tcp" && p.proto != "udp")
      throw HostError(ErrorCode::invalidArgument, "unsupported protocol of published port " + what());
    parseAddress(p.hostAddress);
    if (p.hostPort == 0 || p.containerPort == 0 || p.count == 0)
      throw HostError(ErrorCode::invalidArgument, "invalid published port " + what() + " (count " + std::to_string(p.count) + ")");
    // The last port is first + count - 1, worked out in 32 bits so that it does not wrap at 16:
    // 65535 with count 1 passes, with count 2 it gives 65536 and fails.
    if (std::uint32_t{p.hostPort} + p.count - 1 > 65535 || std::uint32_t{p.containerPort} + p.count - 1 > 65535)
      throw HostError(ErrorCode::invalidArgument, "published port range " + what() + " of " + std::to_string(p.count) + " ports runs past 65535");
    for (std::uint16_t i = 0; i < p.count; ++i)
      out.push_back(PortMapping{p.hostAddress.empty() ? "0.0.0.0" : p.hostAddress, static_cast<std::uint16_t>(p.hostPort + i),
                                static_cast<std::uint16_t>(p.containerPort + i), p.proto});
  }
  return out;
}

// ---------------------------------------------------------------- relay thread

struct PortForwarder::Core {
  asio::io_context io;
  // Keeps io.run() from returning while no socket or timer is pending.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread;
  std::atomic<bool> stopped{false};

  // Runs `job` on the relay thread and waits for it; at once when already there or once the
  // thread has ended.
  void run(const std::function<void()>& job) {
    // On the relay thread, posting and waiting would block the very thread that has to run the
    // job.
    if (stopped || io.get_executor().running_in_this_thread()) return job();
    std::packaged_task<void()> task(job);
    auto done = task.get_future();
    // The reference to task stays good because get() waits below; get() also rethrows in the
    // caller what the job threw.
    asio::post(io, [&task] { task(); });
    done.get();
  }
};

// Everything below lives on the relay thread.
struct PortForwarder::State {
  struct TcpListener {
    TcpListener(asio::io_context& io, tcp protocol, std::uint16_t port) : acceptor(io), protocol(protocol), containerPort(port) {}
    tcp::acceptor acceptor;
    tcp protocol;
    std::uint16_t containerPort;
  };
  struct Peer {
    explicit Peer(const asio::any_io_executor& ex) : socket(ex) {}
    udp::socket socket;
    Clock::time_point lastActive = Clock::now();
  };
  struct UdpListener {
    UdpListener(asio::io_context& io, std::uint16_t port) : socket(io), containerPort(port), sweep(io) {}
    udp::socket socket;
    std::uint16_t containerPort;
    std::map<udp::endpoint, std::shared_ptr<Peer>> peers;
    asio::steady_timer sweep;
  };
  struct Connection {
    explicit Connection(tcp::socket accepted) : client(std::move(accepted)), upstream(client.get_executor()) {}
    tcp::socket client;
    tcp::socket upstream;
    // Directions still running; the pump that takes it to 0 removes the connection.
    int pumps = 2;
    void abort() {
      error_code ec;
      client.close(ec);
      upstream.close(ec);
    }
  };

  std::string containerId;
  std::vector<PortMapping> mappings;
  NamespaceOpener opener;
  Limits limits;
  bool closed = false;
  std::vector<std::unique_ptr<TcpListener>> tcpListeners;
  std::vector<std::unique_ptr<UdpListener>> udpListeners;
  std::set<std::shared_ptr<Connection>> connections;

  // Closes without destroying: coroutines still hold raw pointers to the listeners and need them
  // until they resume and see closed. Connections are erased later by their own coroutines, so the
  // set does not change under the loop.
  void closeAll() {
    closed = true;
    error_code ec;
    for (auto& l : tcpListeners) l->acceptor.close(ec);
    for (auto& l : udpListeners) {
      l->socket.close(ec);
      l->sweep.cancel();
      for (auto& [_, peer] : l->peers) peer->socket.close(ec);
    }
    for (const auto& c : connections) c->abort();
  }
};

namespace {

using State = PortForwarder::State;

// Copies one direction. from and to live in c, whose shared pointer keeps them alive as long as
// the coroutine.
Task<void> pump(std::shared_ptr<State> st, std::shared_ptr<State::Connection> c, tcp::socket& from, tcp::socket& to,
                std::size_t bufferBytes) {
  std::vector<char> buffer(bufferBytes);
  error_code ec;
  for (;;) {
    std::size_t n = co_await from.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // The sender is done: pass the half-close on and let the other direction finish.
      if (ec == asio::error::eof && !st->closed) to.shutdown(tcp::socket::shutdown_send, ec);
      else c->abort();
      break;
    }
    co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      c->abort();
      break;
    }
  }
  // If a client half-closes after its request, its pump takes pumps from 2 to 1 and the answer
  // still flows; the end of the answer takes it to 0 and closes both sockets.
  if (--c->pumps == 0) {
    c->abort();
    st->connections.erase(c);
  }
}

Task<void> relayConnection(std::shared_ptr<State> st, std::shared_ptr<State::Connection> c, std::uint16_t port) {
  error_code ec;
  try {
    openInNamespace(c->upstream, st->opener, SOCK_STREAM);
  } catch (const std::exception& e) {
    spdlog::debug("container {}: port {} not forwarded: {}", st->containerId, port, e.what());
    ec = asio::error::connection_refused;
  }
  if (!ec) {
    tcp::endpoint target(asio::ip::address_v4::loopback(), port);
    co_await c->upstream.async_connect(target, asio::redirect_error(asio::use_awaitable, ec));
  }
  // closeAll may have run during the connect, so closed is checked before the pumps start.
  if (ec || st->closed) {
    c->abort();
    st->connections.erase(c);
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, pump(st, c, c->client, c->upstream, st->limits.bufferBytes), asio::detached);
  asio::co_spawn(ex, pump(st, c, c->upstream, c->client, st->limits.bufferBytes), asio::detached);
}

Task<void> acceptLoop(std::shared_ptr<State> st, State::TcpListener* l) {
  auto ex = co_await asio::this_coro::executor;
  while (!st->closed) {
    error_code ec;
    // Waits for readiness and then calls accept4 directly, as that sets close-on-exec together
    // with the accept.
    co_await l->acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (st->closed || ec == asio::error::operation_aborted) co_return;
    UniqueFd accepted(ec ? -1 : ::accept4(l->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!accepted) {
      if (!ec && (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED)) continue;
      // Out of descriptors and the like: wait a little rather than spin.
      asio::steady_timer pause(ex, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // Accepting and dropping takes the client off the queue; left there, it would keep the
    // acceptor readable and the loop spinning.
    if (st->connections.size() >= st->limits.maxConnections) continue;  // closed as it goes
    tcp::socket client(ex);
    client.assign(l->protocol, accepted.get(), ec);
    if (ec) continue;
    accepted.release();
    auto c = std::make_shared<State::Connection>(std::move(client));
    // Entered before the connect, so that closeAll reaches it and the limit counts it.
    st->connections.insert(c);
    asio::co_spawn(ex, relayConnection(st, c, l->containerPort), asio::detached);
  }
}

// Answers of the container to one UDP sender.
Task<void> peerLoop(std::shared_ptr<State> st, State::UdpListener* l, udp::endpoint sender,
                    std::shared_ptr<State::Peer> peer) {
  std::vector<char> buffer(kDatagramBytes);
  error_code ec;
  for (;;) {
    std::size_t n = co_await peer->socket.async_receive(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::connection_refused && !st->closed && peer->socket.is_open()) continue;  // nothing listens yet
    if (ec) break;
    peer->lastActive = Clock::now();
    // Sent from the published socket, so the sender sees the answer come from the port it
    // addressed.
    l->socket.send_to(asio::buffer(buffer.data(), n), sender, 0, ec);  // a full queue drops it, as UDP may
  }
  // Reached when the sweep or closeAll closes the socket, or on another receive error. The entry
  // goes only if it still holds this peer.
  auto it = l->peers.find(sender);
  if (it != l->peers.end() && it->second == peer) l->peers.erase(it);
}

Task<void> udpLoop(std::shared_ptr<State> st, State::UdpListener* l) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<char> buffer(kDatagramBytes);
  while (!st->closed) {
    udp::endpoint sender;
    error_code ec;
    std::size_t n = co_await l->socket.async_receive_from(asio::buffer(buffer), sender, asio::redirect_error(asio::use_awaitable, ec));
    if (st->closed || ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    // operator[] adds an empty slot for a new sender, so the size already counts it: with maxPeers
    // 2, a third sender makes it 3 and is turned away.
    auto& peer = l->peers[sender];
    if (!peer) {
      if (l->peers.size() > st->limits.maxPeers) {
        // The erase leaves the peer reference dangling, so the loop must go on without touching
        // it.
        l->peers.erase(sender);
        continue;
      }
      try {
        auto fresh = std::make_shared<State::Peer>(ex);
        openInNamespace(fresh->socket, st->opener, SOCK_DGRAM);
        udp::endpoint target(asio::ip::address_v4::loopback(), l->containerPort);
        fresh->socket.connect(target);
        // Filled after the socket is open and connected; if either fails, the empty slot is erased
        // and the sender's next datagram tries again.
        peer = fresh;
        asio::co_spawn(ex, peerLoop(st, l, sender, fresh), asio::detached);
      } catch (const std::exception& e) {
        spdlog::debug("container {}: udp port {} not forwarded: {}", st->containerId, l->containerPort, e.what());
        l->peers.erase(sender);
        continue;
      }
    }
    peer->lastActive = Clock::now();
    peer->socket.send(asio::buffer(buffer.data(), n), 0, ec);
  }
}

// Lets go of UDP senders that have been quiet for the idle time.
Task<void> sweepLoop(std::shared_ptr<State> st, State::UdpListener* l) {
  // With an idle time of 60 s it looks every 15 s, so a quiet sender goes after 60 to about 75 s.
  // The floor of 10 ms keeps a tiny idle time from making this spin.
  auto every = std::max<Clock::duration>(st->limits.udpIdle / 4, std::chrono::milliseconds(10));
  while (!st->closed) {
    error_code ec;
    l->sweep.expires_after(every);
    co_await l->sweep.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (st->closed) co_return;
    auto now = Clock::now();
    // Only the socket is closed; peerLoop then wakes with an error and erases the entry, so the
    // map is not changed while it is walked.
    for (auto& [_, peer] : l->peers)
      if (now - peer->lastActive >= st->limits.udpIdle) peer->socket.close(ec);
  }
}

}  // namespace

// ---------------------------------------------------------------- forwarder

PortForwarder::PortForwarder() : PortForwarder(Limits{}) {}

// The thread borrows the core by raw pointer; the destructor joins it before core_ is let go.
PortForwarder::PortForwarder(Limits limits) : limits_(limits), core_(std::make_shared<Core>()) {
  core_->thread = std::thread([core = core_.get()] { core->io.run(); });
}

// stop() ends the loop without waiting for open connections. stopped is set after the join, so
// that a Forwarding closed later runs its job on its own thread, with no relay thread left to race
// it; the shared core keeps the io_context for it.
PortForwarder::~PortForwarder() {
  core_->work.reset();
  core_->io.stop();
  core_->thread.join();
  core_->stopped = true;
}

// All or nothing: a bind failure closes the sockets opened so far and reaches the caller as an
// exception through run(), which blocks until the ports are bound.
std::shared_ptr<PortForwarder::Forwarding> PortForwarder::open(const std::string& containerId,
                                                               const std::vector<PublishPort>& ports,
                                                               NamespaceOpener opener) {
  auto st = std::make_shared<State>();
  st->containerId = containerId;
  st->mappings = expandPublishedPorts(ports);
  st->opener = std::move(opener);
  st->limits = limits_;
  auto& io = core_->io;
  core_->run([&] {
    try {
      for (const auto& m : st->mappings) {
        auto address = parseAddress(m.hostAddress);
        error_code ec;
        if (m.proto == "tcp") {
          tcp::endpoint endpoint(address, m.hostPort);
          auto l = std::make_unique<State::TcpListener>(io, endpoint.protocol(), m.containerPort);
          openSocket(l->acceptor, endpoint.protocol(), ec);
          // Lets a port be bound again while old connections on it are in TIME_WAIT.
          if (!ec) l->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
          if (!ec) l->acceptor.bind(endpoint, ec);
          if (!ec) l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
          if (ec) bindFailed(m, ec);
          st->tcpListeners.push_back(std::move(l));
        } else {
          auto l = std::make_unique<State::UdpListener>(io, m.containerPort);
          udp::endpoint endpoint(address, m.hostPort);
          openSocket(l->socket, endpoint.protocol(), ec);
          // reuse_address is not set here: on Linux two UDP sockets with it could share the port,
          // and a taken port would go unnoticed.
          if (!ec) l->socket.bind(endpoint, ec);
          if (!ec) l->socket.non_blocking(true, ec);
          if (ec) bindFailed(m, ec);
          st->udpListeners.push_back(std::move(l));
        }
      }
    } catch (...) {
      st->closeAll();
      throw;
    }
    // Started after the last bind has succeeded, so no client is taken on by a set that then
    // fails.
    for (auto& l : st->tcpListeners) asio::co_spawn(io, acceptLoop(st, l.get()), asio::detached);
    for (auto& l : st->udpListeners) {
      asio::co_spawn(io, udpLoop(st, l.get()), asio::detached);
      asio::co_spawn(io, sweepLoop(st, l.get()), asio::detached);
    }
  });
  if (!st->mappings.empty()) spdlog::debug("container {}: forwarding {} ports", containerId, st->mappings.size());
  return std::make_shared<Forwarding>(core_, st);
}

PortForwarder::Forwarding::Forwarding(std::shared_ptr<Core> core, std::shared_ptr<State> state)
    : core_(std::move(core)), state_(std::move(state)) {}

PortForwarder::Forwarding::~Forwarding() { close(); }

// Can be called repeatedly; closed makes later calls do nothing. The listening sockets are closed
// on return, while coroutines may still be unwinding with their own share of the state.
void PortForwarder::Forwarding::close() {
  core_->run([state = state_.get()] {
    if (!state->closed) state->closeAll();
  });
}

const std::vector<PortMapping>& PortForwarder::Forwarding::mappings() const { return state_->mappings; }

}  // namespace hostservice::daemon
