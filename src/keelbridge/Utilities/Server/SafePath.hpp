#pragma once
// Turning outside text (container IDs, label values, guest paths) into file-system paths below
// one of the server's roots, so that such text can never name a place outside that root.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace keelbridge {

struct SafePath {
  // True when `name` can be used as one directory entry: not empty, not "." or "..", and
  // without "/" or NUL.
  static bool isSafeComponent(std::string_view name);

  // A guest path as a path relative to some root: every leading "/" stripped and empty
  // components ("a//b") dropped. None when nothing is left, or when a component is "." or ".."
  // or the text holds a NUL.
  static std::optional<std::filesystem::path> relativeGuestPath(std::string_view guestPath);

  // root / relative when that stays inside `root` (checked lexically) and no component that
  // already exists below `root` is a symbolic link; none otherwise. `relative` must be relative.
  static std::optional<std::filesystem::path> contained(const std::filesystem::path& root,
                                                        const std::filesystem::path& relative);

  // The non-empty "/"-separated components of `text`, in order ("a//b/" gives "a", "b").
  static std::vector<std::string_view> components(std::string_view text);

  // root / name for one safe component (see isSafeComponent), else none.
  static std::optional<std::filesystem::path> child(const std::filesystem::path& root, std::string_view name);
};

}  // namespace keelbridge
