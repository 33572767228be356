#pragma once
// File transfer into and out of containers: the stat of a path, a path as a tar, the whole
// root file system as a tar, and an uploaded tar written below a directory.
//
// Reads never go through the guest: they read the container's rootfs.ext4 with the ext4
// reader (a running container is asked to run /bin/sync first, bounded, with a per-container
// breaker after a time-out). Writes pick a strategy by state: a running container gets its
// directories and links from a shell script in the guest and its files through the host
// service's copy-in; a stopped one has its image rebuilt offline (export, new image, upload
// on top, swap) while holding the container's start gate; one that never started has its
// files staged, and its first start writes them into its image.
//
// Uploads are untrusted: entry names are planned below the destination only (no absolute
// names, no ".."), extraction on the host uses the archive utility's safe rules, and every
// extracted source is checked to lie inside the extraction directory before it is read.
//
// Concurrency: the value holds only shared, thread-safe parts; the breaker is an actor behind
// a std::mutex. Image, tar and file work runs on a blocking pool, never on an event loop.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <hostservice/Client.hpp>
#include <hostservice/UniqueFd.hpp>

#include "Clients/ReconnectingContainerClient.hpp"

namespace spdlog {
class logger;
}

namespace hostservice::ext4 {
class Formatter;
}

namespace keelbridge {


// The stat of one path, sent base64-encoded in "X-Docker-Container-Path-Stat".
struct PathStat {
  std::string name;
  std::int64_t size = 0;
  std::uint32_t mode = 0;
  std::string mtime;
  std::string linkTarget;

  bool operator==(const PathStat&) const = default;

  // Compact JSON, keys in field order.
  std::string json() const;
  // Reads the same keys; a missing key or a wrong type throws.
  static PathStat fromJson(std::string_view text);
  // Compact JSON in standard base64 with padding.
  std::string headerValue() const;
};

class ClientArchiveError : public std::runtime_error {
 public:
  // invalidArchive: an upload that is no readable tar or holds entries that cannot be written
  // the way it asks (the client's mistake).
  enum class Kind {
    containerNotFound,
    pathNotFound,
    rootfsNotFound,
    invalidPath,
    notADirectory,
    operationFailed,
    invalidArchive,
    refusedBeforeStart
  };

  static ClientArchiveError containerNotFound(const std::string& id) { return {Kind::containerNotFound, id}; }
  static ClientArchiveError pathNotFound(const std::string& path) { return {Kind::pathNotFound, path}; }
  static ClientArchiveError rootfsNotFound(const std::string& id) { return {Kind::rootfsNotFound, id}; }
  static ClientArchiveError invalidPath(const std::string& path) { return {Kind::invalidPath, path}; }
  static ClientArchiveError notADirectory(const std::string& path) { return {Kind::notADirectory, path}; }
  static ClientArchiveError operationFailed(const std::string& message) { return {Kind::operationFailed, message}; }
  static ClientArchiveError invalidArchive(const std::string& message) { return {Kind::invalidArchive, message}; }
  // A copy into a never-started container that its first start could not carry out.
  static ClientArchiveError refusedBeforeStart(const std::string& message) { return {Kind::refusedBeforeStart, message}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& carried() const noexcept { return carried_; }
  // The same failure with `note` added to its text.
  ClientArchiveError noting(const std::string& note) const { return {kind_, carried_ + note}; }

 private:
  ClientArchiveError(Kind kind, std::string carried);
  Kind kind_;
  std::string carried_;
};

// /bin/sync in the guest ended with a non-zero status.
class GuestSyncExitError : public std::runtime_error {
 public:
  explicit GuestSyncExitError(std::int32_t status);
  std::int32_t status;
};

// Stops guest flushes of a container whose last flush timed out, until that flush returns or
// a probe every `reArmInterval` returns in time. Actor: every operation runs under `lock`.
class GuestFlushBreaker {
 public:
  using Clock = std::chrono::steady_clock;

  struct Attempt {
    std::string containerId;
    bool isProbe = false;
    bool finished = false;
    bool abandoned = false;
  };

  explicit GuestFlushBreaker(Clock::duration reArmInterval = std::chrono::seconds(60),
                             std::function<Clock::time_point()> now = [] { return Clock::now(); });

  // The attempt to run, or none: do not flush.
  std::shared_ptr<Attempt> begin(const std::string& containerId);
  // The attempt's flush returned (with or without an error).
  void finish(const std::shared_ptr<Attempt>& attempt);
  // The flush was given up on; true when that was recorded.
  bool abandon(const std::shared_ptr<Attempt>& attempt);

  bool isTripped(const std::string& containerId) const;

