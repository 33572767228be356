#pragma once
// Durable whole-file writes: the bytes go to a uniquely named temporary beside the target, are
// synced, the temporary is renamed over the target and the folder is synced. Readers see the
// old or the new content, never a torn one, and once a call returns the new content survives a
// power cut. Every stored document of the daemon, and of keelbridge through its AtomicFile, is
// written through here.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "hostservice/Error.hpp"

namespace hostservice::detail {

// The calls the writes below make, so that a test can fail any one of them.
struct DurableCalls {
  ssize_t (*write)(int, const void*, std::size_t) = ::write;
  int (*fsync)(int) = ::fsync;
  int (*rename)(const char*, const char*) = ::rename;
  int (*link)(const char*, const char*) = ::link;
};
inline DurableCalls& durableCalls() {
  static DurableCalls calls;
  return calls;
}

// A failed step of a durable write: what failed, on which path, and the errno it failed with.
class DurableError : public HostError {
 public:
  DurableError(const std::string& what, const std::filesystem::path& path, int error)
      : HostError(ErrorCode::internalError, what + " " + path.string() + ": " + std::strerror(error)),
        step_(what + " " + path.string()),
        error_(error) {}
  const std::string& step() const noexcept { return step_; }  // the message without the errno's text
  int error() const noexcept { return error_; }

 private:
  std::string step_;
  int error_;
};

[[noreturn]] inline void failDurable(const std::string& what, const std::filesystem::path& path, int error) {
  throw DurableError(what, path, error);
}

inline void syncFolder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) failDurable("cannot open", folder, errno);
  const bool synced = durableCalls().fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  if (!synced) failDurable("cannot sync", folder, error);
}

// Folders whose new or removed names are to be made durable, each synced once: a request that
// names many files syncs their folders when it is done with them. What is left unsynced when it
// goes (a step after the renames failed) is synced then, whatever the errors.
class FolderSyncs {
 public:
  FolderSyncs() = default;
  FolderSyncs(const FolderSyncs&) = delete;
  FolderSyncs& operator=(const FolderSyncs&) = delete;
  ~FolderSyncs() { syncQuietly(); }
  void add(const std::filesystem::path& folder) { folders_.insert(folder); }
  void sync() {
    while (!folders_.empty()) {
      auto folder = *folders_.begin();
      syncFolder(folder);
      folders_.erase(folders_.begin());
    }
  }
  // sync() where an error is already on its way: each folder tried, their errors dropped.
  void syncQuietly() noexcept {
    for (const auto& folder : folders_) {
      try {
        syncFolder(folder);
      } catch (const HostError&) {
      }
    }
    folders_.clear();
  }

 private:
  std::set<std::filesystem::path> folders_;
};

// Syncs the folder of `path` now, or adds it to `later`.
inline void syncFolderOf(const std::filesystem::path& path, FolderSyncs* later) {
  auto folder = path.parent_path();
  if (folder.empty()) folder = ".";
  if (later)
    later->add(folder);
  else
    syncFolder(folder);
}

// Makes `made`, a file written beside `path`, the content of `path`: synced, renamed over it,
// and its folder synced (now, or by `later`). `made` is removed when a step before the rename
// fails.
inline void installFile(const std::filesystem::path& made, const std::filesystem::path& path,
                        FolderSyncs* later = nullptr, bool alreadySynced = false) {
  int fd = alreadySynced ? -1 : ::open(made.c_str(), O_RDONLY | O_CLOEXEC);
  const bool synced = alreadySynced || (fd >= 0 && durableCalls().fsync(fd) == 0);
  const int error = errno;
  if (fd >= 0) ::close(fd);
  if (!synced || durableCalls().rename(made.c_str(), path.c_str()) != 0) {
    const int cause = synced ? errno : error;
    ::unlink(made.c_str());
    failDurable(synced ? "cannot replace" : "cannot sync", synced ? path : made, cause);
  }
  syncFolderOf(path, later);
}

