/*
 * Gives the image store a media type lookup that answers empty for anything but an object, and a
 * recursive delete that drops its errors instead of throwing.
 */
#pragma once
// Helpers the image store's files share.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <system_error>

namespace hostservice::daemon::imagestore {

inline std::string mediaTypeOf(const nlohmann::json& j) { return j.is_object() ? j.value("mediaType", "") : ""; }

inline void removeAll(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
}

}  // namespace hostservice::daemon::imagestore
