/*
 * Relays DNS queries over UDP from container networks to the resolvers listed in a resolver file.
 * One thread runs the event loop and owns the sockets, queries and timers; other threads reach
 * that state by posting to the loop, and only the resolver list is shared, under a mutex. A
 * datagram passes from receive to accept, then tryNext sends it to one resolver after another
 * while awaitReply judges each answer, and finish replies to the client. A sweep timer cancels
 * attempts that have run out of time, which moves their queries on to the next resolver. A second
 * timer rereads the resolver file when it changes.
 */
#include "GatewayDNS.hpp"

#include "NetworkStore.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <spdlog/spdlog.h>

#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace hostservice::network {
namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

constexpr std::size_t kMaxMessage = 4096;
// The fixed DNS header, with the query id in bytes 0 and 1 and the flags in bytes 2 and 3. Lengths
// are checked against it before those bytes are read.
constexpr std::size_t kHeaderSize = 12;

// Takes an IPv4 address with an optional port; without one, the struct's default port stays. An
// IPv6 address is turned away by the port check, because what follows its first colon holds
// another colon and so is not a whole number.
std::optional<DNSResolverAddress> parseResolver(std::string_view text) {
  DNSResolverAddress resolver;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    auto port = text.substr(colon + 1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535)
      return std::nullopt;
    resolver.port = static_cast<std::uint16_t>(value);
    text = text.substr(0, colon);
  }
  auto address = parseIpv4(text);
  if (!address || *address == 0 || *address == 0xFFFFFFFFu) return std::nullopt;
  resolver.address = *address;
  return resolver;
}

std::string describe(const std::vector<DNSResolverAddress>& resolvers) {
  std::string text;
  for (const auto& r : resolvers) text += (text.empty() ? "" : ", ") + formatIpv4(r.address) + ":" + std::to_string(r.port);
  return text;
}

// What tells one version of the resolver file from the next.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modifiedNanos = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const std::filesystem::path& path) {
  struct stat st {};
  // Every failure gives the same empty stamp, so a file that stays missing compares equal and is
  // not loaded again. stat follows symbolic links, so a link pointed at another file shows up as a
  // new inode.
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_size,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace

std::vector<DNSResolverAddress> resolvConfResolvers(std::string_view text) {
  std::vector<DNSResolverAddress> out;
  auto isBreak = [](char c) { return c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = at;
    while (end < text.size() && !isBreak(text[end])) ++end;
    auto line = text.substr(at, end - at);
    // Steps over one break character. A "\r\n" pair yields an extra empty line, which the field
    // count below discards.
    at = end + 1;
    std::vector<std::string_view> fields;
    for (std::size_t i = 0; i < line.size();) {
      while (i < line.size() && isBlank(line[i])) ++i;
      auto start = i;
      while (i < line.size() && !isBlank(line[i])) ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    // The keyword must match exactly, which also drops comments and other options; fields after
    // the address are ignored.
    if (fields.size() < 2 || fields[0] != "nameserver") continue;
    auto resolver = parseResolver(fields[1]);
    // Duplicates go but the file's order stays, since tryNext asks the resolvers in this order.
    if (resolver && std::find(out.begin(), out.end(), *resolver) == out.end()) out.push_back(*resolver);
  }
  return out;
}

// Each waiting query can hold a socket of its own, so only a quarter of the open-file limit is
// given to them: a limit of 256 allows 64, and from 4096 up the cap of 1024 applies.
std::size_t maxPendingFor(std::uint64_t openFileLimit) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(1024, openFileLimit / 4));
}

std::vector<GatewayDNSNetwork> gatewayDNSNetworks(const std::vector<NetworkState>& networks) {
  std::vector<GatewayDNSNetwork> out;
  for (const auto& n : networks) {
    // Host-only networks reach nothing outside the host, names included.
    if (n.configuration.mode == NetworkMode::hostOnly) continue;
    auto gateway = parseIpv4(n.status.ipv4Gateway);
    if (!gateway) continue;
    try {
      // A subnet that does not parse drops only this network; the others are still served.
      out.push_back({*gateway, Ipv4Subnet::parse(n.status.ipv4Subnet)});
    } catch (const std::exception&) {
    }
  }
  return out;
}

