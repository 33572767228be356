/*
 * Answers DNS queries over UDP from a table of registered names and forwards the others to
 * upstream resolvers. start binds a port and serve runs one receiveLoop per socket on a shared
 * io_context; the loop drops senders that isAllowedClient refuses, tries handleLocalQuery inline
 * and spawns handleQuery for what is left. Both use decide and localReply, and handleQuery goes on
 * to forwardToUpstream and forward. One mutex guards the name table, the allowed subnets and the
 * upstream settings; it is not held across a co_await, so these may change while queries run.
 */
#include "DNS/KeelbridgeDNSServer.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/sinks/null_sink.h>

namespace keelbridge {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// `io` is declared first so that it is destroyed last, after the sockets that refer to it.
struct KeelbridgeDNSServer::Service {
  asio::io_context io;
  // One socket object per receive loop, over duplicates of the bound descriptor.
  std::vector<std::unique_ptr<udp::socket>> sockets;
  std::vector<std::thread> threads;
  // Counts running forwards over all loops; it is atomic because the loops run on different
  // threads.
  std::atomic<std::size_t> inFlight{0};
};

namespace {

std::shared_ptr<spdlog::logger> silentLogger() {
  static auto logger = std::make_shared<spdlog::logger>("keelbridge.dns", std::make_shared<spdlog::sinks::null_sink_mt>());
  return logger;
}

// DNS numbers are big-endian: bytes 0x01 0x02 give 258. The caller must make sure that at + 1 lies
// inside the message.
std::uint16_t read16(const KeelbridgeDNSServer::Bytes& m, std::size_t at) {
  return static_cast<std::uint16_t>((m[at] << 8) | m[at + 1]);
}

// The lead byte fixes how many continuation bytes must follow. 0xC0, 0xC1 and values above 0xF4
// cannot start a character and are refused.
bool isValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra;
    if (c < 0x80)
      extra = 0;
    else if (c >= 0xC2 && c <= 0xDF)
      extra = 1;
    else if (c >= 0xE0 && c <= 0xEF)
      extra = 2;
    else if (c >= 0xF0 && c <= 0xF4)
      extra = 3;
    else
      return false;
    // The character needs extra + 1 bytes, so a lead byte 0xC3 at the very end (1 <= 1) is refused
    // before s[i + 1] is read.
    if (s.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

KeelbridgeDNSServer::KeelbridgeDNSServer(std::shared_ptr<spdlog::logger> log)
    : log_(log ? std::move(log) : silentLogger()) {}

KeelbridgeDNSServer::~KeelbridgeDNSServer() {
  if (!service_) return;
  // The order matters: the threads must have left run() before the sockets go, because the loops
  // use the sockets and this object.
  service_->io.stop();
  for (auto& thread : service_->threads) thread.join();
  service_->sockets.clear();
}

// ---- port and service

std::optional<int> KeelbridgeDNSServer::start(int preferredPort, int maxAttempts) {
  {
    // A repeated call returns the port already in use and binds nothing new.
    std::lock_guard guard(lock_);
    if (listeningPort_) return listeningPort_;
  }
  // Ports are tried upwards: 5300 with 3 attempts gives 5300, 5301 and 5302. A port outside
  // 0-65535 opens no socket but still uses up an attempt.
  for (int i = 0; i < maxAttempts; ++i) {
    const int port = preferredPort + i;
    int fd = port >= 0 && port <= 65535 ? ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0) : -1;
    if (fd >= 0) {
      // No SO_REUSEADDR: on UDP it would let a second server bind the same port and take
      // part of its queries.
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_ANY);
      addr.sin_port = htons(static_cast<std::uint16_t>(port));
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        {
          // The port is stored before serving starts because forward compares upstreams with it to
          // find a loop, from the first query on.
          std::lock_guard guard(lock_);
          listeningPort_ = port;
        }
        // From here the descriptor belongs to the socket object made in serve, which closes it.
        serve(fd, port);
        return port;
      }
      ::close(fd);
    }
    log_->warn("[dns] port {} unavailable, trying {}", port, port + 1);
  }
  log_->error("[dns] no available port in {}..<{}", preferredPort, preferredPort + maxAttempts);
  return std::nullopt;
}

