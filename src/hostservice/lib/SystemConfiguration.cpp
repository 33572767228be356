// config.toml and the data directory's paths.

#include <hostservice/Error.hpp>
#include <hostservice/SystemConfiguration.hpp>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <toml++/toml.h>

namespace hostservice {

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

void preparePrivateDataDirectory(const std::filesystem::path& dataDirectory) {
  namespace fs = std::filesystem;
  fs::create_directories(dataDirectory);
  fs::permissions(dataDirectory, fs::perms::owner_all, fs::perm_options::replace);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dataDirectory, ec)) {
    std::error_code entryError;
    if (entry.is_symlink(entryError) || !entry.is_regular_file(entryError)) continue;
    fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                    entryError);
  }
}

SystemConfiguration parseSystemConfiguration(const std::string& text) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    throw HostError(ErrorCode::invalidArgument, std::string("invalid system configuration: ") + std::string(e.description()));
  }
  SystemConfiguration c;
  auto str = [&](const char* section, const char* key, std::string& out) {
    if (auto v = table[section][key].value<std::string>()) out = *v;
  };
  str("build", "image", c.build.image);
  if (auto v = table["build"]["rosetta"].value<bool>()) c.build.rosetta = *v;
  if (auto v = table["container"]["cpus"].value<std::int64_t>(); v && *v > 0 && *v < 1 << 16) c.container.cpus = static_cast<int>(*v);
  if (auto v = table["container"]["memory"].value<std::int64_t>(); v && *v > 0) c.container.memoryInBytes = static_cast<std::uint64_t>(*v);
  if (auto v = table["dns"]["domain"].value<std::string>()) c.dns.domain = *v;
  str("init", "image", c.init.image);
  str("kernel", "binaryPath", c.kernel.binaryPath);
  str("kernel", "url", c.kernel.url);
  str("network", "subnet", c.network.subnet);
  str("registry", "domain", c.registry.domain);
  return c;
}

SystemConfiguration loadSystemConfiguration(const std::filesystem::path& dataDirectory) {
  auto path = dataDirectory / "config.toml";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  std::ifstream in(path);
  if (!in) throw HostError(ErrorCode::invalidArgument, "cannot read system configuration " + path.string());
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    return parseSystemConfiguration(ss.str());
  } catch (const HostError& e) {
    throw HostError(ErrorCode::invalidArgument, e.message() + " in " + path.string());
  }
}

}  // namespace hostservice
