/*
 * Serves parsed JSON by path, comparing the file's present identity with the one stored beside the
 * document. A miss opens, reads and parses the file without holding the mutex, so slow reads do
 * not block other look-ups, though two threads may parse the same file at once. Documents are
 * shared and constant, so a caller's copy outlives its cache entry.
 */
#include "Utilities/Images/StoredJsonCache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <hostservice/UniqueFd.hpp>

namespace keelbridge {

namespace {

std::int64_t nanoseconds(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// The whole file behind `fd`; none on a read error.
std::optional<std::string> readAll(int fd, std::size_t sizeHint) {
  std::string bytes;
  // The spare byte leaves room for the read that returns 0 at the end, so a file of the expected
  // size needs no growth.
  bytes.resize(sizeHint + 1);
  std::size_t used = 0;
  while (true) {
    // A full buffer must grow first: a read of zero bytes returns 0 and would look like the end of
    // the file.
    if (used == bytes.size()) bytes.resize(bytes.size() * 2 + 4096);
    ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  bytes.resize(used);
  return bytes;
}

}  // namespace

bool StoredJsonCache::identify(int fd, const std::filesystem::path& path, Identity& out) {
  struct stat st {};
  // A descriptor of -1 selects the look-up by path. Anything but a regular file is refused, and
  // `out` is then left untouched.
  if ((fd >= 0 ? ::fstat(fd, &st) : ::stat(path.c_str(), &st)) != 0 || !S_ISREG(st.st_mode)) return false;
  out = Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                 static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
  return true;
}

std::optional<StoredJsonCache::Identity> StoredJsonCache::identityOf(const std::filesystem::path& path) {
  Identity identity;
  if (!identify(-1, path, identity)) return std::nullopt;
  return identity;
}

bool StoredJsonCache::settled(const Identity& identity) const {
  timespec clock{};
  ::clock_gettime(CLOCK_REALTIME, &clock);
  // Uses the change time: with a settle time of 2 s, a file changed at 10 s may be kept from 12 s
  // on.
  return identity.changed <= nanoseconds(clock) - settle_.count();
}

StoredJsonCache::Document StoredJsonCache::read(const std::filesystem::path& path, Identity* identity) {
  const auto& key = path.native();
  Identity now;
  if (!identify(-1, path, now)) return nullptr;
  {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(key); it != entries_.end() && it->second.identity == now) {
      if (identity) *identity = now;
      return it->second.document;
    }
  }
  // The identity recorded is the one of the descriptor read, taken before the read: a change
  // during the read leaves a stale identity, which the next look-up misses.
  hostservice::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Identifies again through the descriptor, because the path may have been replaced since the
  // first look-up.
  if (!fd.valid() || !identify(fd.get(), path, now)) return nullptr;
  auto bytes = readAll(fd.get(), now.size);
  if (!bytes) return nullptr;
  auto parsed = nlohmann::json::parse(*bytes, nullptr, false);
  if (parsed.is_discarded()) return nullptr;
  auto document = std::make_shared<const nlohmann::json>(std::move(parsed));
  if (identity) *identity = now;
  // A file changed too recently is still returned, with its identity, but not stored.
  if (!settled(now)) return document;
  std::lock_guard lock(mutex_);
  // Only a new key can trigger the clearing; replacing the entry of a known path does not make the
  // map larger.
  if (entries_.size() >= capacity_ && !entries_.count(key)) entries_.clear();
  entries_[key] = Entry{now, document};
  return document;
}

std::size_t StoredJsonCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

StoredJsonCache& StoredJsonCache::shared() {
  // Created on first use, which the language makes thread-safe, with the default capacity and
  // settle time.
  static StoredJsonCache cache;
  return cache;
}

}  // namespace keelbridge