std::optional<int> KeelbridgeDNSServer::listeningPort() const {
  std::lock_guard guard(lock_);
  return listeningPort_;
}

void KeelbridgeDNSServer::serve(int fd, int port) {
  service_ = std::make_unique<Service>();
  service_->sockets.push_back(std::make_unique<udp::socket>(service_->io, udp::v4(), fd));
  // Each loop gets its own socket object because one asio socket must not be used from several
  // threads at once. A failed duplicate just means fewer loops, since the duplicates share one
  // receive queue.
  for (int i = 1; i < serviceThreads; ++i)
    if (int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0); copy >= 0)
      service_->sockets.push_back(std::make_unique<udp::socket>(service_->io, udp::v4(), copy));
  log_->info("[dns] listening on 0.0.0.0:{}", port);
  // The handler holds its own reference to the logger, so it does not need the server object.
  auto onEnd = [log = log_](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log->error("[dns] service stopped: {}", ex.what());
    }
  };
  // The loops are spawned before the threads start, because run() returns at once on a context
  // without work.
  for (auto& socket : service_->sockets) asio::co_spawn(service_->io, receiveLoop(*socket), onEnd);
  for (int i = 0; i < serviceThreads; ++i) service_->threads.emplace_back([this] { service_->io.run(); });
}

// Drains the socket in batches: local answers go back in one batch, the rest are forwarded by
// coroutines on the same loops.
asio::awaitable<void> KeelbridgeDNSServer::receiveLoop(boost::asio::ip::udp::socket& socket) {
  constexpr std::size_t batch = 32;
  constexpr std::size_t bufferSize = 4096;
  const int fd = socket.native_handle();
  // Each loop has one block of 32 * 4096 = 131072 bytes, reused for every batch; datagram i starts
  // at i * 4096.
  std::vector<std::uint8_t> storage(batch * bufferSize);
  std::array<mmsghdr, batch> in{};
  std::array<iovec, batch> inVectors{};
  std::array<sockaddr_in, batch> senders{};
  std::array<mmsghdr, batch> out{};
  std::array<iovec, batch> outVectors{};
  std::array<Bytes, batch> replies;
  for (;;) {
    // This waits for readability and reads nothing, which leaves the datagrams for recvmmsg to
    // take in one call.
    co_await socket.async_wait(udp::socket::wait_read, asio::use_awaitable);
    // After 64 rounds, at most 2048 datagrams, the loop goes back to waiting, so a busy socket
    // cannot keep the forwards on these threads from running.
    for (int round = 0; round < 64; ++round) {
      for (std::size_t i = 0; i < batch; ++i) {
        inVectors[i] = {storage.data() + i * bufferSize, bufferSize};
        // The kernel writes lengths and flags into these headers, so each round must set them up
        // again.
        in[i] = {};
        in[i].msg_hdr.msg_name = &senders[i];
        in[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        in[i].msg_hdr.msg_iov = &inVectors[i];
        in[i].msg_hdr.msg_iovlen = 1;
      }
      const int received = ::recvmmsg(fd, in.data(), batch, MSG_DONTWAIT, nullptr);
      // An empty queue (EAGAIN) and an error both lead back to the wait.
      if (received <= 0) break;
      unsigned answered = 0;
      for (int i = 0; i < received; ++i) {
        const auto length = in[i].msg_len;
        // Datagrams that did not fit are dropped rather than read cut short.
        if (length < smallestDatagram || (in[i].msg_hdr.msg_flags & MSG_TRUNC) || senders[i].sin_family != AF_INET)
          continue;
        IPv4 client;
        // The address is already in network order, so the copied bytes read a, b, c, d whatever
        // the host's byte order.
        std::memcpy(client.data(), &senders[i].sin_addr.s_addr, 4);
        if (!isAllowedClient(client)) continue;
        const auto* data = storage.data() + static_cast<std::size_t>(i) * bufferSize;
        Bytes query(data, data + length);
        if (auto reply = handleLocalQuery(query, client)) {
          // Replies are packed by `answered`, not by `i`, because sendmmsg takes a run without
          // gaps. The vectors and sender slots they point to must stay unchanged until that call.
          replies[answered] = std::move(*reply);
          outVectors[answered] = {replies[answered].data(), replies[answered].size()};
          out[answered] = {};
          out[answered].msg_hdr.msg_name = &senders[i];
          out[answered].msg_hdr.msg_namelen = sizeof(sockaddr_in);
          out[answered].msg_hdr.msg_iov = &outVectors[answered];
          out[answered].msg_hdr.msg_iovlen = 1;
          ++answered;
          continue;
        }
        // Byte 2 holds the response bit (0x80), the opcode (0x78) and three flags, so a value
        // above 7 is a response or another operation. Answering responses could set two servers
        // replying to each other.
        if (query[2] > 7) continue;  // not a standard query: never answered
        if (service_->inFlight.load() >= maxInFlightForwards) continue;  // the client retries
        ++service_->inFlight;
        // Sender and query travel by value because the next round overwrites the buffers while
        // this forward is still waiting.
        auto work = [this, fd, sender = senders[i], query = std::move(query), client]() mutable -> asio::awaitable<void> {
          auto reply = co_await handleQuery(std::move(query), client);
          if (reply)
            ::sendto(fd, reply->data(), reply->size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&sender),
                     sizeof sender);
          --service_->inFlight;
        };
        // Its own strand: the receive and its time-out race within one forward.
        asio::co_spawn(asio::make_strand(service_->io), std::move(work), asio::detached);
      }
      // A full send buffer drops replies like the network would; the clients ask again.
      if (answered > 0) ::sendmmsg(fd, out.data(), answered, MSG_DONTWAIT);
      // A batch that is not full means the queue was drained, which saves a call that would find
      // nothing.
      if (static_cast<std::size_t>(received) < batch) break;
    }
  }
}

