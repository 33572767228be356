#pragma once
// The daemon's named volumes: <data>/volumes/<name>/volume.img (ext4, 4096-byte blocks, no
// 64bit, no metadata_csum, allocated whole on the host; it grows while mounted, up to its size
// limit when it has one) and <data>/volumes/<name>/entity.json (the record).
// Thread-safe: one mutex serialises every operation.

#include <hostservice/Volume.hpp>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hostservice::volumes {

// "1048576", "512K", "100M", "10G", "1T" (powers of 1024); nullopt for anything else.
std::optional<std::uint64_t> parseSize(std::string_view text);

class VolumeStore {
 public:
  // Containers using a volume, asked before a delete.
  using UsersOf = std::function<std::vector<std::string>(const std::string& name)>;

  explicit VolumeStore(std::filesystem::path dataDirectory, UsersOf usersOf = {});

  VolumeConfiguration create(const std::string& name, std::string driver,
                             std::map<std::string, std::string> options,
                             std::map<std::string, std::string> labels);
  std::vector<VolumeConfiguration> list() const;
  VolumeConfiguration inspect(const std::string& name) const;
  void remove(const std::string& name);
  std::uint64_t diskUsage() const;

 private:
  std::filesystem::path directoryOf(const std::string& name) const;  // validates the name
  std::optional<VolumeConfiguration> read(const std::filesystem::path& directory) const;

  std::filesystem::path root_;
  UsersOf usersOf_;
  mutable std::mutex mutex_;
};

}  // namespace hostservice::volumes
