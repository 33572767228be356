#pragma once
// Helpers shared by the image and registry services' source files.

#include "Clients/ClientServiceSupport.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <hostservice/Client.hpp>
#include <hostservice/Image.hpp>
#include <hostservice/Platform.hpp>

#include <nlohmann/json.hpp>
#include <spdlog/fwd.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace keelbridge::image_service {

// Pool for the blocking work of the image and registry services (archives, layouts,
// registry checks, the login tool).
boost::asio::thread_pool& blockingPool();

// Runs `work()` on the blocking pool and resumes on the caller's executor with its value or
// failure.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> offload(Work work) {
  return runOnPool(blockingPool(), std::move(work));
}

// The text without white space and line breaks at either end.
std::string trimmed(const std::string& text);

// Index descriptors: attestation manifests and platforms.
bool isAttestation(const nlohmann::json& descriptor);
std::optional<hostservice::Platform> descriptorPlatform(const nlohmann::json& descriptor);
// The index's manifest descriptors (an empty array when it has none).
const nlohmann::json& manifestsOf(const nlohmann::json& index);

// How a name designates a stored image: its reference only, or also an image ID the server
// shows for it (full, short, with or without "sha256:").
enum class ImageLookup { reference, referenceOrID };

// The image stored under `reference`. When there is none, or the look-up fails, logs "Image
// not found: <reference>" and throws ClientImageError notFound.
boost::asio::awaitable<hostservice::ImageRecord> existingImage(hostservice::ImageClient& images, std::string reference,
                                                               spdlog::logger& logger,
                                                               ImageLookup lookup = ImageLookup::reference);

// A description, sub-description or free-form text event: a pull's status line.
bool isPullText(const hostservice::ProgressEvent& event);
// The push progress line of one event; empty for events that give none.
std::string formatPushProgress(const hostservice::ProgressEvent& event);

// Whether `error` is the host's disk refusing to store more (ENOSPC, EDQUOT): what a load or pull
// could not store then fails it.
bool isDiskFull(const hostservice::HostError& error);

// A fresh directory in the system temporary directory, named by a random UUID (upper case
// when asked).
std::filesystem::path makeWorkingDirectory(bool upperCase = false);

// Removes a working directory with its content; failures are ignored.
void removeWorkingDirectory(const std::filesystem::path& directory) noexcept;

// Owns a working directory and removes it when destroyed.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  ~WorkingDirectory() {
    if (!path_.empty()) removeWorkingDirectory(path_);
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Keeps the directory: the caller owns it from now on.
  void release() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

}  // namespace keelbridge::image_service
