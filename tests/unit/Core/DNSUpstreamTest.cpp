/*
 * Checks how a DNS upstream is read, chosen and guarded against loops, and how the server finds
 * its own port. `parse` turns one text into an address or throws a ParseError, while `resolve`
 * applies it to the flag and then the environment and turns errors into a warning, so a bad
 * setting never stops the program. The server test binds real ports, so its servers must stay
 * alive while others try the same ones.
 */
#include <gtest/gtest.h>

#include "DNS/DNSUpstream.hpp"
#include "DNS/KeelbridgeDNSServer.hpp"

using namespace keelbridge;
using K = DNSUpstream::ParseError::Kind;

TEST(DNSUpstream, ParsesAddressesAndPorts) {
  EXPECT_EQ(DNSUpstream::parse("8.8.8.8"), (DNSUpstream{"8.8.8.8", 53}));
  EXPECT_EQ(DNSUpstream::parse("  9.9.9.9:5353 \n"), (DNSUpstream{"9.9.9.9", 5353}));
  // A leading zero doesn't make the port octal: "053" is 53, the same as the default used when no
  // port is given.
  EXPECT_EQ(DNSUpstream::parse("1.1.1.1:053"), (DNSUpstream{"1.1.1.1", 53}));
}

TEST(DNSUpstream, Refusals) {
  struct Case {
    const char* text;
    K kind;
    // The part at fault, not always the whole input: the port text for a bad port, which is empty
    // after a bare colon, and the address without its port for an unusable address. IPv6 forms
    // come back whole.
    const char* payload;
  };
  const std::vector<Case> cases{
      {"8.8.8.8:", K::invalidPort, ""},
      {"8.8.8.8:0", K::invalidPort, "0"},
      {"8.8.8.8:65536", K::invalidPort, "65536"},
      {"8.8.8.8:+53", K::invalidPort, "+53"},
      {"8.8.8.8:99999999999999999999999", K::invalidPort, "99999999999999999999999"},
      {"[::1]:53", K::invalidHost, "[::1]:53"},
      {"::1", K::invalidHost, "::1"},
      {"dns.example", K::invalidHost, "dns.example"},
      {"1.2.3", K::invalidHost, "1.2.3"},
      {"0.0.0.0", K::unusableAddress, "0.0.0.0"},
      {"255.255.255.255:53", K::unusableAddress, "255.255.255.255"},
      {"   ", K::empty, ""},
  };
  for (const auto& c : cases) {
    try {
      DNSUpstream::parse(c.text);
      // Reached only if nothing was thrown; without it an accepted bad value would pass unnoticed.
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const DNSUpstream::ParseError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.text;
      EXPECT_EQ(e.payload(), c.payload) << c.text;
    }
  }
  try {
    DNSUpstream::parse("x");
  } catch (const DNSUpstream::ParseError& e) {
    EXPECT_STREQ(e.what(),
                 "'x' is not an IPv4 address (hostnames and IPv6 are not supported); expected <ipv4>[:port] or 'auto'");
  }
}

