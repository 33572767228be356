/*
 * Declares the switches, parses argv into a CLIOptions and checks the DNS upstream before handing
 * the options back. Parsing and validation errors meet in one catch, so both print the message
 * with the help text and give the usage status. Nothing here ends the process or acts on the
 * options; the caller does that from the returned variant.
 */
#include "Utilities/Server/CLIOptions.hpp"

#include <CLI/CLI.hpp>
#include <ostream>

#include "DNS/DNSUpstream.hpp"

namespace keelbridge {

std::optional<std::string> CLIOptions::validate() const {
  if (!dnsUpstream) return std::nullopt;
  // The lowered copy serves only the comparison with auto, so AUTO is accepted too. The parser
  // below gets the text as the user typed it, and its result is dropped: the option stays a
  // string.
  std::string lowered = trimWhitespace(*dnsUpstream);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lowered == "auto") return std::nullopt;
  try {
    (void)DNSUpstream::parse(*dnsUpstream);
  } catch (const DNSUpstream::ParseError& e) {
    return std::string("Invalid --dns-upstream: ") + e.what();
  }
  return std::nullopt;
}

nlohmann::ordered_json CLIOptions::toJson() const {
  nlohmann::ordered_json j{{"version", version},
                           {"checkCompatibility", checkCompatibility},
                           {"autoStart", autoStart},
                           {"dockerContext", dockerContext},
                           {"volumeSync", volumeSync}};
  // The key is left out when no upstream was given, so a reader can tell that from a given value.
  if (dnsUpstream) j["dnsUpstream"] = *dnsUpstream;
  return j;
}

std::variant<CLIOptions, int> parseCommandLine(int argc, const char* const* argv, std::ostream& out,
                                               std::ostream& err) {
  CLIOptions options;
  CLI::App app{"", "keelbridge"};
  // This only records the flag; parsing goes on and the caller decides what to do with it.
  app.add_flag("--version", options.version, "Show version");
  // Each switch pair is one option: the last form on the command line wins.
  app.add_flag("--check-compatibility,!--no-check-compatibility", options.checkCompatibility,
               "Check Apple Container compatibility and exit")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_flag("--auto-start,!--no-auto-start", options.autoStart,
               "Start Apple Container's service automatically if it isn't already running")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_flag("--docker-context,!--no-docker-context", options.dockerContext,
               "Create or update the 'keelbridge' Docker context on startup")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("--volume-sync", options.volumeSync,
                 "Sync mode for named volumes: nosync (default, ~1.5x faster for write-heavy workloads), fsync "
                 "(honors guest fsyncs for durability), full (fully synchronous writes). Override per-volume with: "
                 "docker volume create -o sync=fsync <name>")
      ->capture_default_str();
  std::string upstream;
  auto* upstreamOption =
      app.add_option("--dns-upstream", upstream,
                     "Upstream DNS server for non-container names, as an IPv4 address with optional port "
                     "(<ipv4[:port]>, port defaults to 53), or 'auto' to follow the host's DNS resolvers as they "
                     "change. Overrides KEELBRIDGE_DNS_UPSTREAM. Default: the 'default' network's vmnet gateway.")
          ->type_name("ipv4[:port]|auto");

  try {
    app.parse(argc, const_cast<char**>(argv));
    // The count separates an option that was not given from one that was: without it, dnsUpstream
    // would hold an empty string instead of nullopt and validate() would try to parse it.
    if (upstreamOption->count() > 0) options.dnsUpstream = upstream;
    // ValidationError derives from ParseError, so a bad upstream ends in the same handler as an
    // unknown switch.
    if (auto problem = options.validate()) throw CLI::ValidationError(*problem);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp is itself a ParseError, so its handler must stay ahead of the general one, or
    // asking for help would return the usage status.
    out << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    err << "Error: " << e.what() << "\n" << app.help();
    return exitUsage;
  }
  return options;
}

}  // namespace keelbridge
