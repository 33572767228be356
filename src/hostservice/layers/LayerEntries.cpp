/*
 * Decides what a tar entry means before anything is written. interpret() reduces the entry's name
 * to a path below the root, by its text alone and without looking at a file system, then tells
 * from the last part whether it is a marker, a whiteout, a hard link or an ordinary entry.
 * attributes() separately picks the extended attributes worth keeping. A name that cannot be used
 * throws Refused, which RefusedLayer turns into a HostError naming the layer.
 */
#include "LayerEntries.hpp"

#include <hostservice/detail/Whiteouts.hpp>

#include <archive.h>
#include <archive_entry.h>

namespace hostservice::layers {
namespace {

using hostservice::detail::kOpaque;
using hostservice::detail::kWhiteout;

std::string message(std::string_view entry, std::string_view reason) {
  std::string text = shown(entry);
  text += ": ";
  text += reason;
  return text;
}

// `raw` as a name below the root; none when it names the root. Throws Refused, naming `entry`,
// where it leaves the root.
std::optional<Name> nameOf(const char* raw, const char* entry) {
  if (!raw) return std::nullopt;
  std::string_view rest(raw);
  std::vector<std::string_view> parts;
  // Collects the parts that count: "./a//b/../c" leaves "a" and "c", so path "a/c", parent "a" and
  // base "c". A leading slash only makes an empty part, so "/etc" becomes "etc".
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // The pointers are compared, not the texts: interpret() passes the same one twice for the
      // entry's own name and two different ones for a hard link's target. "a/../../b" ends here,
      // as its second ".." finds nothing left to take away.
      if (parts.empty()) throw Refused(entry, raw == entry ? "outside the root" : "hard link outside the root");
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return std::nullopt;
  Name name;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].size() > kNameMax) throw Refused(raw, "file name too long");
    if (i > 0) name.path += '/';
    // At the last part the path already ends in the slash just added, which the parent leaves out.
    // A name of one part does not set its parent.
    if (i + 1 == parts.size() && i > 0) name.parent = name.path.substr(0, name.path.size() - 1);
    name.path += parts[i];
  }
  // As the container names it: "/" + path and the terminating NUL.
  if (name.path.size() + 2 > kPathMax) throw Refused(raw, "file name too long");
  name.base = std::string(parts.back());
  return name;
}

}  // namespace

Refused::Refused(std::string_view entry, std::string_view reason) : std::runtime_error(message(entry, reason)) {}

RefusedLayer::RefusedLayer(std::string_view layer, const Refused& refused)
    : HostError(ErrorCode::invalidArgument, "cannot apply layer " + std::string(layer) + ": " + refused.what()) {}

// Shortens a name for messages: one of 300 bytes becomes its first 80, "...", its last 40 and "
// (300 bytes)".
std::string shown(std::string_view name) {
  constexpr std::size_t kShown = 160;
  if (name.size() <= kShown) return std::string(name);
  return std::string(name.substr(0, kShown / 2)) + "..." + std::string(name.substr(name.size() - kShown / 4)) + " (" +
         std::to_string(name.size()) + " bytes)";
}

std::optional<Entry> interpret(archive_entry* e) {
  const char* raw = archive_entry_pathname(e);
  auto name = nameOf(raw, raw);
  if (!name) return std::nullopt;
  Entry entry;
  entry.name = std::move(*name);
  const std::string& base = entry.name.base;
  // Tested before the whiteout prefix, which the opaque marker ".wh..wh..opq" begins with as well;
  // the other way round it would hide a name ".wh..opq".
  if (base == kOpaque) {
    entry.action = Action::opaque;
  } else if (base.starts_with(kWhiteout)) {
    entry.hidden = base.substr(kWhiteout.size());
    // A bare ".wh.", or one followed by "." or "..", names nothing that could be hidden, so the
    // entry has no effect.
    const bool none = entry.hidden.empty() || entry.hidden == "." || entry.hidden == "..";
    entry.action = none ? Action::nothing : Action::hide;
  } else if (const char* hardlink = archive_entry_hardlink(e)) {
    auto target = nameOf(hardlink, raw);
    // A target that comes down to the root itself, such as "." or "a/..", is a directory and
    // cannot be linked to.
    if (!target) throw Refused(entry.name.path, "hard link to a directory");
    entry.action = Action::link;
    entry.target = std::move(*target);
  }
  return entry;
}

std::vector<std::pair<std::string, std::string>> attributes(archive_entry* e) {
  std::vector<std::pair<std::string, std::string>> kept;
  const char* name = nullptr;
  const void* value = nullptr;
  std::size_t size = 0;
  // The entry keeps its own place in the list, so without this a second call would find nothing.
  archive_entry_xattr_reset(e);
  while (archive_entry_xattr_next(e, &name, &value, &size) == ARCHIVE_OK) {
    if (!name || !*name) continue;
    const std::string_view key(name);
    std::string bytes(static_cast<const char*>(value), size);
    bool takes = false;
    if (key == "security.capability") {
      // Revision 2 or 3, each of its own size.
      const auto revision = bytes.size() >= 4 ? static_cast<unsigned char>(bytes[3]) : 0;
      // A value under 4 bytes counts as revision 0 and is dropped, as is one whose size does not
      // fit its revision.
      takes = (revision == 2 && bytes.size() == 20) || (revision == 3 && bytes.size() == 24);
    } else if (hostservice::detail::isOverlayAttribute(key)) {
      // Has its own branch ahead of the prefixes below, since "trusted." or "user." would
      // otherwise let such a key in.
      takes = false;
    } else {
      // The prefix alone is not enough: "user." with nothing after it is dropped.
      for (std::string_view space : {"user.", "trusted.", "security."})
        if (key.starts_with(space) && key.size() > space.size()) takes = true;
      takes = takes || key == "system.posix_acl_access" || key == "system.posix_acl_default";
    }
    if (takes) kept.emplace_back(key, std::move(bytes));
  }
  return kept;
}

}  // namespace hostservice::layers
