#pragma once
// Files staged for containers that have not started yet (docker cp into a created container)
// and the auto-remove flags remembered at creation, so that the first start can re-create the
// container with every staged file mounted at its guest path. Keyed by the host service's
// container ID.
//
// On disk, below the storage directory given to configure():
//   keelbridge-prestart/<container ID>/manifest.json   JSON array of {"guestPath","hostPath"}
//   keelbridge-prestart/<container ID>/files/<guest path without leading "/">
//   keelbridge-prestart-create-options.json            {"<container ID>": true|false, ...}
// Both JSON files are replaced atomically. Container IDs and guest paths never lead outside the
// staging root: an ID must be one plain path component and a guest path a contained relative
// path.
//
// Concurrency: every operation, its file-system work included, runs under one std::mutex, so
// read-modify-write of a manifest or of the flag file is never interleaved. The operations
// block on the file system: call them from the blocking-work pool, not from an event loop.

#include <hostservice/Container.hpp>
#include <spdlog/logger.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace keelbridge {

class PreStartInjectionError : public std::runtime_error {
 public:
  enum class Kind { unreadableManifest, unrecordedCreateOptions, unsafePath };

  PreStartInjectionError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}

  static PreStartInjectionError unreadableManifest(const std::string& containerId, const std::string& cause);
  static PreStartInjectionError unrecordedCreateOptions(const std::string& cause);
  static PreStartInjectionError unsafePath(const std::string& path);

  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// One staged file: the path inside the container and the staged copy on the host.
struct StagedFile {
  std::string guestPath;
  std::string hostPath;

  bool operator==(const StagedFile&) const = default;
};

class PreStartInjectionStore {
 public:
  static constexpr const char* stagingFolderName = "keelbridge-prestart";
  static constexpr const char* createOptionsFileName = "keelbridge-prestart-create-options.json";

  // The process-wide store, created on first use.
  static PreStartInjectionStore& shared();

  // Points the store at its storage directory and loads the remembered flags; an unusable flag
  // file is logged on `logger` and ignored. Creates nothing on disk.
  void configure(const std::filesystem::path& storageDirectory, std::shared_ptr<spdlog::logger> logger);

  // Remembers the flag and rewrites the flag file; the in-memory flag stays set even when the
  // write fails (unrecordedCreateOptions).
  void rememberCreateOptions(const std::string& containerId, bool autoRemove);
  // The remembered auto-remove flag (false when none), every other option at its default.
  hostservice::ContainerCreateOptions createOptions(const std::string& containerId) const;
  std::optional<bool> autoRemove(const std::string& containerId) const;

  // The container's manifest, in staging order; empty when nothing is staged.
  std::vector<StagedFile> pending(const std::string& containerId) const;
  // The staged files as host-directory shares (virtiofs, no options), in manifest order.
  std::vector<hostservice::Filesystem> mounts(const std::string& containerId) const;

  // Copies `source` to the container's staging folder at `guestPath` with the mode bits
  // mode & 07777 (set-ID and sticky bits included) and records it in the manifest (staging a guest path again replaces it and
  // moves its entry to the end). Does nothing before configure().
  void stage(const std::string& containerId, const std::string& guestPath, const std::filesystem::path& source,
             std::uint32_t mode);

  // Carries staged files and flag from one container ID to another (a rename).
  void move(const std::string& from, const std::string& to);

  // Forgets everything staged or remembered for the container.
  void clear(const std::string& containerId);

 private:
  std::optional<std::filesystem::path> containerFolder(const std::string& containerId) const;
  std::vector<StagedFile> pendingLocked(const std::string& containerId) const;
  void writeManifest(const std::filesystem::path& folder, const std::vector<StagedFile>& files) const;
  void persistFlagsLocked() const;

  mutable std::mutex mu_;
  std::optional<std::filesystem::path> stagingRoot_;
  std::optional<std::filesystem::path> autoRemoveURL_;
  std::map<std::string, bool> autoRemove_;
};

}  // namespace keelbridge
