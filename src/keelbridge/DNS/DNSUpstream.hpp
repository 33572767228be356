#pragma once
// One upstream DNS resolver, how a configured text is read, and the start-up choice.

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace keelbridge {

struct DNSUpstream {
  std::string host;  // canonical dotted-decimal IPv4
  int port = 53;

  bool operator==(const DNSUpstream&) const = default;

  class ParseError : public std::runtime_error {
   public:
    enum class Kind { invalidHost, invalidPort, unusableAddress, empty };
    ParseError(Kind kind, std::string payload);
    Kind kind() const noexcept { return kind_; }
    const std::string& payload() const noexcept { return payload_; }

   private:
    Kind kind_;
    std::string payload_;
  };

  struct Resolution;

  // Reads "<ipv4>[:port]" (port 53 when none); throws ParseError.
  static DNSUpstream parse(std::string_view text);
  // The choice from --dns-upstream (when given) and KEELBRIDGE_DNS_UPSTREAM; never fails.
  static Resolution resolve(const std::optional<std::string>& cliValue,
                            const std::map<std::string, std::string>& environment);
  // True when this upstream is this server itself: same port and a loopback or own address.
  bool pointsAtSelf(int dnsPort, const std::set<std::string>& localAddresses) const;
  // Dotted-decimal IPv4 addresses of the host's interfaces, read afresh.
  static std::set<std::string> localIPv4Addresses();
};

// The start-up choice: an explicit upstream, "auto" (follow the host's resolvers), or neither
// (the default network's gateway); plus a warning to log when a configured value was ignored.
struct DNSUpstream::Resolution {
  std::optional<DNSUpstream> upstream;
  std::optional<std::string> warning;
  bool followSystemResolvers = false;
};

// The public resolver used as the initial and last-resort upstream (port 53).
inline constexpr const char* fallbackUpstreamHost = "1.1.1.1";

// Trims ASCII white space and line breaks at both ends.
std::string trimWhitespace(std::string_view text);

}  // namespace keelbridge
