#pragma once
// Registry credentials per host, kept in one file of the data directory that only the
// owner can read (mode 0600, replaced atomically, writers serialised with a lock file).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hostservice::keychain {

// Identifier of the keychain entry that holds registry credentials.
inline constexpr std::string_view kKeychainEntryId = "com.apple.container.registry";
// File name inside the data directory.
inline constexpr std::string_view kKeychainFileName = "registry-credentials.json";

struct Credentials {
  std::string username;
  std::string password;
};

class Keychain {
 public:
  explicit Keychain(std::filesystem::path file);
  // <dataDirectory>/registry-credentials.json
  static Keychain inDataDirectory(const std::filesystem::path& dataDirectory);

  const std::filesystem::path& file() const { return file_; }

  // Host names compare case-insensitively. An empty host throws HostError(invalidArgument).
  void save(std::string_view host, const Credentials& credentials);
  // Throws HostError(notFound) when none are stored.
  Credentials get(std::string_view host) const;
  std::optional<Credentials> find(std::string_view host) const;
  // True when an entry was removed.
  bool remove(std::string_view host);
  std::vector<std::string> hosts() const;

 private:
  std::filesystem::path file_;
};

}  // namespace hostservice::keychain