// ---- upstream state

KeelbridgeDNSServer::Upstream KeelbridgeDNSServer::upstream() const {
  // Host, port and flag are read under one lock, so a setUpstream in between cannot pair an old
  // host with a new port.
  std::lock_guard guard(lock_);
  return {upstreamHost_, upstreamPort_, hasConfiguredUpstream_};
}

void KeelbridgeDNSServer::setUpstream(std::string host, int port) {
  std::lock_guard guard(lock_);
  upstreamHost_ = std::move(host);
  upstreamPort_ = port;
}

bool KeelbridgeDNSServer::hasConfiguredUpstream() const {
  std::lock_guard guard(lock_);
  return hasConfiguredUpstream_;
}

void KeelbridgeDNSServer::setHasConfiguredUpstream(bool value) {
  std::lock_guard guard(lock_);
  hasConfiguredUpstream_ = value;
}

void KeelbridgeDNSServer::setSystemResolvers(std::vector<DNSUpstream> resolvers) {
  // A list with entries takes precedence over the single upstream in forwardToUpstream; an empty
  // list brings the single one back.
  std::lock_guard guard(lock_);
  systemResolvers_ = std::move(resolvers);
}

std::vector<DNSUpstream> KeelbridgeDNSServer::systemResolvers() const {
  std::lock_guard guard(lock_);
  return systemResolvers_;
}

int dnsPortFromEnvironment(const char* value) {
  if (!value) return defaultDNSPort;
  std::string_view text(value);
  // from_chars accepts no plus sign, so one is removed first: "+5300" gives 5300, while "++5300"
  // gives the default.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long port = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Anything that is not a whole number within 1-65535 counts as unset; never wraps.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || port < 1 || port > 65535)
    return defaultDNSPort;
  return static_cast<int>(port);
}

