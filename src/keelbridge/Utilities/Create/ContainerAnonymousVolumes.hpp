#pragma once
// The volumes made for one container without a name of the user's: their names live in the
// container's label `keelbridge.anonymous-volumes` (a sorted JSON array), and they go when the
// container goes. Only volumes that carry "com.docker.volume.anonymous" are ever deleted.
//
// Concurrency: stateless; remove() works through its names one at a time in the caller's task.

#include <boost/asio/awaitable.hpp>
#include <spdlog/logger.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace hostservice {
class VolumeClient;
}

namespace keelbridge {

struct ContainerAnonymousVolumes {
  static constexpr const char* label = "keelbridge.anonymous-volumes";
  static constexpr const char* volumeLabel = "com.docker.volume.anonymous";

  using Delete = std::function<boost::asio::awaitable<void>(std::string)>;

  // Names in the container's label, without duplicates, sorted; empty when the label is
  // missing or does not hold a JSON array of texts.
  static std::vector<std::string> names(const std::map<std::string, std::string>& labels);
  // The label value: the names sorted, as a compact JSON array.
  static std::string encode(std::vector<std::string> names);

  // Inspects the volume and deletes it only when it carries the anonymous marker.
  static Delete deleteIfAnonymous(std::shared_ptr<hostservice::VolumeClient> volumes);

  // Deletes each distinct name in sorted order; a volume in use is tried again up to `retries`
  // times `retryDelayNanoseconds` apart. A missing volume is passed over silently, any other
  // failure logged as a warning. Never fails.
  static boost::asio::awaitable<void> remove(std::vector<std::string> names, spdlog::logger& logger, int retries,
                                             std::uint64_t retryDelayNanoseconds, Delete deleteVolume);

  // The host service's "volume in use" failures.
  static bool isInUse(const std::exception_ptr& error);
};

// The host service's "no such volume" failures.
struct VolumeNotFound {
  static bool matches(const std::exception_ptr& error);
};

}  // namespace keelbridge