struct GatewayDNS::Impl {
  struct Listener {
    explicit Listener(asio::io_context& io) : socket(io) {}
    udp::socket socket;
    udp::endpoint sender;
    std::array<unsigned char, kMaxMessage> buffer{};
  };

  // A socket connected to one resolver, on a port of the kernel's choosing. Each carries one
  // query at a time and is kept for the next one while it is clean (no late answer can follow).
  struct Upstream {
    explicit Upstream(asio::io_context& io) : socket(io) {}
    udp::socket socket;
    unsigned uses = 0;
    std::array<unsigned char, kMaxMessage> reply{};
  };

  // One query on its way through the resolvers.
  struct Query {
    std::vector<unsigned char> packet;
    udp::endpoint client;
    std::shared_ptr<Listener> listener;
    // The list as it stood when the query arrived. Holding it keeps `next` a valid index when
    // retarget puts a new list in place.
    std::shared_ptr<const std::vector<DNSResolverAddress>> resolvers;
    std::size_t next = 0;
    unsigned attempt = 0;  // which resolver the deadline and the socket belong to
    DNSResolverAddress target;
    std::unique_ptr<Upstream> upstream;
    std::vector<unsigned char> fallback;  // first SERVFAIL or REFUSED
  };
  // When the current attempt of a query is given up. Queries leave in the order they came, as
  // every attempt waits equally long.
  struct Deadline {
    std::chrono::steady_clock::time_point at;
    // Weak, so that a finished query is freed at once instead of living on until its deadline is
    // swept.
    std::weak_ptr<Query> query;
    unsigned attempt = 0;
  };

  // Idle sockets per resolver; a socket goes after kUpstreamUses queries, so that ports change.
  static constexpr std::size_t kIdleUpstreams = 64;
  static constexpr unsigned kUpstreamUses = 128;

  explicit Impl(GatewayDNSOptions o) : options(std::move(o)), recheckTimer(io), sweepTimer(io) {}

  GatewayDNSOptions options;
  // Declared ahead of the timers and the containers of sockets, so it is built before them and
  // destroyed after them.
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::steady_timer recheckTimer;
  asio::steady_timer sweepTimer;
  std::thread thread;

  // Event-loop thread only.
  std::map<std::uint32_t, std::shared_ptr<Listener>> listeners;
  std::vector<Ipv4Subnet> subnets;
  // Raised once in accept and lowered once per query, either by finish or at the end of tryNext; a
  // new way for a query to end must lower it too.
  std::size_t pending = 0;
  std::map<std::pair<std::uint32_t, std::uint16_t>, std::vector<std::unique_ptr<Upstream>>> idle;
  std::deque<Deadline> deadlines;
  // The resolvers less any that is one of the served gateways (which would send a query in
  // circles); made anew whenever either changes.
  std::shared_ptr<const std::vector<DNSResolverAddress>> targets = std::make_shared<std::vector<DNSResolverAddress>>();
  FileStamp stamp;
  bool loaded = false;

  mutable std::mutex mutex;
  std::vector<DNSResolverAddress> resolvers;  // guarded by mutex

  void reload() {
    // The stamp is taken before the file is read, so a change made during the read differs from it
    // and is picked up at the next recheck.
    auto now = stampOf(options.resolvConf);
    if (loaded && now == stamp) return;
    stamp = now;
    auto list = now.exists ? resolvConfResolvers(readText(options.resolvConf)) : std::vector<DNSResolverAddress>{};
    {
      std::lock_guard lock(mutex);
      // A rewritten file with the same resolvers changes nothing. The first load always goes on,
      // so that an empty list is still logged.
      if (loaded && list == resolvers) return;
      resolvers = list;
    }
    loaded = true;
    // Idle sockets are connected to resolvers of the old list, some of which may be gone.
    idle.clear();
    // Comes after the block above because retarget locks the same mutex, which is not recursive.
    retarget();
    if (list.empty())
      spdlog::warn("gateway DNS: no usable nameserver in {}; queries are answered SERVFAIL", options.resolvConf.string());
    else
      spdlog::info("gateway DNS relays to {} (from {})", describe(list), options.resolvConf.string());
  }