// ---- name table

std::string KeelbridgeDNSServer::normalizeName(std::string_view name) {
  // "Web.Local." becomes "web.local". Table keys and lookups must both pass through here to meet;
  // bytes outside A-Z stay as they are, independent of the locale.
  std::string result(name);
  for (auto& c : result)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  while (!result.empty() && result.back() == '.') result.pop_back();
  return result;
}

std::optional<KeelbridgeDNSServer::IPv4> KeelbridgeDNSServer::parseIPv4(std::string_view text) {
  std::string_view first = text;
  for (std::size_t start = 0; start <= text.size();) {
    auto slash = text.find('/', start);
    auto piece = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!piece.empty()) {
      first = piece;
      break;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string host(first);
  in_addr addr{};
  if (::inet_pton(AF_INET, host.c_str(), &addr) != 1) return std::nullopt;
  IPv4 ip;
  std::memcpy(ip.data(), &addr.s_addr, 4);
  return ip;
}

KeelbridgeDNSServer::IPv4 KeelbridgeDNSServer::networkAddress(const IPv4& ip, std::uint8_t prefixLength) {
  IPv4 result{};
  for (int i = 0; i < 4; ++i) {
    if (prefixLength >= 8 * (i + 1))
      result[i] = ip[i];
    else if (prefixLength > 8 * i)
      result[i] = static_cast<std::uint8_t>(ip[i] & (0xFF << (8 - (prefixLength - 8 * i))));
  }
  return result;
}

std::string KeelbridgeDNSServer::formatIPv4(const IPv4& ip) {
  return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
}

namespace {

// "a.b.c.d[/n]" split at the first "/" with empty pieces dropped; the subnet only for n <= 32.
std::optional<KeelbridgeDNSServer::AddressEntry> parseRegistration(std::string_view text) {
  std::vector<std::string_view> pieces;
  auto slash = text.find('/');
  for (auto piece : {text.substr(0, slash), slash == std::string_view::npos ? std::string_view{} : text.substr(slash + 1)})
    if (!piece.empty()) pieces.push_back(piece);
  if (pieces.empty()) return std::nullopt;
  auto ip = KeelbridgeDNSServer::parseIPv4(pieces[0]);
  if (!ip || pieces[0].find('/') != std::string_view::npos) return std::nullopt;
  KeelbridgeDNSServer::AddressEntry entry;
  entry.ip = *ip;
  if (pieces.size() == 2) {
    auto digits = pieces[1];
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (!digits.empty() && ec == std::errc() && ptr == digits.data() + digits.size() && value <= 32)
      entry.subnet = KeelbridgeDNSServer::Subnet{KeelbridgeDNSServer::networkAddress(*ip, static_cast<std::uint8_t>(value)),
                                                 static_cast<std::uint8_t>(value)};
  }
  return entry;
}

}  // namespace

void KeelbridgeDNSServer::registerName(const std::string& hostname, const std::vector<std::string>& ips) {
  std::vector<AddressEntry> parsed;
  for (const auto& text : ips)
    if (auto entry = parseRegistration(text)) parsed.push_back(*entry);
  // When no address can be read, the name keeps its existing entries.
  if (parsed.empty()) return;
  // The first address marks every entry of this call, so unregisterIfOwned with that one address
  // removes them together.
  for (auto& entry : parsed) entry.owner = parsed.front().ip;
  std::lock_guard guard(lock_);
  auto name = normalizeName(hostname);
  auto list = entries_[name];
  for (const auto& entry : parsed) {
    std::erase_if(list, [&](const AddressEntry& e) { return e.subnet == entry.subnet; });
    list.push_back(entry);
    // Registering also lets clients of that subnet ask; unregisterIfOwned leaves this permission
    // standing.
    if (entry.subnet) allowedSubnets_.insert(*entry.subnet);
  }
  entries_[name] = std::move(list);
  log_->info("[dns] registered {} → {}", name, fmt::join(ips, ", "));
}

void KeelbridgeDNSServer::unregisterIfOwned(const std::string& hostname, const std::string& expectedIP) {
  std::lock_guard guard(lock_);
  auto name = normalizeName(hostname);
  auto owner = parseIPv4(expectedIP);
  if (!owner) return;
  auto it = entries_.find(name);
  if (it == entries_.end()) return;
  // Matching on the owner lets a late removal of an old registration leave entries that a newer
  // one has put under the same name.
  auto removed = std::erase_if(it->second, [&](const AddressEntry& e) { return e.owner == *owner; });
  if (removed == 0) return;
  // An empty list must not stay behind: decide takes the mere presence of the name as known and
  // would answer AAAA queries with no data.
  if (it->second.empty()) entries_.erase(it);
  log_->info("[dns] unregistered {}", name);
}

std::map<std::string, std::string> KeelbridgeDNSServer::listEntries() const {
  std::lock_guard guard(lock_);
  std::map<std::string, std::string> result;
  // One address stands for each name here, the first in its list; addresses() gives them all.
  for (const auto& [name, list] : entries_)
    if (!list.empty()) result.emplace(name, formatIPv4(list.front().ip));
  return result;
}

std::optional<KeelbridgeDNSServer::IPv4> KeelbridgeDNSServer::lookupAddress(const std::string& name,
                                                                             const IPv4& clientIP) const {
  // `name` must already be normalised, as decide does it.
  std::lock_guard guard(lock_);
  auto it = entries_.find(name);
  if (it == entries_.end() || it->second.empty()) return std::nullopt;
  for (const auto& entry : it->second)
    if (entry.subnet && networkAddress(clientIP, entry.subnet->prefixLength) == entry.subnet->network) return entry.ip;
  return it->second.front().ip;
}

std::vector<std::string> KeelbridgeDNSServer::addresses(const std::string& hostname) const {
  std::lock_guard guard(lock_);
  std::vector<std::string> result;
  if (auto it = entries_.find(normalizeName(hostname)); it != entries_.end())
    for (const auto& entry : it->second) result.push_back(formatIPv4(entry.ip));
  return result;
}

void KeelbridgeDNSServer::allowSubnet(const std::string& cidr) {
  auto entry = parseRegistration(cidr);
  if (!entry || !entry->subnet) return;
  std::lock_guard guard(lock_);
  allowedSubnets_.insert(*entry->subnet);
}

bool KeelbridgeDNSServer::isAllowedClient(const IPv4& clientIP) const {
  // Loopback clients are admitted without a registered subnet and without taking the lock.
  if (clientIP[0] == 127) return true;
  std::lock_guard guard(lock_);
  for (const auto& subnet : allowedSubnets_)
    if (networkAddress(clientIP, subnet.prefixLength) == subnet.network) return true;
  return false;
}

// ---- wire format

std::optional<KeelbridgeDNSServer::Question> KeelbridgeDNSServer::parseQuestion(const Bytes& message,
                                                                                std::size_t offset) {
  std::vector<std::string> labels;
  std::size_t at = offset;
  for (;;) {
    // Lengths come from the sender, so each is checked against the message end before the bytes
    // behind it are read.
    if (at >= message.size()) return std::nullopt;
    const std::uint8_t length = message[at];
    if (length == 0) break;
    // From 0xC0 on the byte is a compression pointer; none is followed, so the walk only moves
    // forward and must end.
    if (length >= 0xC0) return std::nullopt;
    if (at + 1 + length > message.size()) return std::nullopt;
    std::string label(message.begin() + static_cast<std::ptrdiff_t>(at + 1),
                      message.begin() + static_cast<std::ptrdiff_t>(at + 1 + length));
    // A label that is not UTF-8 becomes empty but keeps its place, so the dots between the labels
    // remain.
    labels.push_back(isValidUTF8(label) ? std::move(label) : std::string());
    at += 1 + length;
  }
  ++at;
  // Type and class, two bytes each, must follow the name.
  if (at + 4 > message.size()) return std::nullopt;
  Question question;
  question.name = fmt::format("{}", fmt::join(labels, "."));
  question.type = read16(message, at);
  // The offset just past the question, up to which the packet builders copy. For "web" at offset
  // 12 the name takes 5 bytes and the end is 17 + 4 = 21.
  question.end = at + 4;
  return question;
}

KeelbridgeDNSServer::Bytes KeelbridgeDNSServer::makeResponseHeader(const Bytes& query) {
  // Expects a query of at least 12 bytes. The id is copied so the client can match the reply, the
  // response bit is set, the recursion-desired bit is kept, and the counts other than the question
  // count stay 0.
  Bytes header(12, 0);
  header[0] = query[0];
  header[1] = query[1];
  header[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x01));
  header[4] = query[4];
  header[5] = query[5];
  return header;
}