// Files written beside their targets, installed together: each is synced, renamed over its
// target, and the folders are synced once each. Writeback of each starts when it is added, so
// that the syncs mostly find it done. What is not installed is removed with the batch.
class InstallBatch {
 public:
  InstallBatch() = default;
  InstallBatch(const InstallBatch&) = delete;
  InstallBatch& operator=(const InstallBatch&) = delete;
  ~InstallBatch() {
    for (const auto& file : files_) ::unlink(file.made.c_str());
  }
  void add(std::filesystem::path made, std::filesystem::path path) {
    if (int fd = ::open(made.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      ::close(fd);
    }
    files_.push_back({std::move(made), std::move(path)});
  }
  // A folder synced with the batch's, whatever it installs.
  void addFolder(const std::filesystem::path& folder) { folders_.add(folder); }
  void install() {
    // The syncs at once, a few at a time: the device's cache flushes for them coincide.
    const bool synced = files_.size() > 1;
    if (synced) {
      std::vector<int> errors(files_.size(), 0);
      constexpr std::size_t kAtOnce = 8;
      for (std::size_t from = 0; from < files_.size(); from += kAtOnce) {
        std::vector<std::thread> syncing;
        for (std::size_t i = from; i < std::min(files_.size(), from + kAtOnce); ++i)
          syncing.emplace_back([this, &errors, i] {
            int fd = ::open(files_[i].made.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || durableCalls().fsync(fd) != 0) errors[i] = errno;
            if (fd >= 0) ::close(fd);
          });
        for (auto& t : syncing) t.join();
      }
      for (std::size_t i = 0; i < files_.size(); ++i)
        if (errors[i] != 0) failDurable("cannot sync", files_[i].made, errors[i]);
    }
    while (!files_.empty()) {
      auto file = std::move(files_.front());
      files_.erase(files_.begin());
      try {
        installFile(file.made, file.path, &folders_, synced);
      } catch (const HostError&) {
        folders_.syncQuietly();  // those renamed before it stay named
        throw;
      }
    }
    folders_.sync();
  }

 private:
  struct File {
    std::filesystem::path made, path;
  };
  std::vector<File> files_;
  FolderSyncs folders_;
};

struct WriteOptions {
  mode_t mode = 0644;
  // Content made again whenever it is needed (a container's resolv.conf), or scratch: replaced
  // whole, without the syncs.
  bool durable = true;
  // The content `path` held before stays as `path` + ".prev" (keepPreviousCopy()). Where it
  // cannot, the write fails, or with `previousLost` goes on once that is told why.
  bool keepPrevious = false;
  std::function<void(const std::string& why)> previousLost;
  // Where the folder's sync is left to the caller.
  FolderSyncs* later = nullptr;
};

inline std::filesystem::path previousCopy(const std::filesystem::path& path) {
  auto prev = path;
  prev += ".prev";
  return prev;
}

// A name beside `path` for a temporary, unique in the host (`random`: among programs that share
// process numbers too).
inline std::filesystem::path temporaryBeside(const std::filesystem::path& path, bool random = true) {
  static std::atomic<unsigned> counter{0};
  auto tmp = path;
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  if (random) tmp += "-" + std::to_string(std::random_device{}());
  return tmp;
}

inline void keepPreviousCopy(const std::filesystem::path& path);

inline void writeFileAtomic(const std::filesystem::path& path, std::string_view bytes, const WriteOptions& options = {}) {
  const auto tmp = temporaryBeside(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode);
  if (fd < 0) failDurable("cannot write", path, errno);
  auto abandon = [&](const char* what, int error) {
    ::close(fd);
    ::unlink(tmp.c_str());
    failDurable(what, path, error);
  };
  for (std::string_view left = bytes; !left.empty();) {
    auto n = durableCalls().write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) abandon("cannot write", n < 0 ? errno : EIO);
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fchmod(fd, options.mode) != 0) abandon("cannot write", errno);  // as asked, whatever the umask
  if (options.durable && durableCalls().fsync(fd) != 0) abandon("cannot sync", errno);
  ::close(fd);
  if (options.keepPrevious) {
    try {
      keepPreviousCopy(path);
    } catch (const HostError& e) {
      if (!options.previousLost) {
        ::unlink(tmp.c_str());
        throw;
      }
      options.previousLost(e.message());
    }
  }
  if (durableCalls().rename(tmp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(tmp.c_str());
    failDurable("cannot replace", path, error);
  }
  if (options.durable) syncFolderOf(path, options.later);
}

// Makes previousCopy(`path`) what `path` holds now (nothing when it is missing): a second name of
// the same file, synced when it was written, or where the file system gives no second name, a
// copy written durably. The second name is made durable with the folder's next sync (the write
// that replaces `path`).
inline void keepPreviousCopy(const std::filesystem::path& path) {
  const auto prev = previousCopy(path);
  const auto link = temporaryBeside(prev, false);
  if (durableCalls().link(path.c_str(), link.c_str()) == 0) {
    if (durableCalls().rename(link.c_str(), prev.c_str()) != 0) {
      const int error = errno;
      ::unlink(link.c_str());
      failDurable("cannot keep the previous copy of", path, error);
    }
    return;
  }
  if (errno == ENOENT) return;
  const int linkError = errno;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) failDurable("cannot keep the previous copy of", path, errno == ENOENT ? linkError : errno);
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    auto n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      failDurable("cannot keep the previous copy of", path, error);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  struct stat st{};
  const mode_t mode = ::fstat(fd, &st) == 0 ? (st.st_mode & 07777) : 0644;
  ::close(fd);
  try {
    writeFileAtomic(prev, bytes, {.mode = mode});
  } catch (const DurableError& e) {
    failDurable("cannot keep the previous copy of", path, e.error());
  }
}

// Makes `folder` and the folders above it that are missing, each new name synced in its parent.
inline void createFolders(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.empty() || std::filesystem::is_directory(folder, ec)) return;
  createFolders(folder.parent_path());
  if (std::filesystem::create_directory(folder, ec)) syncFolderOf(folder, nullptr);
  if (ec) throw HostError(ErrorCode::internalError, "cannot create " + folder.string() + ": " + ec.message());
}

}  // namespace hostservice::detail
