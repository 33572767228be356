/*
 * Prepares the path of the server's Unix socket, guards the socket file's removal, and registers a
 * Docker CLI context that points to it. prepareUnixSocketPath runs before the bind, as it clears
 * away what a former server left. socketFileIdentity has to be read after the bind, so that
 * removeOwnSocketFile can later tell this server's file from a successor's. The context part is
 * best effort: a failed write is logged and does not reach the caller.
 */
#include "Utilities/Server/UnixSocket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include "Utilities/Server/AtomicFile.hpp"
#include "Utilities/Server/Logging.hpp"

namespace fs = std::filesystem;

namespace keelbridge {

void restrictDirectoryToOwner(const std::string& path) {
  constexpr auto ownerOnly = fs::perms::owner_all;
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link counts as present and the
  // permissions call then throws instead of a directory being made.
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec) {
    fs::permissions(path, ownerOnly, fs::perm_options::replace);
    return;
  }
  // Missing parents get the default mode; only the last directory is narrowed to 0700.
  fs::create_directories(path);
  fs::permissions(path, ownerOnly, fs::perm_options::replace);
}

void checkSocketPathLength(const std::string& path) {
  // One byte is kept for the terminating null. On Linux sun_path has 108 bytes, so a path of 107
  // bytes passes and one of 108 throws.
  constexpr std::size_t room = sizeof(sockaddr_un::sun_path) - 1;
  if (path.size() > room)
    throw SocketPathError("the socket path " + path + " is " + std::to_string(path.size()) +
                          " bytes long, but a Unix socket address holds at most " + std::to_string(room) +
                          "; use a shorter HOME");
}

bool socketAnswers(const std::string& path) {
  // Zeroed first, so the path copied below, always shorter than sun_path, ends in a null byte.
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  // Non-blocking: a stopped server with a full backlog must not stall the probe.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // A signal can interrupt connect, which says nothing about the server, so EINTR leads to another
  // try. A refused connection, as from a socket file whose listener has gone, ends the loop and
  // gives false.
  int rc;
  do rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  while (rc != 0 && errno == EINTR);
  // EAGAIN: a listener whose backlog is full is still a live server.
  bool answers = rc == 0 || errno == EAGAIN;
  ::close(fd);
  return answers;
}

std::string prepareUnixSocketPath(const std::optional<std::string>& homeDirectory) {
  if (!homeDirectory) throw UnixSocketError(UnixSocketError::Kind::missingHomeDirectory);
  const std::string path = socketPath(*homeDirectory);
  // Checked before anything on disk changes, so a path that is too long leaves the directory and
  // any old socket as they were.
  checkSocketPathLength(path);
  restrictDirectoryToOwner(socketDirectoryPath(*homeDirectory));
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) {
    // Only a stale socket goes: a server that still answers keeps its socket.
    if (socketAnswers(path)) throw SocketPathError("another server is already listening on " + path);
    fs::remove(path);
  }
  return path;
}

void openSocketToAllUsers(const std::string& path) {
  // The mode of the file is not the only gate: connecting by path also needs search permission on
  // its directories, and prepareUnixSocketPath sets the socket's own directory to 0700.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::group_write | fs::perms::others_read | fs::perms::others_write,
                  fs::perm_options::replace);
}

std::optional<SocketFileIdentity> socketFileIdentity(const std::string& path) {
  struct stat info{};
  // lstat does not follow links, so a symbolic link to a socket gives none, as does a regular
  // file.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
  return SocketFileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

void removeOwnSocketFile(const std::string& path, const std::optional<SocketFileIdentity>& identity) {
  auto current = socketFileIdentity(path);
  // An inode number is unique only within one device, so both must match. If this server bound
  // inode 41 and a later one replaced the file with inode 57, the file stays. Without a recorded
  // identity nothing is removed.
  if (!identity || !current || current->device != identity->device || current->inode != identity->inode) return;
  ::unlink(path.c_str());
}

namespace DockerContextSetup {

const std::string& contextDirName() {
  // The digest is computed on the first call only; later calls return a reference to the same
  // string, which lives until the program exits.
  static const std::string name = [] {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    std::string text = contextName;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      // The high half of the byte comes first: 0x3f adds '3', then 'f'. The 32 bytes of SHA-256
      // thus give 64 characters.
      out += hex[digest[i] >> 4];
      out += hex[digest[i] & 0xF];
    }
    return out;
  }();
  return name;
}

// The doubled braces matter: nlohmann::json makes an object from a list of pairs that start with a
// string, while a single pair in one set of braces would become an array.
nlohmann::json metadataDocument(const std::string& socketPath) {
  // nlohmann::json keeps object members in ascending key order, as the document wants.
  return nlohmann::json{
      {"Name", contextName},
      {"Metadata", {{"Description", "Keelbridge — Docker API over Apple Container"}}},
      {"Endpoints", {{"docker", {{"Host", "unix://" + socketPath}, {"SkipTLSVerify", false}}}}},
  };
}

void install(const std::string& homeDirectory) {
  auto log = namedLogger("keelbridge.context");
  const std::string metaDir = homeDirectory + "/.docker/contexts/meta/" + contextDirName();
  // The last part, "docker", is the endpoint name used as the key under Endpoints in
  // metadataDocument.
  const std::string tlsDir = homeDirectory + "/.docker/contexts/tls/" + contextDirName() + "/docker";
  const std::string metaFile = metaDir + "/meta.json";
  try {
    auto document = metadataDocument(socketPath(homeDirectory));
    // The directory must exist before meta.json can be written into it; create_directories accepts
    // one that is already there, so install can run at every start.
    fs::create_directories(metaDir);
    fs::create_directories(tlsDir);
    AtomicFile::write(metaFile, document.dump(2) + "\n");
    log->info("Docker context '{}' ready — run: docker context use {}", contextName, contextName);
  } catch (const std::exception& e) {
    log->warn("Could not install Docker context '{}': {}", contextName, e.what());
  }
}

}  // namespace DockerContextSetup
}  // namespace keelbridge
