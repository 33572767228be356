/*
 * Checks which registry hosts are spoken to over plain HTTP and which over HTTPS, how a port is
 * read from a host, and how the choice is made for a whole image reference. HTTPS is the answer
 * for whatever is not recognised as local, malformed hosts included.
 */
#include "Utilities/Bridge/RegistryScheme.hpp"

#include <gtest/gtest.h>

namespace keelbridge {
namespace {

using hostservice::RegistrySchemeKind;

TEST(RegistryScheme, HostTable) {
  const auto http = RegistrySchemeKind::http;
  const auto https = RegistrySchemeKind::https;
  struct Case {
    std::string host;
    std::optional<std::string> domain;
    RegistrySchemeKind scheme;
  } cases[] = {
      {"localhost", {}, http},          {"localhost:5000", {}, http},
      {"LOCALHOST", {}, https},         {"localhost:", {}, https},
      {"registry.test:5000", "test", http}, {"test", "test", https},
      {"registry.test", {}, https},     {"127.0.0.1:5000", {}, http},
      {"10.1.2.3", {}, http},           {"172.16.0.1", {}, http},
      {"172.31.255.255", {}, http},     {"172.32.0.1", {}, https},
      {"192.168.1.10:443", {}, http},   {"192.169.0.1", {}, https},
      {"010.0.0.1", {}, https},         {"10.0.0.1:abc", {}, https},
      {"[::1]:5000", {}, https},        {"[::1", {}, https},
      {"", {}, https},                  {"10.0.0.256", {}, https},
      {"10.0.0", {}, https},            {"10.0.0.1.2", {}, https},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RegistryScheme::scheme(c.host, c.domain), c.scheme) << "'" << c.host << "'";
  }
}

TEST(RegistryScheme, PortOfHost) {
  EXPECT_EQ(RegistryScheme::port("localhost:5000"), 5000);
  // The colons inside the brackets are part of the address; the port starts after "]:". Zero and
  // numbers above 65535 count as no port.
  EXPECT_EQ(RegistryScheme::port("[::1]:5001"), 5001);
  EXPECT_EQ(RegistryScheme::port("localhost"), std::nullopt);
  EXPECT_EQ(RegistryScheme::port("localhost:0"), std::nullopt);
  EXPECT_EQ(RegistryScheme::port("localhost:70000"), std::nullopt);
  EXPECT_EQ(RegistryScheme::port("[::1]"), std::nullopt);
}

TEST(RegistryScheme, ReferenceWithoutRegistryIsHttps) {
  EXPECT_EQ(RegistryScheme::schemeForReference("127.0.0.1:5000/app:1", {}), RegistrySchemeKind::http);
  EXPECT_EQ(RegistryScheme::schemeForReference("docker.io/library/alpine:latest", {}), RegistrySchemeKind::https);
  // No registry host is named here, and the next text does not parse; both fall to https.
  EXPECT_EQ(RegistryScheme::schemeForReference("alpine", {}), RegistrySchemeKind::https);
  EXPECT_EQ(RegistryScheme::schemeForReference("Not A Reference", {}), RegistrySchemeKind::https);
}

}  // namespace
}  // namespace keelbridge
