// config.toml and the data directory's paths.

#include <hostservice/Error.hpp>
#include <hostservice/SystemConfiguration.hpp>

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <limits>
#include <fstream>
#include <sstream>
#include <toml++/toml.h>

namespace hostservice {

// An empty HOME counts as unset, and the account's home directory from the password database is
// used next; with neither, the path starts at the root directory.
std::filesystem::path defaultDataDirectory() {
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) home = h;
  else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  else home = "/";
  return std::filesystem::path(home) / "Library" / "Application Support" / "com.apple.container";
}

std::filesystem::path serviceSocketPath(const std::filesystem::path& dataDirectory) {
  return dataDirectory / "apiserver.sock";
}

// The directory holding the running executable, found through Linux's /proc. When the link cannot
// be read the result is an empty path, which defaultConfigurationFiles takes as "no install root".
std::filesystem::path defaultInstallRoot() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : self.parent_path();
}

// The order is strongest first: loadSystemConfiguration walks the list backwards, so the file
// under appRoot overrides the one under installRoot.
std::vector<std::filesystem::path> defaultConfigurationFiles(const std::filesystem::path& appRoot,
                                                             const std::filesystem::path& installRoot) {
  std::vector<std::filesystem::path> files{appRoot / "config.toml"};
  if (!installRoot.empty()) files.push_back(installRoot / "config.toml");
  return files;
}

// Accepts digits, an optional fraction, one optional space and a unit in either case, all in
// powers of 1024. "1.5g" gives whole 1, fraction 5, scale 10 and multiplier 1073741824, hence
// 1073741824 + 536870912 = 1610612736. Signs, a missing digit on either side of the point, and
// unknown units give no value.
std::optional<std::uint64_t> parseMemorySize(std::string_view text) {
  std::size_t i = 0;
  unsigned __int128 whole = 0, fraction = 0, scale = 1;
  auto digit = [&](std::size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };
  if (!digit(0)) return std::nullopt;
  for (; digit(i); ++i) {
    whole = whole * 10 + static_cast<unsigned>(text[i] - '0');
    // Checked after every digit, so a long run of digits is turned away before it can overflow the
    // 128-bit total.
    if (whole > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  }
  if (i < text.size() && text[i] == '.') {
    if (!digit(++i)) return std::nullopt;
    for (; digit(i); ++i)
      if (scale < 1'000'000'000'000'000'000ull) {  // further digits cannot change a byte count
        fraction = fraction * 10 + static_cast<unsigned>(text[i] - '0');
        scale *= 10;
      }
  }
  if (i < text.size() && text[i] == ' ') ++i;
  std::string unit;
  for (; i < text.size(); ++i) unit += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  static const std::string_view kUnits = "kmgtp";
  unsigned __int128 multiplier = 1;
  // No unit and "b" both leave the multiplier at 1, so the number is plain bytes.
  if (!unit.empty() && unit != "b") {
    auto power = kUnits.find(unit[0]);
    std::string_view rest = std::string_view(unit).substr(1);
    if (power == std::string_view::npos || !(rest.empty() || rest == "b" || rest == "ib")) return std::nullopt;
    // The unit's position in kUnits sets the power: "k" is at 0 and multiplies once, "g" is at 2
    // and multiplies three times.
    for (std::size_t p = 0; p <= power; ++p) multiplier *= 1024;
  }
  // Multiplying before dividing keeps the fraction exact until the final rounding down. The
  // 128-bit type has room for it: fraction stays below 10^18 and multiplier is at most 2^50.
  unsigned __int128 bytes = whole * multiplier + fraction * multiplier / scale;
  // Zero is refused after rounding, so "0.5" without a unit has no value either.
  if (bytes == 0 || bytes > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(bytes);
}

void preparePrivateDataDirectory(const std::filesystem::path& dataDirectory) {
  namespace fs = std::filesystem;
  fs::create_directories(dataDirectory);
  // Replaces the mode even on a directory that already existed; a failure here throws, unlike the
  // per-file changes below.
  fs::permissions(dataDirectory, fs::perms::owner_all, fs::perm_options::replace);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dataDirectory, ec)) {
    std::error_code entryError;
    // Symbolic links are skipped because changing permissions by path would follow them to a
    // target elsewhere. Subdirectories are left as they are, behind the owner-only parent.
    if (entry.is_symlink(entryError) || !entry.is_regular_file(entryError)) continue;
    fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                    entryError);
  }
}