 private:
  struct Trip {
    std::set<const Attempt*> pending;
    Clock::time_point renewedAt;
  };
  mutable std::mutex lock_;
  Clock::duration reArmInterval_;
  std::function<Clock::time_point()> now_;
  std::map<std::string, Trip> trips_;
};

// A path's stat and the writer of its tar: `writeTar` writes the whole archive into a descriptor,
// blocking (off the event loop), and fails when the image cannot be read.
struct ArchiveRead {
  PathStat stat;
  std::function<void(int fd)> writeTar;
};

// Awaited by an upload before its first change to the container; when it throws, nothing is
// changed and its failure passes on.
using UploadGate = std::function<boost::asio::awaitable<void>()>;

class ClientArchiveProtocol {
 public:
  virtual ~ClientArchiveProtocol() = default;
  virtual boost::asio::awaitable<PathStat> statPath(hostservice::ContainerSnapshot container, std::string path) = 0;
  virtual boost::asio::awaitable<ArchiveRead> getArchive(hostservice::ContainerSnapshot container, std::string path) = 0;
  // A tar file of the whole root file system, read after the same guest flush as an archive
  // read; the caller owns and removes it.
  virtual boost::asio::awaitable<std::filesystem::path> exportRootfs(hostservice::ContainerSnapshot container) = 0;
  virtual boost::asio::awaitable<void> putArchive(hostservice::ContainerSnapshot container, std::string path,
                                                  std::filesystem::path tarPath, bool noOverwriteDirNonDir,
                                                  UploadGate beforeChanges = {}) = 0;
};

class ClientArchiveService final : public ClientArchiveProtocol {
 public:
  using ContainerClient = ReconnectingContainerClient<hostservice::ContainerClient>;
  using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)>;
  using FlushGuest = std::function<boost::asio::awaitable<void>(const hostservice::ContainerSnapshot&)>;

  static constexpr const char* loggerName = "keelbridge.archive";

  // One entry of an upload, placed in the container.
  struct ArchiveEntryPlan {
    enum class Kind { symlink, directory, file };
    std::string relativePath;  // the entry's name without a leading "./"
    std::string guestPath;
    Kind kind = Kind::file;
    std::string linkTarget;  // symlink only
    std::uint32_t mode = 0;  // permission, set-id and sticky bits
    std::uint32_t uid = 0;   // owner in the archive
    std::uint32_t gid = 0;
    bool operator==(const ArchiveEntryPlan&) const = default;
  };

  enum class FlushOutcome { completed, timedOut, failed };

  // `client` runs the guest processes and copy-ins; `appSupportPath` is the host service's
  // data directory.
  ClientArchiveService(std::shared_ptr<ContainerClient> client, std::filesystem::path appSupportPath);

  std::filesystem::path appSupportPath;
  std::chrono::nanoseconds flushTimeout{std::chrono::seconds(5)};
  Sleep flushDeadline;     // default: a steady-clock sleep
  FlushGuest flushGuest;   // default: syncGuest()
  std::shared_ptr<GuestFlushBreaker> flushBreaker = std::make_shared<GuestFlushBreaker>();

  boost::asio::awaitable<PathStat> statPath(hostservice::ContainerSnapshot container, std::string path) override;
  boost::asio::awaitable<ArchiveRead> getArchive(hostservice::ContainerSnapshot container, std::string path) override;
  boost::asio::awaitable<std::filesystem::path> exportRootfs(hostservice::ContainerSnapshot container) override;
  boost::asio::awaitable<void> putArchive(hostservice::ContainerSnapshot container, std::string path,
                                          std::filesystem::path tarPath, bool noOverwriteDirNonDir,
                                          UploadGate beforeChanges = {}) override;

  // ---- steps, reachable by tests

  // The image a read uses: rootfs.ext4, else (never started) the runtime configuration's
  // containerRootFilesystem.source. rootfsNotFound otherwise.
  std::filesystem::path resolveRootfsPath(const hostservice::ContainerSnapshot& container) const;
  std::filesystem::path imagePath(const std::string& containerId) const;
  // Runs /bin/sync before a read of a running container, bounded, through the breaker. Never fails.
  boost::asio::awaitable<void> flushIfRunning(const hostservice::ContainerSnapshot& container);
  static boost::asio::awaitable<std::pair<FlushOutcome, std::exception_ptr>> boundedFlush(
      std::chrono::nanoseconds timeout, Sleep sleep, std::function<boost::asio::awaitable<void>()> operation);
  boost::asio::awaitable<void> syncGuest(const hostservice::ContainerSnapshot& container);

  // Blocking reads of an image.
  static PathStat statInImage(const std::filesystem::path& image, const std::string& path);
  static ArchiveRead prepareArchiveOfPath(const std::filesystem::path& image, const std::string& path);
  static PathStat writeArchiveOfPath(const std::filesystem::path& image, const std::string& path,
                                     const std::filesystem::path& tarFile);

