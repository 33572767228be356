#pragma once
// The sync mode of named volumes and its application-storage key.

#include <optional>
#include <string_view>

namespace keelbridge {

enum class VolumeSyncMode { full, fsync, nosync };

// "full", "fsync" or "nosync" in any letter case; nullopt for anything else.
inline std::optional<VolumeSyncMode> volumeSyncModeFromString(std::string_view text) {
  auto equalsIgnoringCase = [&](std::string_view word) {
    if (text.size() != word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
      if (static_cast<char>(std::tolower(static_cast<unsigned char>(text[i]))) != word[i]) return false;
    return true;
  };
  if (equalsIgnoringCase("full")) return VolumeSyncMode::full;
  if (equalsIgnoringCase("fsync")) return VolumeSyncMode::fsync;
  if (equalsIgnoringCase("nosync")) return VolumeSyncMode::nosync;
  return std::nullopt;
}

struct VolumeSyncModeKey {
  using Value = VolumeSyncMode;
};

}  // namespace keelbridge
