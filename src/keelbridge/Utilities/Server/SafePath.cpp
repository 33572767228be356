/*
 * Checks outside text before joining it to a root and returns no path when a check fails, rather
 * than repairing the text. Guest paths are split and rebuilt as relative paths; contained() then
 * compares normalised paths and looks for links on disk.
 */
#include "Utilities/Server/SafePath.hpp"

#include <string>
#include <system_error>

namespace keelbridge {

namespace fs = std::filesystem;

bool SafePath::isSafeComponent(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::optional<fs::path> SafePath::relativeGuestPath(std::string_view guestPath) {
  if (guestPath.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path result;
  for (auto part : components(guestPath)) {
    if (part == "." || part == "..") return std::nullopt;
    // A component never starts with a slash, which matters because appending an absolute path
    // would replace the result.
    result /= std::string(part);
  }
  if (result.empty()) return std::nullopt;
  return result;
}

std::vector<std::string_view> SafePath::components(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto next = text.find('/', pos);
    if (next == std::string_view::npos) next = text.size();
    if (next > pos) parts.push_back(text.substr(pos, next - pos));
    // Steps over the slash; after the last component this is text.size() + 1, which ends the loop.
    pos = next + 1;
  }
  return parts;
}

std::optional<fs::path> SafePath::contained(const fs::path& root, const fs::path& relative) {
  if (relative.empty() || relative.is_absolute() || relative.has_root_name()) return std::nullopt;
  auto base = root.lexically_normal();
  auto full = (root / relative).lexically_normal();
  auto rel = full.lexically_relative(base);
  // For root "/data", "a/../../etc" normalises to "/etc" and gives "../etc", refused by its first
  // component; "." would be the root itself.
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  // A symbolic link below the root could lead anywhere.
  fs::path walk = base;
  for (const auto& part : rel) {
    walk /= part;
    std::error_code ec;
    // symlink_status() examines the entry itself, whereas status() would follow a link and hide
    // it.
    auto status = fs::symlink_status(walk, ec);
    if (ec || !fs::exists(status)) break;
    if (fs::is_symlink(status)) return std::nullopt;
  }
  return full;
}

std::optional<fs::path> SafePath::child(const fs::path& root, std::string_view name) {
  if (!isSafeComponent(name)) return std::nullopt;
  return root / std::string(name);
}

}  // namespace keelbridge