  void recheck() {
    recheckTimer.expires_after(options.recheckInterval);
    recheckTimer.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      reload();
      recheck();
    });
  }

  // Ends the attempts whose time is up (their sockets' receives end, and the next resolver
  // is tried).
  void sweep() {
    // An eighth of the timeout, but at least 10 ms: a timeout of 2000 ms is swept every 250 ms, so
    // an attempt may outlive its deadline by about that much.
    sweepTimer.expires_after(std::max(std::chrono::milliseconds(10), options.upstreamTimeout / 8));
    sweepTimer.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      const auto now = std::chrono::steady_clock::now();
      while (!deadlines.empty() && deadlines.front().at <= now) {
        auto q = deadlines.front().query.lock();
        boost::system::error_code ignored;
        // The attempt number tells whether the query has moved on since this deadline was set;
        // without the comparison an old deadline would cancel the wait on a later resolver.
        if (q && q->attempt == deadlines.front().attempt && q->upstream) q->upstream->socket.cancel(ignored);
        deadlines.pop_front();
      }
      sweep();
    });
  }

  // Brings the listeners in line with the given networks: gateways no longer wanted are closed,
  // those still wanted keep their sockets, and new ones are opened.
  void apply(const std::vector<GatewayDNSNetwork>& networks) {
    std::set<std::uint32_t> wanted;
    subnets.clear();
    for (const auto& n : networks) {
      wanted.insert(n.gateway);
      subnets.push_back(n.subnet);
    }
    for (auto it = listeners.begin(); it != listeners.end();) {
      if (wanted.count(it->first)) {
        ++it;
        continue;
      }
      boost::system::error_code ignored;
      // Closing ends the waiting receive, whose handler then lets go of the listener. Queries
      // still in flight hold it too, so it stays valid until they finish.
      it->second->socket.close(ignored);
      it = listeners.erase(it);
    }
    for (auto gateway : wanted) {
      if (listeners.count(gateway)) continue;
      auto listener = std::make_shared<Listener>(io);
      boost::system::error_code ec;
      listener->socket.open(udp::v4(), ec);
      // The gateway address may come up on its bridge after the socket is bound.
      int on = 1;
      if (!ec && ::setsockopt(listener->socket.native_handle(), IPPROTO_IP, IP_FREEBIND, &on, sizeof on) != 0)
        ec.assign(errno, boost::system::system_category());
      if (!ec) listener->socket.bind(udp::endpoint(asio::ip::address_v4(gateway), options.port), ec);
      // Needed by the read loop in receive, which would otherwise block the whole event loop once
      // the socket is empty.
      if (!ec) listener->socket.non_blocking(true, ec);
      if (ec) {
        spdlog::warn("gateway DNS: cannot answer at {}:{}: {}", formatIpv4(gateway), options.port, ec.message());
        // The gateway is not entered in `listeners`, so the next apply tries it again.
        continue;
      }
      spdlog::info("gateway DNS answers at {}:{}", formatIpv4(gateway), options.port);
      listeners.emplace(gateway, listener);
      receive(listener);
    }
    retarget();
  }

  bool allowed(std::uint32_t address) const {
    return std::any_of(subnets.begin(), subnets.end(), [&](const Ipv4Subnet& s) { return s.contains(address); });
  }

  // Builds a new list and swaps the pointer, because running queries still index the old one. A
  // resolver is left out only when both address and port match a listener: with port 53 served at
  // a gateway, the same address on port 5353 stays.
  void retarget() {
    auto out = std::make_shared<std::vector<DNSResolverAddress>>();
    std::lock_guard lock(mutex);
    for (const auto& r : resolvers)
      if (r.port != options.port || !listeners.count(r.address)) out->push_back(r);
    targets = std::move(out);
  }

  void receive(const std::shared_ptr<Listener>& listener) {
    listener->socket.async_receive_from(asio::buffer(listener->buffer), listener->sender,
                                        [this, listener](const boost::system::error_code& ec, std::size_t n) {
                                          if (!listener->socket.is_open() || ec == asio::error::operation_aborted) return;
                                          if (!ec) accept(listener, n);
                                          // What else has arrived meanwhile, without a round through the loop.
                                          boost::system::error_code more;
                                          // At most 64 further datagrams per wakeup, so that
                                          // answers and timers get their turn under load; an empty
                                          // socket ends the loop sooner through would_block.
                                          for (int i = 0; i < 64 && !more; ++i) {
                                            n = listener->socket.receive_from(asio::buffer(listener->buffer),
                                                                              listener->sender, 0, more);
                                            if (!more) accept(listener, n);
                                          }
                                          receive(listener);
                                        });
  }

  void accept(const std::shared_ptr<Listener>& listener, std::size_t n) {
    const auto& b = listener->buffer;
    // The top bit of byte 2 marks a response; dropping those keeps answers from being relayed as
    // queries.
    if (n < kHeaderSize || (b[2] & 0x80) != 0) return;  // not a query
    auto from = listener->sender.address();
    // Only senders inside a served subnet are answered; others get no reply at all.
    if (!from.is_v4() || !allowed(from.to_v4().to_uint())) return;
    if (pending >= options.maxPending) return;
    // Not make_shared: a deadline still waiting must not keep the whole query's memory.
    auto query = std::shared_ptr<Query>(new Query);
    query->packet.assign(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    query->client = listener->sender;
    query->listener = listener;
    query->resolvers = targets;
    ++pending;
    if (query->resolvers->empty()) {
      auto failure = query->packet;
      failure[2] |= 0x80;
      // Turns the query into its own SERVFAIL answer: the response bit is set above and the low
      // four bits here become code 2. Flag bytes 01 00 go back as 81 02, with id and question
      // unchanged.
      failure[3] = static_cast<unsigned char>((failure[3] & 0xF0) | 2);
      finish(query, failure.data(), failure.size());
      return;
    }
    tryNext(query);
  }

  // Reuses the most recently returned socket for this resolver, or opens one. Null means no socket
  // could be set up, and tryNext passes on to the next resolver.
  std::unique_ptr<Upstream> acquire(const DNSResolverAddress& target) {
    auto& sockets = idle[{target.address, target.port}];
    if (!sockets.empty()) {
      auto upstream = std::move(sockets.back());
      sockets.pop_back();
      return upstream;
    }
    auto upstream = std::make_unique<Upstream>(io);
    boost::system::error_code ec;
    upstream->socket.open(udp::v4(), ec);
    // On a connected UDP socket the kernel delivers only datagrams from this address and port.
    if (!ec) upstream->socket.connect(udp::endpoint(asio::ip::address_v4(target.address), target.port), ec);
    if (!ec) upstream->socket.non_blocking(true, ec);
    return ec ? nullptr : std::move(upstream);
  }

  // Gives the query's socket back for the next query; `clean`: no answer to it can still come.
  void release(Query& q, bool clean) {
    if (!q.upstream) return;
    auto& sockets = idle[{q.target.address, q.target.port}];
    // The count rises before the comparison, so a socket is closed after its 128th clean query.
    // One that is not clean is closed at once, as a late answer could reach the query that used it
    // next.
    if (clean && ++q.upstream->uses < kUpstreamUses && sockets.size() < kIdleUpstreams)
      sockets.push_back(std::move(q.upstream));
    q.upstream.reset();
  }

  // Goes on from `next` until a send succeeds, then leaves the query to awaitReply, which calls
  // back here if that resolver fails. Each resolver is thus asked at most once per query.
  void tryNext(const std::shared_ptr<Query>& q) {
    while (q->next < q->resolvers->size()) {
      q->target = (*q->resolvers)[q->next++];
      q->upstream = acquire(q->target);
      if (!q->upstream) continue;
      boost::system::error_code ec;
      q->upstream->socket.send(asio::buffer(q->packet), 0, ec);
      if (ec) {
        release(*q, false);
        continue;
      }
      const unsigned attempt = ++q->attempt;
      deadlines.push_back({std::chrono::steady_clock::now() + options.upstreamTimeout, q, attempt});
      awaitReply(q, attempt);
      return;
    }
    // With the resolvers used up, the first SERVFAIL or REFUSED is passed on, so the client learns
    // of the failure without waiting for its own timeout.
    if (!q->fallback.empty()) return finish(q, q->fallback.data(), q->fallback.size());
    --pending;  // nobody answered: neither do we
  }

  void awaitReply(const std::shared_ptr<Query>& q, unsigned attempt) {
    // Waits first and reads then: the answer is never there yet when the query has just gone.
    q->upstream->socket.async_wait(udp::socket::wait_read, [this, q, attempt](boost::system::error_code ec) {
      // The query has moved past the attempt this wait was started for, so its current socket is
      // not this handler's to read.
      if (q->attempt != attempt || !q->upstream) return;
      const auto& r = q->upstream->reply;
      std::size_t n = 0;
      if (!ec) n = q->upstream->socket.receive(asio::buffer(q->upstream->reply), 0, ec);
      if (ec == asio::error::would_block) return awaitReply(q, attempt);
      // A datagram that is too short, carries another id or is not a response is ignored, and the
      // wait resumes under the same deadline.
      if (!ec && (n < kHeaderSize || r[0] != q->packet[0] || r[1] != q->packet[1] || (r[2] & 0x80) == 0))
        return awaitReply(q, attempt);  // not the answer to this query
      ++q->attempt;  // its deadline no longer counts
      if (!ec) {
        const int rcode = r[3] & 0x0F;
        // Codes 2 and 5 are SERVFAIL and REFUSED, where another resolver may do better. Any other
        // code is final, including 3, the answer that a name does not exist.
        if (rcode != 2 && rcode != 5) {
          // Must come before release, which may free the socket object together with the reply
          // buffer that `r` refers to.
          finish(q, r.data(), n);
          return release(*q, true);
        }
        if (q->fallback.empty()) q->fallback.assign(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(n));
      }
      // Must come before tryNext, which overwrites the target that release uses to file the
      // socket. After an error, a cancelled wait included, the answer may still be on its way, so
      // the socket is not kept.
      release(*q, !ec);
      tryNext(q);
    });
  }

  void finish(const std::shared_ptr<Query>& q, const unsigned char* data, std::size_t n) {
    --pending;
    boost::system::error_code ignored;
    // Sent from the listener's own socket, so the reply comes from the gateway address the client
    // asked.
    q->listener->socket.send_to(asio::buffer(data, n), q->client, 0, ignored);
  }
};

GatewayDNS::GatewayDNS(GatewayDNSOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  // The first load and both timers are set up before the thread starts, so nothing else touches
  // the loop's state yet. The thread holds its own reference to the state.
  impl_->reload();
  impl_->recheck();
  impl_->sweep();
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

GatewayDNS::~GatewayDNS() {
  impl_->work.reset();
  // The timers renew themselves, so run would not return by itself; without the stop the join
  // below would wait forever.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Runs apply on the loop thread and returns once it is done, which is why capturing by reference
// is sound. Calling it from the loop thread itself would deadlock, as the posted work could not
// start.
void GatewayDNS::serve(std::vector<GatewayDNSNetwork> networks) {
  std::promise<void> done;
  auto applied = done.get_future();
  asio::post(impl_->io, [&] {
    impl_->apply(networks);
    done.set_value();
  });
  applied.wait();
}

// Returns a copy of the full list from the file, including resolvers that retarget leaves out
// because they are served gateways.
std::vector<DNSResolverAddress> GatewayDNS::resolvers() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->resolvers;
}

}  // namespace hostservice::network