  // The plan of an upload below `destination`, in archive order. invalidPath for an absolute
  // name or one with a ".." component; operationFailed for an entry type other than directory,
  // regular file or symbolic link.
  static std::vector<ArchiveEntryPlan> parseArchiveEntries(const std::filesystem::path& tarPath,
                                                           const std::string& destination);
  // Where an entry name lands below `destination` (see the planning rule).
  static std::string guestPathOf(std::string_view entryPath, const std::string& destination);
  static std::string buildPreparationScript(const std::vector<ArchiveEntryPlan>& entries, bool noOverwriteDirNonDir);
  static std::string shellQuote(std::string_view text);
  // The error of the preparation script's exit status (none for 0).
  static std::optional<ClientArchiveError> preparationFailure(std::int32_t status, const std::string& destination,
                                                              const std::string& stderrText);
  // With `noOverwriteDirNonDir`: operationFailed when an entry would replace a directory by a
  // non-directory or the reverse in the image.
  static void validateArchiveEntries(const std::filesystem::path& image, const std::filesystem::path& tarPath,
                                     const std::string& destination, bool noOverwriteDirNonDir);
  // Why a file copied to `guestPath` before the first start could not be in the container
  // once it runs, or none: the innermost mount holding the path is a tmpfs (it starts empty)
  // or read-only (the root file system when no mount holds it), the path is a mount point, or
  // it is the resolver file the host service writes at each start of a container with networks
  // or DNS settings.
  static std::optional<std::string> stagingRefusal(const hostservice::ContainerConfiguration& configuration,
                                                   const std::string& guestPath);
  // The path `guestPath` names in the container at its first start: the symbolic links of its
  // parents resolved inside the container, in `rootImage` and in the images and shared
  // directories mounted over it (a tmpfs starts empty: paths on it stay as they are). The last
  // component is not followed. invalidPath on a loop of links.
  static std::string resolveBeforeStart(const hostservice::ContainerConfiguration& configuration,
                                        const std::filesystem::path& rootImage, const std::string& guestPath);
  // refusedBeforeStart when the host at `dataDirectory` cannot hold `adding` bytes of new staged
  // files beyond its floor: their staged copies with `transient` bytes written beside them for a
  // while (the upload extracted), then the same bytes with the `staged` ones already there in the
  // container's images at its first start, once `released` bytes (the spooled upload) are gone.
  static void checkRoomBeforeStart(const std::filesystem::path& dataDirectory, std::uint64_t adding,
                                   std::uint64_t staged, std::uint64_t transient, std::uint64_t released);
  // What a rewrite of an earlier version left below `dataDirectory`/containers: a container's
  // `rootfs.ext4.backup` becomes its `rootfs.ext4` again where that is missing and is removed
  // where it is there. The containers whose image came back, by ID. Blocks.
  static std::vector<std::string> restoreImageBackups(const std::filesystem::path& dataDirectory);
  // Rebuilds `rootfsPath` with the upload laid on top; the old image stays on any failure.
  static void putArchiveFallback(const std::filesystem::path& rootfsPath, const std::string& destination,
                                 const std::filesystem::path& inputTarPath);
  // Builds a new image of `base`'s size beside `target` from `base`'s whole content, lets `add`
  // write more entries into it, and puts it in place of `target` with one rename, so that a
  // crash leaves either image under that name. `target` stays as it was on any failure.
  static void rewriteImage(const std::filesystem::path& base, const std::filesystem::path& target,
                           const std::function<void(hostservice::ext4::Formatter&)>& add);
  // The extracted file of `relativePath` below `root`; operationFailed when it is missing, not
  // a regular file, or not contained in `root`.
  static std::filesystem::path extractedSource(const std::filesystem::path& root, const std::string& relativePath);
  // The file entries to copy in: one per guest path (its last entry), in first-seen order.
  static std::vector<const ArchiveEntryPlan*> distinctFileTargets(const std::vector<ArchiveEntryPlan>& entries);

  // Docker's file-mode bits of a POSIX mode.
  static std::uint32_t goFileMode(std::uint32_t posixMode);
  // "yyyy-MM-ddTHH:mm:ss±hh:mm" (or "Z") in the server's time zone.
  static std::string dockerPathStatTimestamp(std::int64_t secondsSinceEpoch);
  static std::string normalizePath(std::string path);

 private:
  boost::asio::awaitable<void> putArchiveViaCopyIn(const hostservice::ContainerSnapshot& container,
                                                   const std::string& destination, const std::filesystem::path& tarPath,
                                                   bool noOverwriteDirNonDir, UploadGate beforeChanges = {});
  boost::asio::awaitable<void> prepareGuestForCopy(const hostservice::ContainerSnapshot& container,
                                                   const std::string& destination,
                                                   const std::vector<ArchiveEntryPlan>& entries,
                                                   bool noOverwriteDirNonDir);
  // Copies the file entries from the extracted tree into the running container.
  boost::asio::awaitable<void> copyFilesIn(std::string id, std::filesystem::path extracted,
                                           const std::vector<ArchiveEntryPlan>& entries);
  boost::asio::awaitable<void> stagePreStartInjection(const hostservice::ContainerSnapshot& container,
                                                      const std::string& destination,
                                                      const std::filesystem::path& tarPath, bool noOverwriteDirNonDir,
                                                      UploadGate beforeChanges);
  boost::asio::awaitable<void> rewriteStopped(hostservice::ContainerSnapshot container, std::string destination,
                                              std::filesystem::path tarPath, bool noOverwriteDirNonDir,
                                              UploadGate beforeChanges);

  std::shared_ptr<ContainerClient> client_;
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace keelbridge
