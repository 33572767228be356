#pragma once
// Fills a new, empty volume image with one directory tree of a container's root file system
// image: directories, regular files (streamed), symbolic links, hard links, owners, modes and
// times. The new image is built beside the volume image and then takes its place.
//
// Concurrency: stateless; every call blocks its caller on file work (run it on a blocking pool).

#include <spdlog/logger.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace keelbridge {

struct VolumeCopyUp {
  // The root file system image named by containers/<id>/runtime-configuration.json of the
  // host service's data directory; none on any failure or when the file is missing.
  static std::optional<std::filesystem::path> imageFilesystem(const std::string& containerId,
                                                              const std::filesystem::path& appSupportPath);

  // True when the image's root holds nothing but ".", ".." and "lost+found"; false also when
  // the image cannot be read.
  static bool isEmpty(const std::filesystem::path& volumeImagePath);

  // True when a loop device of this host is backed by the image: a container's file system on
  // it may still hold changes the file does not show yet, so the image must not be replaced.
  static bool isAttached(const std::filesystem::path& volumeImagePath,
                         const std::filesystem::path& sysBlock = "/sys/block");

  // Replaces the volume image with a new one holding a copy of `sourcePath` of the root file
  // system image (an empty one, without lost+found, when that is no directory). Throws the
  // first failure; the volume image is then left as it was and no temporary file stays.
  static void populate(const std::filesystem::path& volumeImagePath, const std::filesystem::path& fromRootfs,
                       std::string_view sourcePath, spdlog::logger& logger);
};

}  // namespace keelbridge
