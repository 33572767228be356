#pragma once
// The names by which a layer hides what the layers below it hold.

#include <string_view>

namespace hostservice::detail {

// ".wh.NAME" hides NAME in its directory.
inline constexpr std::string_view kWhiteout = ".wh.";
// Hides everything the layers below put in its directory.
inline constexpr std::string_view kOpaque = ".wh..wh..opq";

}  // namespace hostservice::detail
