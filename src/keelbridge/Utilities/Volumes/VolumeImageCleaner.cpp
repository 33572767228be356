/*
 * Replaces a volume image that has /lost+found with an empty one that lacks it. removeLostFound
 * goes from cheap checks to costlier ones: file type, size, then opening the image to look for the
 * directory. Only then does it format a temporary image, put it in place of the old one and look
 * again. It does not check that the volume is otherwise empty, nor the PGDATA and on/off tests, so
 * callers must settle those first: other content would be lost.
 */
#include "Utilities/Volumes/VolumeImageCleaner.hpp"

#include <hostservice/ext4/Ext4.hpp>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <optional>

#include "Utilities/Server/AtomicFile.hpp"
#include "Utilities/Volumes/EXT4Editor.hpp"
#include "Utilities/Server/HostFacts.hpp"

namespace keelbridge {

namespace fs = std::filesystem;

namespace {

// 4 MiB; a smaller file is turned away before it is opened as a file system.
constexpr std::uint64_t kMinimumImageSize = 4194304;
constexpr const char* kLostFound = "/lost+found";

// Only the word "false" switches off, in any case such as "FALSE". A missing key, "0" or "no"
// leaves the cleaning on.
bool switchedOff(const std::map<std::string, std::string>& values, const char* key) {
  auto it = values.find(key);
  if (it == values.end()) return false;
  auto value = it->second;
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
  return value == "false";
}

// Whether the image has /lost+found; the error's text when it cannot be opened.
std::optional<bool> hasLostFound(const fs::path& imagePath, std::string& error) {
  try {
    // The editor is local, so it is gone before the image is replaced or looked at again.
    EXT4Editor editor(imagePath);
    return editor.exists(kLostFound);
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

}  // namespace

bool VolumeImageCleaner::isPostgresDataVolume(const std::vector<std::string>& mergedEnv) {
  return std::any_of(mergedEnv.begin(), mergedEnv.end(), [](const std::string& e) { return e.starts_with("PGDATA="); });
}

bool VolumeImageCleaner::isEnabled(const std::map<std::string, std::string>& labels,
                                   const std::map<std::string, std::string>& environment) {
  // Either switch is enough to turn cleaning off, and the other cannot turn it back on.
  return !switchedOff(environment, environmentSwitch) && !switchedOff(labels, labelSwitch);
}

bool VolumeImageCleaner::isEnabled(const std::map<std::string, std::string>& labels) {
  return isEnabled(labels, processEnvironment());
}

void VolumeImageCleaner::removeLostFound(const fs::path& imagePath, spdlog::logger& logger) {
  const auto path = imagePath.string();
  std::error_code ec;
  // The error code forms do not throw; if the path cannot be examined, exists() gives false and
  // the image is skipped.
  if (!fs::exists(imagePath, ec) || fs::is_directory(imagePath, ec)) {
    logger.warn("[volume-clean] skip: {} is not a regular file", path);
    return;
  }
  const auto size = fs::file_size(imagePath, ec);
  if (ec || size < kMinimumImageSize) {
    logger.warn("[volume-clean] skip: image too small to be a valid EXT4 filesystem: {}", path);
    return;
  }
  std::string error;
  auto before = hasLostFound(imagePath, error);
  if (!before) {
    logger.warn("[volume-clean] skip: {} is not a readable EXT4 image: {}", path, error);
    return;
  }
  if (!*before) {
    logger.info("[volume-clean] {} has no /lost+found; nothing to do", path);
    return;
  }

  // The new file system is built beside the image and renamed over it: the volume is never
  // half-formatted.
  thread_local boost::uuids::random_generator generator;
  const auto temporary = imagePath.parent_path() / ("clean-" + boost::uuids::to_string(generator()) + ".img");
  try {
    // Empty but for a little room, allocated whole on the host but for its balloon.
    hostservice::ext4::Formatter formatter(temporary,
                                           hostservice::ext4::replacementImageOptions(0, temporary, imagePath));
    formatter.remove(kLostFound, false);
    formatter.close();
    hostservice::ext4::fitReplacement(temporary, imagePath);
    AtomicFile::install(temporary, imagePath);
  } catch (const std::exception& e) {
    // Also clears up when the formatter failed before writing anything; a missing file is no error
    // here.
    fs::remove(temporary, ec);
    logger.warn("[volume-clean] reformat failed for {}: {}", path, e.what());
    return;
  }

  // Opens the installed image afresh, so the log tells what is really on disk.
  auto after = hasLostFound(imagePath, error);
  if (!after)
    logger.warn("[volume-clean] post-reformat verification failed for {}: {}", path, error);
  else if (*after)
    logger.warn("[volume-clean] /lost+found still present after reformat: {}", path);
  else
    logger.info("[volume-clean] removed /lost+found from {}", path);
}

}  // namespace keelbridge