TEST(DNSUpstream, ResolveChoices) {
  using Env = std::map<std::string, std::string>;
  // "auto" in any case sets a flag and leaves `upstream` empty, so callers must look at both
  // fields.
  auto r = DNSUpstream::resolve(std::string("AUTO"), {});
  EXPECT_TRUE(r.followSystemResolvers);
  EXPECT_FALSE(r.upstream || r.warning);

  r = DNSUpstream::resolve(std::nullopt, Env{{"KEELBRIDGE_DNS_UPSTREAM", "Auto"}});
  EXPECT_TRUE(r.followSystemResolvers);

  // A blank variable counts as unset, so there is no warning.
  r = DNSUpstream::resolve(std::nullopt, Env{{"KEELBRIDGE_DNS_UPSTREAM", "   "}});
  EXPECT_FALSE(r.followSystemResolvers || r.upstream || r.warning);

  // With both settings bad, the warning speaks of the variable, the last one tried, and adds that
  // the default gateway is used because no choice is left.
  r = DNSUpstream::resolve(std::string("bad"), Env{{"KEELBRIDGE_DNS_UPSTREAM", "worse"}});
  EXPECT_FALSE(r.upstream);
  EXPECT_EQ(r.warning, "Ignoring invalid KEELBRIDGE_DNS_UPSTREAM: 'worse' is not an IPv4 address (hostnames and IPv6 "
                       "are not supported); expected <ipv4>[:port] or 'auto' — using default network gateway");

  // A bad flag falls through to the variable. The warning then names the flag and leaves out the
  // gateway, since an upstream was found.
  r = DNSUpstream::resolve(std::string("bad"), Env{{"KEELBRIDGE_DNS_UPSTREAM", "9.9.9.9"}});
  EXPECT_EQ(r.upstream, (DNSUpstream{"9.9.9.9", 53}));
  EXPECT_EQ(r.warning, "Ignoring invalid --dns-upstream: 'bad' is not an IPv4 address (hostnames and IPv6 are not "
                       "supported); expected <ipv4>[:port] or 'auto'");

  // A valid flag settles the matter, so the variable's "auto" has no effect.
  r = DNSUpstream::resolve(std::string("8.8.4.4:54"), Env{{"KEELBRIDGE_DNS_UPSTREAM", "auto"}});
  EXPECT_EQ(r.upstream, (DNSUpstream{"8.8.4.4", 54}));
  EXPECT_FALSE(r.followSystemResolvers);
}

TEST(DNSUpstream, PointsAtSelf) {
  // Queries sent to the server's own address and port would come back to it endlessly. A loopback
  // address counts as local even with an empty address set, but the port must match too: the same
  // host on port 53 is a different server.
  EXPECT_TRUE((DNSUpstream{"127.0.0.2", 2054}).pointsAtSelf(2054, {}));
  EXPECT_FALSE((DNSUpstream{"127.0.0.2", 53}).pointsAtSelf(2054, {}));
  EXPECT_TRUE((DNSUpstream{"192.168.1.10", 2054}).pointsAtSelf(2054, {"192.168.1.10"}));
  EXPECT_FALSE((DNSUpstream{"192.168.1.10", 2054}).pointsAtSelf(2054, {"192.168.1.11"}));
  EXPECT_TRUE(DNSUpstream::localIPv4Addresses().count("127.0.0.1"));
}

TEST(DNSPort, FromEnvironment) {
  // Whatever isn't a whole number from 1 to 65535 gives 2054. The two longest values are 2^32 +
  // 2054 and 2^64 + 2054, past the 32-bit and 64-bit ranges. A leading plus is accepted here,
  // unlike in an upstream's port, and a trailing space isn't trimmed.
  const std::vector<std::pair<const char*, int>> cases{
      {nullptr, 2054}, {"", 2054},       {"abc", 2054},   {"5353", 5353}, {"+5353", 5353}, {"1", 1},
      {"65535", 65535}, {"0", 2054},     {"65536", 2054}, {"-1", 2054},   {"4294969350", 2054},
      {"18446744073709553670", 2054},    {"53 ", 2054},   {"5.3", 2054},
  };
  for (const auto& [value, port] : cases) EXPECT_EQ(dnsPortFromEnvironment(value), port) << (value ? value : "unset");
}

TEST(DNSServer, TriesPortsInTurn) {
  KeelbridgeDNSServer first, second;
  // The arguments are the first port and how many to try; the result is the port actually bound,
  // which may be higher if 20540 is taken.
  auto a = first.start(20540, 10);
  ASSERT_TRUE(a);
  // Starts on the port that `first` holds, so it has to move up: if `first` got 20540, this gets
  // 20541 or later.
  auto b = second.start(*a, 10);
  ASSERT_TRUE(b);
  EXPECT_GT(*b, *a);
  KeelbridgeDNSServer third;
  // A single try on an occupied port leaves nowhere to go, and failure is an empty optional, not
  // an exception.
  EXPECT_EQ(third.start(*a, 1), std::nullopt);
  EXPECT_EQ(first.upstream().host, fallbackUpstreamHost);
  EXPECT_EQ(first.upstream().port, 53);
  // Starting alone configures no upstream: the fallback host on port 53 is in place, and this flag
  // tells it apart from a chosen one.
  EXPECT_FALSE(first.upstream().hasConfiguredUpstream);
}
