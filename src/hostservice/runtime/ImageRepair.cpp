// File system errors in container images: marked while mounted, repaired before the next mount.

#include "ImageGrowth.hpp"

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "LoopDevices.hpp"
#include "hostservice/Error.hpp"
#include "hostservice/ext4/Ext4.hpp"

namespace hostservice::runtime::detail {

namespace fs = std::filesystem;

std::string failureText(const std::vector<std::string>& destinations) {
  if (destinations.empty()) return {};
  std::string names;
  for (const auto& destination : destinations) names += (names.empty() ? "" : ", ") + destination;
  if (destinations.size() == 1)
    return "the file system at " + names +
           " reported errors: writes to it may have been lost and it may have turned read-only";
  return "the file systems at " + names +
         " reported errors: writes to them may have been lost and they may have turned read-only";
}

void repairIfDamaged(const std::string& device, const std::string& image) {
  int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  auto superblock = ext4::readSuperblock(fd);
  ::close(fd);
  // Errors seen while it was mounted may not have reached its superblock.
  const bool marked = ext4::errorsMarked(fs::path(image));
  if (!superblock || (!superblock->errors && !marked)) return;
  spdlog::warn("{} has recorded {} file system errors{}: checking it before it is mounted", image,
               superblock->errorCount, marked ? " and had errors while mounted" : "");
  std::string output;
  int status = ext4::runTool("e2fsck", {"-f", "-y", device}, output);
  // 0: sound; 1 and 2: repaired.
  if (status < 0 || status > 2)
    throw HostError(ErrorCode::internalError,
                    "the file system of " + image + " has errors that e2fsck could not repair: " + output);
  spdlog::warn("{} checked and repaired: {}", image, output);
  // e2fsck links the balloon, which no directory names, into /lost+found; one that held no
  // blocks it clears, and the image grows on without one.
  if (auto balloon = ext4::balloonOf(fs::path(image)); balloon && !ext4::detachBalloon(device, *balloon))
    ext4::unnameBalloon(fs::path(image));
  if (marked) ext4::markErrors(fs::path(image), false);
}

void markDamaged(const ImageGrowth::Container& container) {
  for (const auto& mounted : container.images) {
    struct stat st{};
    if (::fstat(mounted.fd, &st) != 0) continue;
    auto loop = loopName(st.st_dev);
    auto path = loop && countedErrors(*loop) ? backingFileOf(*loop) : std::nullopt;
    if (!path) continue;
    try {
      ext4::markErrors(fs::path(*path), true);
    } catch (const HostError& e) {
      spdlog::warn("{}", e.what());
    }
  }
}

}  // namespace hostservice::runtime::detail