namespace {

// Lays `top` over `base`: tables merge key by key, any other value replaces.
void overlay(toml::table& base, const toml::table& top) {
  for (const auto& [key, value] : top) {
    auto* below = base.get(key);
    if (below && below->is_table() && value.is_table())
      overlay(*below->as_table(), *value.as_table());
    else
      base.insert_or_assign(key, value);
  }
}

toml::table parseTable(const std::string& text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    throw HostError(ErrorCode::invalidArgument, std::string("invalid system configuration: ") + std::string(e.description()));
  }
}

// Starts from the struct's defaults and overwrites only what the table holds. A missing key, or a
// value that does not convert to the wanted type, leaves the default; container.memory is the
// exception and throws.
SystemConfiguration fromTable(const toml::table& table) {
  SystemConfiguration c;
  auto str = [&](const char* section, const char* key, std::string& out) {
    if (auto v = table[section][key].value<std::string>()) out = *v;
  };
  str("build", "image", c.build.image);
  if (auto v = table["build"]["rosetta"].value<bool>()) c.build.rosetta = *v;
  // Only 1 to 65535 is taken; anything else keeps the default without an error.
  if (auto v = table["container"]["cpus"].value<std::int64_t>(); v && *v > 0 && *v < 1 << 16) c.container.cpus = static_cast<int>(*v);
  if (auto memory = table["container"]["memory"]; memory) {
    std::optional<std::uint64_t> bytes;
    // value_exact does no conversion between types, so a float or a boolean fits neither branch
    // and ends in the error below, as do zero and negative integers.
    if (auto n = memory.value_exact<std::int64_t>()) {
      if (*n > 0) bytes = static_cast<std::uint64_t>(*n);
    } else if (auto t = memory.value_exact<std::string>()) {
      bytes = parseMemorySize(*t);
    }
    if (!bytes) throw HostError(ErrorCode::invalidArgument, "invalid container.memory: a size such as 1073741824, \"512m\" or \"2g\" is expected");
    c.container.memoryInBytes = *bytes;
  }
  if (auto v = table["dns"]["domain"].value<std::string>()) c.dns.domain = *v;
  str("init", "image", c.init.image);
  str("kernel", "binaryPath", c.kernel.binaryPath);
  str("kernel", "url", c.kernel.url);
  str("network", "subnet", c.network.subnet);
  str("registry", "domain", c.registry.domain);
  return c;
}

}  // namespace

SystemConfiguration parseSystemConfiguration(const std::string& text) { return fromTable(parseTable(text)); }

// Merges the raw tables first and converts once at the end, so a key absent from a strong file
// still shows through from a weaker one. Files that do not exist are skipped; with none at all the
// result is the defaults.
SystemConfiguration loadSystemConfiguration(const std::vector<std::filesystem::path>& files) {
  toml::table merged;
  // Weakest first, each laid over the ones before.
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    const auto& path = *it;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;
    std::ifstream in(path);
    if (!in) throw HostError(ErrorCode::invalidArgument, "cannot read system configuration " + path.string());
    std::stringstream ss;
    ss << in.rdbuf();
    try {
      auto table = parseTable(ss.str());
      // Checking before the merge lets the error name the right file, and reports a bad
      // container.memory even where a stronger file would have replaced it.
      fromTable(table);  // each file's values are checked where they stand
      overlay(merged, table);
    } catch (const HostError& e) {
      throw HostError(ErrorCode::invalidArgument, e.message() + " in " + path.string());
    }
  }
  return fromTable(merged);
}

SystemConfiguration loadSystemConfiguration(const std::filesystem::path& appRoot,
                                            const std::filesystem::path& installRoot) {
  return loadSystemConfiguration(defaultConfigurationFiles(appRoot, installRoot));
}

SystemConfiguration loadSystemConfiguration(const std::filesystem::path& dataDirectory) {
  return loadSystemConfiguration(dataDirectory, defaultInstallRoot());
}

}  // namespace hostservice
