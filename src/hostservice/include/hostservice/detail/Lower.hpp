#pragma once
// ASCII lower case, as Dockerfile keywords and image names compare.

#include <algorithm>
#include <cctype>
#include <string>

namespace hostservice::detail {

inline std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace hostservice::detail
