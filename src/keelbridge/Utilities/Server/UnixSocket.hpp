#pragma once
// The server's Unix socket under $HOME/.keelbridge and the Docker CLI context "keelbridge".

#include <nlohmann/json.hpp>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace keelbridge {

// HOME is not set.
class UnixSocketError : public std::runtime_error {
 public:
  enum class Kind { missingHomeDirectory };
  explicit UnixSocketError(Kind kind) : std::runtime_error("missingHomeDirectory"), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }
  bool operator==(const UnixSocketError& o) const { return kind_ == o.kind_; }

 private:
  Kind kind_;
};

inline std::string socketDirectoryPath(const std::string& home) { return home + "/.keelbridge"; }
inline std::string socketPath(const std::string& home) { return home + "/.keelbridge/container.sock"; }

// The socket path cannot be used: too long for a Unix socket address, or another server
// answers on it. The text names the path.
class SocketPathError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws SocketPathError when the path does not fit in a Unix socket address.
void checkSocketPathLength(const std::string& path);

// True when a server accepts a connection on the socket at `path`.
bool socketAnswers(const std::string& path);

// Makes sure the socket directory exists with mode 0700 and removes a stale socket; returns
// the socket path to bind. Throws UnixSocketError when `homeDirectory` is absent,
// SocketPathError when the path is too long or another server answers on it, and
// std::filesystem::filesystem_error when the directory or the stale socket cannot be handled.
std::string prepareUnixSocketPath(const std::optional<std::string>& homeDirectory);

// Creates the directory (with parents) or sets mode 0700 on what is there.
void restrictDirectoryToOwner(const std::string& path);
// Sets mode 0666 on the socket file.
void openSocketToAllUsers(const std::string& path);

// Device and inode of the socket file this server bound.
struct SocketFileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};
// The identity of the socket file at `path`; none when no socket file is there.
std::optional<SocketFileIdentity> socketFileIdentity(const std::string& path);
// Removes the socket file at `path` on a clean exit, only while it is still the file with
// `identity` (a later server's socket stays). Never throws.
void removeOwnSocketFile(const std::string& path, const std::optional<SocketFileIdentity>& identity);

namespace DockerContextSetup {
inline constexpr const char* contextName = "keelbridge";
// Lower-case hex SHA-256 of the context name: the context's directory name.
const std::string& contextDirName();
// The context's meta.json document.
nlohmann::json metadataDocument(const std::string& socketPath);
// Writes the context; logs and never throws.
void install(const std::string& homeDirectory);
}  // namespace DockerContextSetup

}  // namespace keelbridge