KeelbridgeDNSServer::Bytes KeelbridgeDNSServer::makeResponsePacket(const Bytes& query, std::size_t questionEnd) {
  auto packet = makeResponseHeader(query);
  // The question goes back byte for byte, in the client's own letter case. Records after it are
  // left out, which fits the zero counts.
  packet.insert(packet.end(), query.begin() + 12, query.begin() + static_cast<std::ptrdiff_t>(questionEnd));
  return packet;
}

KeelbridgeDNSServer::Bytes KeelbridgeDNSServer::buildAResponse(Bytes packet, const IPv4& ip) {
  packet[2] |= 0x04;
  // Sets the low byte of the answer count; the high byte must still be 0, as makeResponseHeader
  // leaves it.
  packet[7] = 1;
  const std::uint8_t record[] = {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1E, 0x00, 0x04};
  packet.insert(packet.end(), std::begin(record), std::end(record));
  packet.insert(packet.end(), ip.begin(), ip.end());
  return packet;
}

KeelbridgeDNSServer::Bytes KeelbridgeDNSServer::buildFormerrResponse(const Bytes& query) {
  auto header = makeResponseHeader(query);
  header[3] |= 0x01;
  // No question is copied into this reply, so the count taken from the query has to be cleared.
  header[4] = 0;
  header[5] = 0;
  return header;
}

