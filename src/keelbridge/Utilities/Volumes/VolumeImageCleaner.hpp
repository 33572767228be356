#pragma once
// Takes lost+found out of a new, empty volume image for containers that set PGDATA (a
// PostgreSQL data directory refuses a non-empty one). The new image is formatted beside the
// old one and replaces it in one step.
//
// Concurrency: stateless; removeLostFound() blocks its caller on file work.

#include <spdlog/logger.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace keelbridge {

struct VolumeImageCleaner {
  static constexpr const char* environmentSwitch = "KEELBRIDGE_CLEAN_VOLUMES";
  static constexpr const char* labelSwitch = "keelbridge.clean-volumes";

  // True when an entry of the NAME=value list begins with "PGDATA=".
  static bool isPostgresDataVolume(const std::vector<std::string>& mergedEnv);
  // False when the server's environment or the volume's labels set the switch to "false"
  // (any case).
  static bool isEnabled(const std::map<std::string, std::string>& labels,
                        const std::map<std::string, std::string>& environment);
  static bool isEnabled(const std::map<std::string, std::string>& labels);

  // Reformats the image without lost+found when it has one. Never throws: every outcome is
  // one log line.
  static void removeLostFound(const std::filesystem::path& imagePath, spdlog::logger& logger);
};

}  // namespace keelbridge
