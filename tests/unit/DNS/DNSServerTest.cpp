// The DNS server: name table, wire format, local answers, forwarding and who may ask.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "DNS/KeelbridgeDNSServer.hpp"
#include "DNSTestSupport.hpp"

namespace keelbridge {
namespace {

using test::Bytes;
using test::query;
using IPv4 = KeelbridgeDNSServer::IPv4;

// Only for texts that parse, since the optional is dereferenced unchecked.
IPv4 ip(const char* text) { return *KeelbridgeDNSServer::parseIPv4(text); }

// A logger whose text a test can read back. The sink keeps a reference to out, so out is declared
// first and destroyed last. For the same reason a test declares this object before the server that
// logs to it.
struct CapturedLog {
  std::ostringstream out;
  std::shared_ptr<spdlog::logger> logger =
      std::make_shared<spdlog::logger>("keelbridge.dns", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
};

// A free UDP port on this host (probed, then released).
int freePort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  // The port stays 0, which asks the kernel for any free one; getsockname then writes the chosen
  // port into addr.
  addr.sin_family = AF_INET;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// ---- name table

TEST(DNSNameTable, RegistrationPerSubnetAndOwnership) {
  CapturedLog log;
  KeelbridgeDNSServer dns(log.logger);
  // The name is stored in lower case and without its final dot, as the lookup and the log line
  // below show.
  dns.registerName("Web.", {"192.168.64.5/24"});
  EXPECT_EQ(dns.lookupAddress("web", ip("192.168.64.9")), ip("192.168.64.5"));
  EXPECT_NE(log.out.str().find("[dns] registered web → 192.168.64.5/24"), std::string::npos);

  dns.registerName("app", {"10.0.0.5/24", "192.168.64.3/24"});
  EXPECT_EQ(dns.lookupAddress("app", ip("192.168.64.20")), ip("192.168.64.3"));
  EXPECT_EQ(dns.lookupAddress("app", ip("127.0.0.1")), ip("10.0.0.5"));
  // Same subnet replaces; the other subnet's entry stays.
  dns.registerName("app", {"192.168.64.7/24"});
  EXPECT_EQ(dns.addresses("app"), (std::vector<std::string>{"10.0.0.5", "192.168.64.7"}));
  dns.unregisterIfOwned("app", "10.0.0.5");
  EXPECT_EQ(dns.addresses("app"), std::vector<std::string>{"192.168.64.7"});

  // A prefix on the expected address is ignored; the last entry takes the name with it.
  dns.unregisterIfOwned("web", "192.168.64.5/24");
  EXPECT_FALSE(dns.listEntries().contains("web"));
  EXPECT_EQ(dns.listEntries(), (std::map<std::string, std::string>{{"app", "192.168.64.7"}}));
}

TEST(DNSNameTable, UnusableTextsChangeNothing) {
  CapturedLog log;
  KeelbridgeDNSServer dns(log.logger);
  // A host name, an IPv6 address and an address of three octets: with no usable text among them,
  // not even an empty entry is made for the name, and nothing is logged.
  dns.registerName("ghost", {"db.local", "fd00::2/64", "10.1.2"});
  EXPECT_TRUE(dns.listEntries().empty());
  dns.unregisterIfOwned("ghost", "not-an-address");
  EXPECT_TRUE(log.out.str().empty());

  // Prefix 33 keeps the address without a subnet; a bare address then replaces it.
  dns.registerName("db", {"10.0.0.9/33"});
  dns.registerName("db", {"10.0.0.10"});
  EXPECT_EQ(dns.addresses("db"), std::vector<std::string>{"10.0.0.10"});
  dns.unregisterIfOwned("db", "10.0.0.9");  // owns nothing any more
  EXPECT_EQ(dns.addresses("db"), std::vector<std::string>{"10.0.0.10"});
}

// The network is the address with the bits after the prefix cleared. A /9 keeps one bit of the
// second octet, so 255 becomes 128; a /20 keeps the upper four bits of the third, so 64 stays 64.
// Prefix 0 clears everything, and a prefix above 32 acts like 32.
TEST(DNSNameTable, NetworkAddress) {
  struct Case {
    const char* address;
    int prefix;
    const char* network;
  } cases[] = {{"192.168.64.77", 24, "192.168.64.0"}, {"192.168.64.77", 20, "192.168.64.0"},
               {"10.255.1.1", 9, "10.128.0.0"},     {"10.1.2.3", 0, "0.0.0.0"},
               {"10.1.2.3", 32, "10.1.2.3"},        {"10.1.2.3", 40, "10.1.2.3"}};
  for (const auto& c : cases)
    EXPECT_EQ(KeelbridgeDNSServer::networkAddress(ip(c.address), static_cast<std::uint8_t>(c.prefix)), ip(c.network))
        << c.address << "/" << c.prefix;
}

TEST(DNSNameTable, OnlyLoopbackAndKnownSubnetsMayAsk) {
  KeelbridgeDNSServer dns;
  EXPECT_TRUE(dns.isAllowedClient(ip("127.0.0.1")));
  EXPECT_TRUE(dns.isAllowedClient(ip("127.3.0.1")));
  EXPECT_FALSE(dns.isAllowedClient(ip("203.0.113.7")));
  EXPECT_FALSE(dns.isAllowedClient(ip("192.168.20.4")));
  dns.registerName("web", {"192.168.20.2/24"});
  EXPECT_TRUE(dns.isAllowedClient(ip("192.168.20.4")));
  dns.allowSubnet("192.168.30.2/24");
  EXPECT_TRUE(dns.isAllowedClient(ip("192.168.30.200")));
  EXPECT_FALSE(dns.isAllowedClient(ip("192.168.31.1")));
  dns.allowSubnet("192.168.40.1");  // no prefix: nothing is opened
  EXPECT_FALSE(dns.isAllowedClient(ip("192.168.40.1")));
}

// ---- wire format

TEST(DNSWire, ParseQuestion) {
  auto withBytes = [](Bytes m, std::initializer_list<std::uint8_t> more) {
    m.insert(m.end(), more);
    return m;
  };
  // Twelve zero bytes stand for the header. The question count in them is 0, yet the root case
  // still parses, so parseQuestion goes by the offset it is given and not by the count.
  Bytes header(12, 0);
  // An empty name means that parsing must fail, and the type is then not compared. In the root
  // case the first zero ends the name at once, followed by type 2 and class 1. Length 5 promises
  // five bytes where only two follow. A label that is not valid UTF-8 becomes empty text but keeps
  // its dot, which gives ".com".
  struct Case {
    const char* what;
    Bytes message;
    std::optional<std::string> name;
    std::uint16_t type;
  } cases[] = {
      {"two labels", query("web.local", 1), "web.local", 1},
      {"single label AAAA", query("db", 28), "db", 28},
      {"root", withBytes(header, {0, 0, 2, 0, 1}), "", 2},
      {"compression pointer", withBytes(header, {0xC0, 0x0C, 0, 1, 0, 1}), std::nullopt, 0},
      {"label past the end", withBytes(header, {5, 'a', 'b'}), std::nullopt, 0},
      {"no terminating zero", withBytes(header, {1, 'a'}), std::nullopt, 0},
      {"missing QCLASS", withBytes(header, {1, 'a', 0, 0, 1, 0}), std::nullopt, 0},
      {"invalid UTF-8 label", withBytes(header, {1, 0xFF, 3, 'c', 'o', 'm', 0, 0, 1, 0, 1}), ".com", 1},
  };
  for (const auto& c : cases) {
    auto q = KeelbridgeDNSServer::parseQuestion(c.message, 12);
    ASSERT_EQ(q.has_value(), c.name.has_value()) << c.what;
    if (!q) continue;
    EXPECT_EQ(q->name, *c.name) << c.what;
    EXPECT_EQ(q->type, c.type) << c.what;
    // The end is the offset just past QCLASS, the place where makeQueryPacket cuts a message;
    // nothing follows the question in these cases.
    EXPECT_EQ(q->end, c.message.size()) << c.what;
  }
}

TEST(DNSWire, LocalAnswers) {
  CapturedLog log;
  KeelbridgeDNSServer dns(log.logger);
  dns.registerName("web", {"192.168.64.5/24"});
  dns.registerName("api.shop", {"192.168.64.6/24"});
  const auto client = ip("192.168.64.9");
  enum Kind { A, NXDOMAIN, NODATA, DEFER };
  // A registered name answers type A with its address and other types with an empty success. An
  // unknown name without a dot is settled here too, as NXDOMAIN for A but as an empty success for
  // AAAA. An unknown name with a dot gives no reply and is left for forwarding. The dot alone does
  // not decide: api.shop is registered, so it is answered locally.
  struct Case {
    const char* name;
    std::uint16_t type;
    Kind kind;
  } cases[] = {
      {"WEB.", 1, A},       {"api.shop", 1, A},     {"nope", 1, NXDOMAIN}, {"example.org", 1, DEFER},
      {"web", 28, NODATA},  {"nope", 28, NODATA},   {"api.shop", 28, NODATA}, {"example.org", 28, DEFER},
      {"web", 15, NODATA},  {"example.org", 15, DEFER},
  };
  for (const auto& c : cases) {
    auto q = query(c.name, c.type);
    auto reply = dns.handleLocalQuery(q, client);
    if (c.kind == DEFER) {
      EXPECT_FALSE(reply) << c.name;
      continue;
    }
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ((*reply)[0], 0x12);
    EXPECT_EQ((*reply)[1], 0x34);
    EXPECT_EQ((*reply)[2] & 0x81, 0x81) << "QR and the query's RD";
    // The question goes back byte for byte, so the client's own spelling survives although the
    // lookup ignores case.
    EXPECT_EQ(Bytes(reply->begin() + 12, reply->begin() + static_cast<std::ptrdiff_t>(q.size())),
              Bytes(q.begin() + 12, q.end()))
        << "question copied";
    switch (c.kind) {
      case A: {
        EXPECT_EQ((*reply)[2] & 0x04, 0x04) << "AA";
        EXPECT_EQ((*reply)[7], 1);
        // The record takes 2 + 2 + 2 + 4 + 2 + 4 = 16 bytes: a pointer to the name at offset 12,
        // type 1, class 1, a lifetime of 0x1E = 30 seconds, the length 4 and the address.
        Bytes record(reply->end() - 16, reply->end());
        EXPECT_EQ(record, (Bytes{0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 0x1E, 0, 4, 192, 168, 64,
                                 static_cast<std::uint8_t>(std::string(c.name) == "WEB." ? 5 : 6)}));
        break;
      }
      case NXDOMAIN:
        EXPECT_EQ(test::rcode(*reply), 3);
        EXPECT_EQ((*reply)[2] & 0x04, 0) << "no AA";
        // No record follows, so header and question are the whole reply.
        EXPECT_EQ(reply->size(), q.size());
        break;
      case NODATA:
        EXPECT_EQ(test::rcode(*reply), 0);
        EXPECT_EQ((*reply)[2] & 0x04, 0x04);
        EXPECT_EQ(reply->size(), q.size());
        break;
      default:
        break;
    }
  }
  EXPECT_NE(log.out.str().find("[dns] A web → 192.168.64.5 (local)"), std::string::npos);
  EXPECT_NE(log.out.str().find("[dns] nope not in table (local NXDOMAIN)"), std::string::npos);
}

TEST(DNSWire, MalformedAndNonQueries) {
  KeelbridgeDNSServer dns;
  const auto client = ip("127.0.0.1");
  auto response = query("web", 1);
  // The QR bit marks a response. Answering responses could set two servers replying to each other
  // without end.
  response[2] |= 0x80;
  auto notify = query("web", 1);
  // OPCODE lies three bits up in this byte, so 4 becomes 4 << 3 = 0x20.
  notify[2] = 0x20;  // OPCODE 4
  Bytes compressed(12, 0);
  compressed[5] = 1;
  compressed.insert(compressed.end(), {0xC0, 0x0C, 0, 1, 0, 1});
  EXPECT_FALSE(dns.handleLocalQuery(response, client));
  EXPECT_FALSE(dns.handleLocalQuery(notify, client));
  // One byte short of a DNS header, so there is nothing to build a reply from.
  EXPECT_FALSE(dns.handleLocalQuery(Bytes(11, 0), client));
  EXPECT_FALSE(dns.handleLocalQuery(compressed, client)) << "deferred: forwarded as received";

  // The third argument is QDCOUNT. Two questions give FORMERR, code 1, as a bare header: 0x81 is
  // QR with the query's RD, and the counts are all zero because no question is copied back.
  auto formerr = dns.handleLocalQuery(query("web", 1, 2), client);
  ASSERT_TRUE(formerr);
  EXPECT_EQ(*formerr, (Bytes{0x12, 0x34, 0x81, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}));
  // QDCOUNT 0 still reads the question.
  dns.registerName("web", {"10.0.0.2/24"});
  auto zero = dns.handleLocalQuery(query("web", 1, 0), client);
  ASSERT_TRUE(zero);
  EXPECT_EQ((*zero)[7], 1);
}

TEST(DNSWire, ForwardedQueryKeepsOnlyTheFirstQuestion) {
  auto q = query("example.org", 1);
  // Taken before the option record is appended, so it marks where the first question ends.
  const auto questionEnd = q.size();
  q[11] = 1;  // ARCOUNT 1: an EDNS option record follows
  q.insert(q.end(), {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0});
  auto forwarded = KeelbridgeDNSServer::makeQueryPacket(q, questionEnd);
  EXPECT_EQ(forwarded.size(), questionEnd);
  // ARCOUNT has to be cleared along with the record, or the packet would announce one that it
  // lacks. ID, flags and QDCOUNT, the first six bytes, stay as the client sent them.
  EXPECT_EQ(forwarded[11], 0);
  EXPECT_EQ(Bytes(forwarded.begin(), forwarded.begin() + 6), Bytes(q.begin(), q.begin() + 6));
}

// ---- forwarding

Bytes answerWithSize(const Bytes& q, std::size_t size, int rcode = 0) {
  // Starting from the query keeps its ID and question, so the reply matches the request.
  Bytes reply = q;
  reply[2] |= 0x80;
  reply[3] = static_cast<std::uint8_t>(rcode);
  // Zero bytes pad the reply to the wanted size; the maximum keeps a small size from cutting into
  // the question.
  reply.resize(std::max(size, q.size()), 0);
  return reply;
}

TEST(DNSForwarding, RepliesRelayedAndOversizedCutToTC) {
  test::LoopbackUpstream small([](const Bytes& q) { return answerWithSize(q, 100); });
  test::LoopbackUpstream large([](const Bytes& q) { return answerWithSize(q, 1400); });
  KeelbridgeDNSServer dns;

  dns.setUpstream("127.0.0.1", small.port());
  auto q = query("example.org", 1);
  auto reply = test::run(dns.handleQuery(q, ip("127.0.0.1")));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->size(), 100u);
  EXPECT_EQ((*reply)[0], 0x12);

