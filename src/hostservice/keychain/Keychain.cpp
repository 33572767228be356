/*
 * Keeps registry logins in a JSON document under "entries", keyed by lower-cased host name. Only
 * the path is held in memory: each operation reads the file again, so it sees what other processes
 * have written. Saving and removing hold the lock across the whole read, change and write, so that
 * two writers cannot lose each other's entries. Lookups take no lock and rely on the file being
 * replaced as a whole.
 */
#include <hostservice/Error.hpp>
#include <hostservice/detail/AtomicFile.hpp>
#include <hostservice/keychain/Keychain.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hostservice::keychain {
namespace {

[[noreturn]] void failErrno(const std::string& what, const std::filesystem::path& path) {
  throw HostError(ErrorCode::internalError, what + " " + path.string() + ": " + std::strerror(errno));
}

// "Registry.Example:5000" becomes "registry.example:5000"; a port stays part of the key, so the
// same host without it is another entry.
std::string hostKey(std::string_view host) {
  std::string key(host);
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  if (key.empty()) throw HostError(ErrorCode::invalidArgument, "registry host must not be empty");
  return key;
}

// Holds an exclusive lock on "<file>.lock" while the keychain file is rewritten.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& file) {
    auto lockPath = file;
    // The lock sits on a sibling file because each write replaces the keychain file, and a lock on
    // the replaced one would no longer exclude anybody.
    lockPath += ".lock";
    std::error_code ec;
    // An error is not checked here: if the directory is still missing, the open below fails and
    // reports it.
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
    fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) failErrno("cannot open", lockPath);
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        failErrno("cannot lock", lockPath);
      }
    }
  }
  // Closing the descriptor releases the lock; the lock file itself stays on disk.
  ~FileLock() { ::close(fd_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

// A missing file counts as no entries, but an existing empty one fails to parse and is reported as
// corrupt.
nlohmann::json readEntries(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return nlohmann::json::object();
    failErrno("cannot open", file);
  }
  std::string text;
  char buffer[8192];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      // close() may overwrite errno, which failErrno reads for its message.
      errno = err;
      failErrno("cannot read", file);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("entries") || !doc["entries"].is_object())
    throw HostError(ErrorCode::internalError, "keychain file " + file.string() + " is corrupt");
  return doc["entries"];
}

void writeEntries(const std::filesystem::path& file, const nlohmann::json& entries) {
  nlohmann::json doc = {{"version", 1}, {"entries", entries}};
  detail::writeFileAtomic(file, doc.dump(2) + "\n", {.mode = 0600});
}

}  // namespace

Keychain::Keychain(std::filesystem::path file) : file_(std::move(file)) {}

Keychain Keychain::inDataDirectory(const std::filesystem::path& dataDirectory) {
  return Keychain(dataDirectory / kKeychainFileName);
}

void Keychain::save(std::string_view host, const Credentials& credentials) {
  // Checked before locking, so an empty host throws without creating a lock file.
  auto key = hostKey(host);
  FileLock lock(file_);
  auto entries = readEntries(file_);
  entries[key] = {{"username", credentials.username}, {"password", credentials.password}};
  writeEntries(file_, entries);
}

std::optional<Credentials> Keychain::find(std::string_view host) const {
  auto key = hostKey(host);
  auto entries = readEntries(file_);
  auto it = entries.find(key);
  // An entry that is no object counts as absent, while an object without both strings is an error.
  if (it == entries.end() || !it->is_object()) return std::nullopt;
  auto username = it->find("username"), password = it->find("password");
  if (username == it->end() || password == it->end() || !username->is_string() || !password->is_string())
    throw HostError(ErrorCode::internalError, "keychain file " + file_.string() + " is corrupt");
  return Credentials{username->get<std::string>(), password->get<std::string>()};
}

Credentials Keychain::get(std::string_view host) const {
  auto c = find(host);
  if (!c)
    throw HostError(ErrorCode::notFound, "no credentials stored for registry " + std::string(host));
  return *c;
}

bool Keychain::remove(std::string_view host) {
  auto key = hostKey(host);
  FileLock lock(file_);
  auto entries = readEntries(file_);
  // Nothing was removed, so the file is not rewritten.
  if (entries.erase(key) == 0) return false;
  writeEntries(file_, entries);
  return true;
}

std::vector<std::string> Keychain::hosts() const {
  std::vector<std::string> out;
  const auto entries = readEntries(file_);
  for (auto it = entries.begin(); it != entries.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace hostservice::keychain
