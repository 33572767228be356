/*
 * Checks how text from users and files becomes typed values: names, capabilities, mounts,
 * addresses, environments, signals, memory sizes and configuration. Most tests hand literal
 * strings straight to a parser and compare what comes back, and several walk a table of cases. Bad
 * input has to surface as a HostError or as an empty result, depending on the function. The tests
 * share no state, and just the two that load configuration files touch the disk, in temporary
 * directories that carry the process id.
 */
#include <hostservice/Error.hpp>
#include <hostservice/Parsers.hpp>
#include <hostservice/SystemConfiguration.hpp>

#include "../HostCommon/ErrorCodeOf.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <fstream>
#include <optional>

using namespace hostservice;
using hosttest::codeOf;

TEST(ContainerName, Rule) {
  struct Case {
    std::string name;
    bool valid;
  };
  // Length must lie between 2 and 63 characters, so "a" and 64 letters fail. Dash, underscore and
  // dot are fine later in a name, but the first character must be a letter or digit: "0a" passes,
  // "-web" does not.
  const Case cases[] = {
      {"ab", true},           {"a", false},        {"web_1.test-2", true}, {"-web", false},
      {"_web", false},        {"/web", false},     {"we b", false},        {std::string(63, 'a'), true},
      {std::string(64, 'a'), false}, {"", false}, {"0a", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ContainerName::isValid(c.name), c.valid) << c.name;
  std::string message;
  EXPECT_EQ(codeOf([] { ContainerName::validate("/bad"); }, &message), ErrorCode::invalidArgument);
  EXPECT_EQ(message, "invalid container name: /bad");
}

TEST(Capabilities, NormalisesAndKeepsAll) {
  auto caps = Capabilities::parse({"net_admin", "CAP_SYS_ADMIN", "all", "NET_ADMIN"}, {"chown"});
  // "net_admin" and "NET_ADMIN" become the same entry and are kept once, at the place of the
  // first. "all" is only upper-cased and gets no CAP_ prefix.
  EXPECT_EQ(caps.add, (std::vector<std::string>{"CAP_NET_ADMIN", "CAP_SYS_ADMIN", "ALL"}));
  EXPECT_EQ(caps.drop, (std::vector<std::string>{"CAP_CHOWN"}));
  EXPECT_THROW(Capabilities::parse({"NOT_A_CAP"}, {}), HostError);
}

TEST(MountParser, VolumeForms) {
  auto items = MountParser::volumes({"/host:/data:ro", "named:/db", "/anon"});
  ASSERT_EQ(items.size(), 3u);
  // std::get throws when the variant holds another type, so this also checks the choice made: an
  // absolute source gives a share, a bare name a named volume, and a lone absolute path an
  // anonymous volume.
  auto& share = std::get<Filesystem>(items[0]);
  EXPECT_EQ(share.type, "virtiofs");
  EXPECT_EQ(share.source, "/host");
  EXPECT_EQ(share.destination, "/data");
  EXPECT_TRUE(share.isReadOnly());
  auto& named = std::get<VolumeMount>(items[1]);
  EXPECT_EQ(named.name, "named");
  EXPECT_FALSE(named.isAnonymous);
  EXPECT_TRUE(std::get<VolumeMount>(items[2]).isAnonymous);
  // In order: too many fields, a relative destination, a lone relative path, and an empty source.
  for (const char* bad : {"a:b:c:d", "src:relative", "relative", ":/x"})
    EXPECT_THROW(MountParser::volumes({bad}), HostError) << bad;
}

TEST(MountParser, MountAndTmpfsForms) {
  // The source may be spelled source or src, and the target target, dst or destination. A volume
  // without a source is anonymous.
  auto items = MountParser::mounts({"type=bind,source=/a,target=/b,readonly", "type=volume,src=v,dst=/v",
                                    "type=tmpfs,destination=/t", "type=volume,target=/anon"});
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(std::get<Filesystem>(items[0]).type, "virtiofs");
  EXPECT_TRUE(std::get<Filesystem>(items[0]).isReadOnly());
  EXPECT_EQ(std::get<VolumeMount>(items[1]).name, "v");
  EXPECT_EQ(std::get<Filesystem>(items[2]).type, "tmpfs");
  EXPECT_TRUE(std::get<VolumeMount>(items[3]).isAnonymous);
  // A relative bind source, an unknown type, an entry with neither type nor target, and an unknown
  // key.
  for (const char* bad : {"type=bind,source=rel,target=/b", "type=weird,target=/x", "source=/a", "type=bind,source=/a,target=/b,bogus=1"})
    EXPECT_THROW(MountParser::mounts({bad}), HostError) << bad;

  auto t = MountParser::tmpfs({"/run:size=64m,mode=1777"});
  // Options are split at commas and keep their order.
  EXPECT_EQ(std::get<Filesystem>(t[0]).options, (std::vector<std::string>{"size=64m", "mode=1777"}));
  EXPECT_THROW(MountParser::tmpfs({"run"}), HostError);
}

TEST(IPAddress, ParseAndPrint) {
  // The first octet is the highest byte: 192, 168, 64, 1 are C0, A8, 40, 01.
  EXPECT_EQ(IPAddress::parse("192.168.64.1").v4(), 0xC0A84001u);
  auto v6 = IPAddress::parse("fe80::1%eth0");
  EXPECT_TRUE(v6.isV6);
  EXPECT_EQ(v6.zone, "eth0");
  EXPECT_EQ(v6.description(), "fe80::1%eth0");
  for (const char* bad : {"", "1.2.3", "256.1.1.1", "fe80::1%", "::g"}) EXPECT_FALSE(IPAddress::tryParse(bad)) << bad;
  auto cidr = IPv4CIDR::parse("192.168.64.7/24");
  // Host bits are cleared on parsing, so .7 with a 24-bit prefix prints as .0.
  EXPECT_EQ(cidr.description(), "192.168.64.0/24");
  EXPECT_TRUE(cidr.contains(IPAddress::parse("192.168.64.254").v4()));
  EXPECT_FALSE(cidr.contains(IPAddress::parse("192.168.65.1").v4()));
  // The prefix length is mandatory, at most 32 and digits only, and an IPv6 address is refused.
  for (const char* bad : {"192.168.64.0", "192.168.64.0/33", "192.168.64.0/", "::1/64", "1.2.3.4/8x"})
    EXPECT_THROW(IPv4CIDR::parse(bad), HostError) << bad;
}

TEST(Environment, LaterInputsReplaceInPlace) {
  // Sources come in rising priority: image, environment file text, explicit entries. A later value
  // replaces the earlier one where it stands, so PATH stays first although the last list sets it.
  // Comment lines and the carriage return before a newline vanish.
  auto env = mergeEnvironment({"PATH=/bin", "A=1"}, {"# comment\nA=2\r\nB=3\n"}, {"PATH=/usr/bin", "C=4", "NOVALUE"});
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/usr/bin", "A=2", "B=3", "C=4", "NOVALUE"}));
}

TEST(Environment, ImageEntriesWithoutValueAreDropped) {
  struct Case {
    std::vector<std::string> image, explicitEntries, expected;
  };
  // A bare name from the image survives only if an explicit entry gives it a value. "EMPTY=" does
  // have a value, the empty one, and stays; an entry with no name goes.
  const Case cases[] = {
      {{"BARE", "A=1"}, {}, {"A=1"}},
      {{"BARE"}, {"BARE=x"}, {"BARE=x"}},
      {{"EMPTY=", "BARE"}, {}, {"EMPTY="}},
      {{"=nameless", "A=1"}, {}, {"A=1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(mergeEnvironment(c.image, {}, c.explicitEntries), c.expected) << c.image.front();
}

TEST(Signals, NamesAndNumbers) {
  EXPECT_EQ(parseSignal("SIGTERM"), SIGTERM);
  EXPECT_EQ(parseSignal("kill"), SIGKILL);
  EXPECT_EQ(parseSignal("9"), 9);
  // Real-time signals count from 34, the first one glibc leaves to programs: 34 + 3 = 37.
  EXPECT_EQ(parseSignal("RTMIN+3"), 37);
  EXPECT_EQ(parseSignal("SIGRTMAX"), 64);
  for (const char* bad : {"", "SIGNOPE", "0", "-1", "9x", "99999"}) EXPECT_THROW(parseSignal(bad), HostError) << bad;
}

TEST(SystemConfiguration, DefaultsValuesAndErrors) {
  auto defaults = parseSystemConfiguration("");
  EXPECT_EQ(defaults.network.subnet, "192.168.64.0/24");
  EXPECT_FALSE(defaults.dns.domain);
  auto c = parseSystemConfiguration(R"(
[dns]
domain = "test"
[build]
rosetta = false
[registry]
domain = "registry.local:5000"
[init]
image = "localhost/init:1"
)");
  EXPECT_EQ(c.dns.domain, "test");
  EXPECT_FALSE(c.build.rosetta);
  EXPECT_EQ(c.registry.domain, "registry.local:5000");
  EXPECT_EQ(c.init.image, "localhost/init:1");
  EXPECT_THROW(parseSystemConfiguration("[dns\ndomain="), HostError);

  auto dir = std::filesystem::temp_directory_path() / ("hs-config-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  EXPECT_EQ(loadSystemConfiguration(dir).registry.domain, "docker.io");  // missing file: defaults
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // load reads it.
  std::ofstream(dir / "config.toml") << "[[[";
  EXPECT_THROW(loadSystemConfiguration(dir), HostError);
  std::filesystem::remove_all(dir);
}

TEST(SystemConfiguration, MemorySizes) {
  constexpr std::uint64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024;
  struct Case {
    const char* text;
    std::optional<std::uint64_t> bytes;
  };
  // Units are powers of 1024 in either case, so "1.5 GB" is 1073741824 + 536870912 bytes. Zero
  // counts as invalid. 16384p is 2^14 * 2^50 = 2^64, one more than 64 bits can hold, while 2^64 -
  // 1 still passes.
  const Case cases[] = {
      {"4096", 4096},           {"512m", 512 * MiB},      {"512M", 512 * MiB},        {"2g", 2 * GiB},
      {"1GiB", GiB},            {"1gb", GiB},             {"1.5 GB", GiB + GiB / 2},  {"64k", 64 * KiB},
      {"10b", 10},              {"1t", 1024 * GiB},       {"15p", 15 * 1024 * 1024 * GiB},
      {"", std::nullopt},       {"0", std::nullopt},      {"0g", std::nullopt},       {"-1g", std::nullopt},
      {"g", std::nullopt},      {"1x", std::nullopt},     {"1gig", std::nullopt},     {"1.g", std::nullopt},
      {"1e9", std::nullopt},    {"16384p", std::nullopt}, {"18446744073709551616", std::nullopt},
      {"18446744073709551615", 18446744073709551615ull},
  };
  for (const auto& c : cases) EXPECT_EQ(parseMemorySize(c.text), c.bytes) << c.text;

  // Without a size: the machine's own, which a container runs with as no limit.
  const auto unset = parseSystemConfiguration("[container]\ncpus = 2").container;
  // The cast comes first so that the product of pages and page size is computed in 64 bits
  // unsigned.
  EXPECT_EQ(unset.memoryInBytes, static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGE_SIZE));
  EXPECT_EQ(parseSystemConfiguration("").container.cpus, ::sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_EQ(parseSystemConfiguration("[container]\nmemory = \"2g\"").container.memoryInBytes, 2 * GiB);
  EXPECT_EQ(parseSystemConfiguration("[container]\nmemory = 4096").container.memoryInBytes, 4096u);
  // A bare number must be a positive integer: 1.5 is refused here, although a fraction with a unit
  // is a valid size string.
  for (const char* bad : {"[container]\nmemory = \"lots\"", "[container]\nmemory = -1", "[container]\nmemory = 0",
                          "[container]\nmemory = \"99999999p\"", "[container]\nmemory = 1.5"})
    EXPECT_EQ(codeOf([&] { parseSystemConfiguration(bad); }), ErrorCode::invalidArgument) << bad;
}

TEST(SystemConfiguration, AppRootWinsOverInstallRoot) {
  namespace fs = std::filesystem;
  auto base = fs::temp_directory_path() / ("hs-config-merge-" + std::to_string(::getpid()));
  auto app = base / "app", install = base / "install";
  fs::create_directories(app);
  fs::create_directories(install);
  // The install file sets more keys than the app file. Both have a [container] table, which shows
  // that merging goes key by key: cpus comes from the app file, memory still from this one.
  std::ofstream(install / "config.toml") << "[dns]\ndomain = \"install.test\"\n[container]\nmemory = \"2g\"\ncpus = 2\n"
                                            "[registry]\ndomain = \"install.registry\"\n";
  std::ofstream(app / "config.toml") << "[dns]\ndomain = \"app.test\"\n[container]\ncpus = 8\n";
  auto c = loadSystemConfiguration(app, install);
  EXPECT_EQ(c.dns.domain, "app.test");
  EXPECT_EQ(c.container.cpus, 8);
  EXPECT_EQ(c.container.memoryInBytes, 2ull << 30);  // only the install root sets it
  EXPECT_EQ(c.registry.domain, "install.registry");
  EXPECT_EQ(defaultConfigurationFiles(app, install), (std::vector<fs::path>{app / "config.toml", install / "config.toml"}));

  // Either file missing: the other alone; a broken file is named in the error.
  fs::remove(app / "config.toml");
  EXPECT_EQ(loadSystemConfiguration(app, install).dns.domain, "install.test");
  // Opening for output truncates the old file, and the app file is already gone, so the bad size
  // is all that gets loaded.
  std::ofstream(install / "config.toml") << "[container]\nmemory = \"nope\"\n";
  std::string message;
  EXPECT_EQ(codeOf([&] { loadSystemConfiguration(app, install); }, &message), ErrorCode::invalidArgument);
  EXPECT_NE(message.find((install / "config.toml").string()), std::string::npos) << message;
  fs::remove_all(base);
}