KeelbridgeDNSServer::Bytes KeelbridgeDNSServer::makeQueryPacket(const Bytes& query, std::size_t questionEnd) {
  Bytes packet(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(questionEnd));
  // Records after the question were cut off, so their three counts must be 0 or the upstream would
  // look for data that is not there.
  std::fill(packet.begin() + 6, packet.begin() + 12, 0);
  return packet;
}

KeelbridgeDNSServer::Bytes KeelbridgeDNSServer::buildServfail(const Bytes& query) {
  Bytes reply = query;
  reply[2] |= 0x80;
  // Keeps the upper four bits and puts code 2 in the lower four. The caller must pass at least 4
  // bytes.
  reply[3] = static_cast<std::uint8_t>((reply[3] & 0xF0) | 0x02);
  return reply;
}

KeelbridgeDNSServer::Bytes KeelbridgeDNSServer::truncatedReply(const Bytes& reply, const Bytes& forwardedQuery) {
  // The question comes from the query that was sent, whose end is known, and not from the
  // oversized reply. If it cannot be parsed, the result is a bare header with a question count of
  // 0.
  auto question = parseQuestion(forwardedQuery, 12);
  const std::size_t end = question ? question->end : 12;
  Bytes packet(reply.begin(), reply.begin() + 12);
  packet[2] |= 0x02;  // TC: the client asks again over a transport that fits
  packet[4] = 0;
  packet[5] = question ? 1 : 0;
  std::fill(packet.begin() + 6, packet.begin() + 12, 0);
  packet.insert(packet.end(), forwardedQuery.begin() + 12, forwardedQuery.begin() + static_cast<std::ptrdiff_t>(end));
  return packet;
}

// ---- answering

