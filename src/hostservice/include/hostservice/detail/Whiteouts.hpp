#pragma once
// The names by which a layer hides what the layers below it hold.

#include <array>
#include <string_view>

namespace hostservice::detail {

// ".wh.NAME" hides NAME in its directory.
inline constexpr std::string_view kWhiteout = ".wh.";
// Hides everything the layers below put in its directory.
inline constexpr std::string_view kOpaque = ".wh..wh..opq";

// The overlay's own attributes: "trusted.overlay.*", or "user.overlay.*" where it is mounted with
// userxattr (in a user namespace). A directory of an overlay layer is opaque with either marker
// set to "y", so ours carry both.
inline constexpr std::array<std::string_view, 2> kOverlayAttributes{"trusted.overlay.", "user.overlay."};
inline constexpr std::array<const char*, 2> kOverlayOpaque{"trusted.overlay.opaque", "user.overlay.opaque"};

inline bool isOverlayAttribute(std::string_view key) {
  for (auto space : kOverlayAttributes)
    if (key.starts_with(space)) return true;
  return false;
}

}  // namespace hostservice::detail
