#pragma once
// Files staged for containers that have not started yet (docker cp into a created container),
// kept until the first start copies them into the container (its root or the volume over the
// path), and the auto-remove flags remembered at creation. Keyed by the host service's
// container ID.
//
// On disk, below the storage directory given to configure():
//   keelbridge-prestart/<container ID>/manifest.json   JSON array of {"guestPath","hostPath"[,"uid","gid"]},
//                                                      "hostPath" relative to the manifest's folder
//                                                      (absolute in manifests of older versions)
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

#include <cstdint>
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
  enum class Kind { unreadableManifest, unrecordedCreateOptions, unsafePath, notWritten };

  PreStartInjectionError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}

  static PreStartInjectionError unreadableManifest(const std::string& containerId, const std::string& cause);
  static PreStartInjectionError unrecordedCreateOptions(const std::string& cause);
  static PreStartInjectionError unsafePath(const std::string& path);
  // The staged files could not be copied into the container at its start.
  static PreStartInjectionError notWritten(const std::string& containerId, const std::string& cause);

  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// One staged file: the path inside the container, the staged copy on the host and the owner it
// gets in the container.
struct StagedFile {
  std::string guestPath;
  std::string hostPath;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;

  bool operator==(const StagedFile&) const = default;
};

// A staged file with the mode bits of its staged copy.
struct StagedCopy {
  StagedFile file;
  std::uint32_t mode = 0;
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
  // mode & 07777 (set-ID and sticky bits included) and records it with its owner in the manifest
  // (staging a guest path again replaces it and moves its entry to the end). Does nothing before
  // configure().
  void stage(const std::string& containerId, const std::string& guestPath, const std::filesystem::path& source,
             std::uint32_t mode, std::uint32_t uid = 0, std::uint32_t gid = 0);

  // Carries staged files and flag from one container ID to another (a rename).
  void move(const std::string& from, const std::string& to);

  // Forgets these staged files (written into the container now): their manifest entries and
  // copies, and the container's staging folder once nothing is left in it. The auto-remove flag
  // stays.
  void forget(const std::string& containerId, const std::vector<StagedFile>& files);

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