KeelbridgeDNSServer::Decision KeelbridgeDNSServer::decide(const Question& question, const IPv4& clientIP,
                                                          std::optional<IPv4>& address) const {
  const auto name = normalizeName(question.name);
  const bool dotted = name.find('.') != std::string::npos;
  if (question.type == 1) {
    address = lookupAddress(name, clientIP);
    if (address) return Decision::answer;
    // An unknown name without a dot can belong only to this table, so it is refused here and not
    // sent upstream; "example.org" is forwarded.
    return dotted ? Decision::forward : Decision::nxdomain;
  }
  if (question.type == 28) {
    if (!dotted) return Decision::nodata;
    std::lock_guard guard(lock_);
    // A registered name has no IPv6 address but does exist. Saying NXDOMAIN could make a client
    // that asks for A and AAAA together give up on the name.
    return entries_.contains(name) ? Decision::nodata : Decision::forward;
  }
  return dotted ? Decision::forward : Decision::nodata;
}

std::optional<KeelbridgeDNSServer::Bytes> KeelbridgeDNSServer::localReply(const Bytes& query, const Question& question,
                                                                          const IPv4& clientIP, bool deferOthers) {
  std::optional<IPv4> address;
  auto decision = decide(question, clientIP, address);
  // Off the receive loop every type but A and AAAA goes upstream.
  if (!deferOthers && question.type != 1 && question.type != 28) decision = Decision::forward;
  const auto name = normalizeName(question.name);
  switch (decision) {
    case Decision::answer:
      log_->info("[dns] A {} → {} (local)", name, formatIPv4(*address));
      return buildAResponse(makeResponsePacket(query, question.end), *address);
    case Decision::nxdomain: {
      log_->info("[dns] {} not in table (local NXDOMAIN)", name);
      auto packet = makeResponsePacket(query, question.end);
      // Code 3 is NXDOMAIN; makeResponsePacket leaves this byte at 0, so OR is enough.
      packet[3] |= 0x03;
      return packet;
    }
    case Decision::nodata: {
      auto packet = makeResponsePacket(query, question.end);
      // An authoritative reply with code 0 and no answers says that the name has no data of this
      // type.
      packet[2] |= 0x04;
      return packet;
    }
    default:
      // An empty result tells the caller to forward the query.
      return std::nullopt;
  }
}

std::optional<KeelbridgeDNSServer::Bytes> KeelbridgeDNSServer::handleLocalQuery(const Bytes& query,
                                                                                const IPv4& clientIP) {
  // Shorter queries have no full header, and the builders below read it without further checks.
  if (query.size() < 12 || query[2] > 7) return std::nullopt;
  if (read16(query, 4) > 1) return buildFormerrResponse(query);
  auto question = parseQuestion(query, 12);
  // A question that cannot be read is left to handleQuery, which passes the original bytes
  // upstream.
  if (!question) return std::nullopt;
  return localReply(query, *question, clientIP, true);
}

asio::awaitable<std::optional<KeelbridgeDNSServer::Bytes>> KeelbridgeDNSServer::handleQuery(Bytes query,
                                                                                            IPv4 clientIP) {
  // The checks of handleLocalQuery are repeated, so this function gives full answers when called
  // without the receive loop.
  if (query.size() < 12 || query[2] > 7) co_return std::nullopt;
  if (read16(query, 4) > 1) co_return buildFormerrResponse(query);
  auto question = parseQuestion(query, 12);
  if (!question) co_return co_await forwardToUpstream(std::move(query));
  if (auto reply = localReply(query, *question, clientIP, false)) co_return reply;
  auto forwarded = makeQueryPacket(query, question->end);
  co_return co_await forwardToUpstream(std::move(forwarded));
}

