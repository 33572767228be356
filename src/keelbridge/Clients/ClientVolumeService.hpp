#pragma once
// Named volumes of the host service as Docker volume records: create, list with the Docker
// volume filters, inspect, delete. Label keys are restored to the client's form on every read.
//
// Stateless apart from the factory that gives volume clients; any number of requests may
// use one value at once.

#include "Models/Volume.hpp"

#include <hostservice/Client.hpp>
#include <hostservice/Volume.hpp>

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace keelbridge {

class ClientVolumeProtocol {
 public:
  virtual ~ClientVolumeProtocol() = default;
  // Name, Driver, Options and Labels of the request (labels as given, none: empty).
  virtual boost::asio::awaitable<Models::Volume> create(Models::RESTVolumeCreate request) = 0;
  // `filters`: the JSON object of the validated filters, or none.
  virtual boost::asio::awaitable<std::vector<Models::Volume>> list(std::optional<std::string> filters,
                                                                   spdlog::logger& logger) = 0;
  virtual boost::asio::awaitable<Models::Volume> inspect(std::string name) = 0;
  virtual boost::asio::awaitable<void> remove(std::string name) = 0;
};

class ClientVolumeService final : public ClientVolumeProtocol {
 public:
  using Labels = std::map<std::string, std::string>;
  using Filters = std::map<std::string, std::vector<std::string>>;

  explicit ClientVolumeService(std::shared_ptr<hostservice::ClientFactory> clients);

  boost::asio::awaitable<Models::Volume> create(Models::RESTVolumeCreate request) override;
  boost::asio::awaitable<std::vector<Models::Volume>> list(std::optional<std::string> filters,
                                                           spdlog::logger& logger) override;
  boost::asio::awaitable<Models::Volume> inspect(std::string name) override;
  boost::asio::awaitable<void> remove(std::string name) override;

  // The Docker record of one host volume.
  static Models::Volume volume(const hostservice::VolumeConfiguration& configuration);
  // The volumes that pass every filter given, in order; unreadable filter text gives none.
  static std::vector<Models::Volume> applyFilters(std::vector<Models::Volume> volumes,
                                                  const std::optional<std::string>& filters);
  // One volume against the parsed filters and the optional label map of "label".
  static bool matches(const Models::Volume& volume, const Filters& parsedFilters,
                      const std::optional<nlohmann::json>& labelDictFilter);

 private:
  std::shared_ptr<hostservice::ClientFactory> clients_;
};

}  // namespace keelbridge