  dns.setUpstream("127.0.0.1", large.port());
  reply = test::run(dns.handleQuery(q, ip("127.0.0.1")));
  ASSERT_TRUE(reply);
  // A reply of 1400 bytes is too big to relay and is not cut in the middle of a record. Only
  // header and question remain, with TC telling the client that the answer is incomplete, and the
  // answer count drops to 0 to match.
  EXPECT_LE(reply->size(), KeelbridgeDNSServer::maxUDPReply);
  EXPECT_EQ((*reply)[2] & 0x02, 0x02) << "TC";
  EXPECT_EQ(reply->size(), q.size()) << "header and question only";
  auto question = KeelbridgeDNSServer::parseQuestion(*reply, 12);
  ASSERT_TRUE(question);
  EXPECT_EQ(question->name, "example.org");
  EXPECT_EQ((*reply)[5], 1);
  EXPECT_EQ((*reply)[7], 0);
}

TEST(DNSForwarding, SystemResolversInOrder) {
  // Sizes 40, 41 and 42 show whose reply was relayed. They exceed the 29 bytes of the query, 12 of
  // header, 13 of name and 4 of type and class, so the padding reaches them exactly.
  test::LoopbackUpstream failing([](const Bytes& q) { return answerWithSize(q, 40, 2); });
  test::LoopbackUpstream refusing([](const Bytes& q) { return answerWithSize(q, 41, 5); });
  test::LoopbackUpstream nxdomain([](const Bytes& q) { return answerWithSize(q, 42, 3); });
  KeelbridgeDNSServer dns;
  auto q = query("example.org", 1);

  // SERVFAIL, code 2, sends the search on to the next resolver, while NXDOMAIN, code 3, is a real
  // answer about the name.
  dns.setSystemResolvers({{"127.0.0.1", failing.port()}, {"127.0.0.1", nxdomain.port()}});
  auto reply = test::run(dns.forwardToUpstream(q));
  ASSERT_TRUE(reply);
  EXPECT_EQ(test::rcode(*reply), 3) << "NXDOMAIN ends the search";

  // Now both fail, the second with REFUSED, code 5, and the earlier reply has to be kept until the
  // list is exhausted.
  dns.setSystemResolvers({{"127.0.0.1", failing.port()}, {"127.0.0.1", refusing.port()}});
  reply = test::run(dns.forwardToUpstream(q));
  ASSERT_TRUE(reply);
  EXPECT_EQ(test::rcode(*reply), 2) << "the first failure is relayed";
  EXPECT_EQ(reply->size(), 40u);
}

TEST(DNSForwarding, SelfPointingUpstreamAnswersServfailOnce) {
  CapturedLog log;
  KeelbridgeDNSServer dns(log.logger);
  // The probed port may be taken again before this call, so the server may move on to a later one;
  // the test goes by the port that start returns.
  auto port = dns.start(freePort(), 10);
  ASSERT_TRUE(port);
  dns.setUpstream("127.0.0.2", *port);
  auto q = query("example.org", 1);
  for (int i = 0; i < 2; ++i) {
    auto reply = test::run(dns.forwardToUpstream(q));
    ASSERT_TRUE(reply);
    EXPECT_EQ(test::rcode(*reply), 2);
    EXPECT_EQ((*reply)[2] & 0x80, 0x80);
    EXPECT_EQ(reply->size(), q.size());
  }
  const auto text = log.out.str();
  const std::string line = "points at this DNS server — answering SERVFAIL instead of forwarding";
  ASSERT_NE(text.find(line), std::string::npos);
  // The first and the last match are the same one, so two refused queries left a single line.
  EXPECT_EQ(text.find(line), text.rfind(line)) << "reported once";
}

TEST(DNSService, AnswersOverUDPOnItsPort) {
  test::LoopbackUpstream upstream([](const Bytes& q) { return answerWithSize(q, 60); });
  CapturedLog log;
  KeelbridgeDNSServer dns(log.logger);
  auto port = dns.start(freePort(), 10);
  ASSERT_TRUE(port);
  EXPECT_EQ(dns.listeningPort(), port);
  EXPECT_NE(log.out.str().find("[dns] listening on 0.0.0.0:" + std::to_string(*port)), std::string::npos);
  dns.setUpstream("127.0.0.1", upstream.port());
  dns.registerName("web", {"192.168.64.5/24"});

  // The question comes from loopback, which may always ask but lies in no registered subnet, so
  // web is answered with its only address.
  auto local = test::exchange(*port, query("web", 1));
  ASSERT_TRUE(local);
  EXPECT_EQ(Bytes(local->end() - 4, local->end()), (Bytes{192, 168, 64, 5}));
  auto forwarded = test::exchange(*port, query("example.org", 1));
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->size(), 60u);
  // Datagrams of 12 bytes or fewer get nothing.
  EXPECT_FALSE(test::exchange(*port, Bytes(12, 0), 300));

  // A second server cannot take the port and moves on.
  CapturedLog other;
  KeelbridgeDNSServer second(other.logger);
  // The second argument limits how many ports are tried, counted from the first: two leave one
  // more after the taken port, and zero, further down, fails without trying any.
  auto next = second.start(*port, 2);
  ASSERT_TRUE(next);
  EXPECT_NE(*next, *port);
  EXPECT_NE(other.out.str().find("[dns] port " + std::to_string(*port) + " unavailable, trying"), std::string::npos);

  KeelbridgeDNSServer none(other.logger);
  EXPECT_FALSE(none.start(*port, 0));
  EXPECT_NE(other.out.str().find("[dns] no available port in " + std::to_string(*port) + "..<"), std::string::npos);
}

}  // namespace
}  // namespace keelbridge