asio::awaitable<std::optional<KeelbridgeDNSServer::Bytes>> KeelbridgeDNSServer::forwardToUpstream(Bytes query) {
  // Works on a copy, so a setSystemResolvers during the waits below does not disturb the loop.
  auto resolvers = systemResolvers();
  if (resolvers.empty()) {
    auto current = upstream();
    DNSUpstream single{current.host, current.port};
    co_return co_await forward(std::move(query), std::move(single));
  }
  std::optional<Bytes> remembered;
  for (auto& resolver : resolvers) {
    auto reply = co_await forward(query, resolver);
    if (!reply) continue;
    if (reply->size() < 4) co_return reply;
    const int rcode = (*reply)[3] & 0x0F;
    // SERVFAIL (2) and REFUSED (5) say something about the resolver, not the name, so the next one
    // is asked. Other codes, NXDOMAIN included, are final. If the first resolver is silent, the
    // second refuses and the third fails, the client gets the second's reply.
    if (rcode == 2 || rcode == 5) {
      if (!remembered) remembered = std::move(reply);
      continue;
    }
    co_return reply;
  }
  co_return remembered;
}

asio::awaitable<std::optional<KeelbridgeDNSServer::Bytes>> KeelbridgeDNSServer::forward(Bytes query,
                                                                                        DNSUpstream upstream) {
  using namespace asio::experimental::awaitable_operators;
  const auto port = listeningPort();
  // Forwarding to this server would send each query round in a loop. Comparing the ports first
  // means the interfaces are read only when they could matter.
  if (port && *port == upstream.port && upstream.pointsAtSelf(upstream.port, DNSUpstream::localIPv4Addresses())) {
    bool reported;
    {
      std::lock_guard guard(lock_);
      // Test and set happen under one lock, so the error is logged once for the server's lifetime,
      // however many queries run into it.
      reported = selfForwardReported_;
      selfForwardReported_ = true;
    }
    if (!reported)
      log_->error("[dns] upstream {}:{} points at this DNS server — answering SERVFAIL instead of forwarding",
                  upstream.host, upstream.port);
    if (query.size() < 4) co_return std::nullopt;
    // SERVFAIL tells the client at once, where silence would leave it waiting for its own
    // time-out.
    co_return buildServfail(query);
  }
  boost::system::error_code ec;
  auto address = asio::ip::make_address_v4(upstream.host, ec);
  if (ec || upstream.port < 1 || upstream.port > 65535) co_return std::nullopt;
  auto executor = co_await asio::this_coro::executor;
  // A socket per forward keeps replies to different queries apart without tracking their ids.
  udp::socket socket(executor);
  socket.open(udp::v4(), ec);
  if (ec) co_return std::nullopt;
  // Connecting a UDP socket sends nothing; it makes the kernel deliver only datagrams from this
  // upstream's address and port.
  socket.connect(udp::endpoint(address, static_cast<std::uint16_t>(upstream.port)), ec);
  if (ec) co_return std::nullopt;
  try {
    auto sent = co_await socket.async_send(asio::buffer(query), asio::use_awaitable);
    if (sent != query.size()) co_return std::nullopt;
    // Room for any reply: one longer than a plain UDP answer is cut to a well-formed TC reply.
    Bytes reply(65536);
    asio::steady_timer timer(executor, std::chrono::seconds(upstreamTimeoutSeconds));
    auto receive = socket.async_receive(asio::buffer(reply), asio::use_awaitable);
    auto timeout = timer.async_wait(asio::use_awaitable);
    // The operation that finishes first cancels the other, and index 0 means that the receive won.
    auto race = std::move(receive) || std::move(timeout);
    auto outcome = co_await std::move(race);
    if (outcome.index() != 0) co_return std::nullopt;
    const auto n = std::get<0>(outcome);
    if (n < 1) co_return std::nullopt;
    reply.resize(n);
    // truncatedReply copies a 12-byte header, hence the second condition.
    if (n > maxUDPReply && n >= 12) co_return truncatedReply(reply, query);
    co_return reply;
  } catch (const std::exception&) {
    // To forwardToUpstream a failure looks like a time-out, and it goes on to the next resolver if
    // there is one.
    co_return std::nullopt;
  }
}

}  // namespace keelbridge
