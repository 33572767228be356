#pragma once
// Publishes Docker events for changes made outside the server: polls the host service's
// containers and images every interval (5 s), compares with the previous poll and publishes the
// differences, except those the server itself published less than 12 s before. The first poll
// only sets the baseline; a failed listing keeps the last good baseline of its kind.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <hostservice/Client.hpp>

#include "Events/DockerEvent.hpp"

namespace spdlog {
class logger;
}

namespace keelbridge {

class EventBroadcaster;

class ExternalEventWatcher {
 public:
  // Docker container ID -> snapshot; image reference -> digest.
  using ContainerMap = std::map<std::string, hostservice::ContainerSnapshot>;
  using ImageMap = std::map<std::string, std::string>;
  // Lists the images without the host service's own system images.
  using ImageLister = std::function<boost::asio::awaitable<std::vector<hostservice::ImageRecord>>()>;

  static constexpr std::chrono::milliseconds defaultInterval{5000};
  static constexpr double dedupWindowSeconds = 12.0;
  static constexpr const char* defaultRegistryDomain = "docker.io";
  // The container event of a file system that reported errors; its attribute "error" tells.
  static constexpr const char* filesystemErrorAction = "filesystem-error";

  ExternalEventWatcher(std::shared_ptr<EventBroadcaster> broadcaster,
                       std::shared_ptr<hostservice::ClientFactory> clients, ImageLister listImages,
                       std::shared_ptr<spdlog::logger> logger = nullptr,
                       std::chrono::milliseconds interval = defaultInterval);

  // Polls until the calling coroutine is cancelled.
  boost::asio::awaitable<void> run();

  static std::vector<DockerEvent> containerTransitions(const ContainerMap& previous, const ContainerMap& current);
  static std::vector<DockerEvent> imageTransitions(const ImageMap& previous, const ImageMap& current);
  static std::vector<std::string> dedupIDs(const DockerEvent& event);
  // The repository of a reference: without its digest, else without its tag.
  static std::string repositoryName(const std::string& reference);

 private:
  void publish(std::vector<DockerEvent>& pending);

  std::shared_ptr<EventBroadcaster> broadcaster_;
  std::shared_ptr<hostservice::ClientFactory> clients_;
  ImageLister listImages_;
  std::shared_ptr<spdlog::logger> logger_;
  std::chrono::milliseconds interval_;
};

}  // namespace keelbridge
