#pragma once
// GET /containers/{id}/top: runs `ps` (with `ps_args`, default "-ef") in the running container
// and answers {"Titles", "Processes"}. 404 for an unknown container, 409 when it does not run,
// 500 when ps is missing, fails, or prints no PID column.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hostservice/Container.hpp>

#include "Clients/ClientContainerProtocol.hpp"
#include "Http/Application.hpp"
#include "Models/Codec.hpp"
#include "Utilities/Server/RegexRouter.hpp"

namespace hostservice {
class ClientFactory;
}

namespace keelbridge {

struct ContainerPSResult {
  std::int32_t exitCode = 0;
  std::string stdoutData;
  std::string stderrData;
};

struct ContainerTopResponse {
  std::vector<std::string> Titles;
  std::vector<std::vector<std::string>> Processes;

  bool operator==(const ContainerTopResponse&) const = default;
  static constexpr auto fields = std::tuple{
      Models::required("Titles", &ContainerTopResponse::Titles),
      Models::required("Processes", &ContainerTopResponse::Processes),
  };
};

class ContainerTopError : public std::runtime_error {
 public:
  enum class Kind { psFailed, psNotFound, missingPIDColumn };
  static ContainerTopError psFailed(std::int32_t exitCode, std::string stderrText);
  static ContainerTopError psNotFound();
  static ContainerTopError missingPIDColumn();

  Kind kind() const noexcept { return kind_; }
  std::int32_t exitCode() const noexcept { return exitCode_; }
  const std::string& stderrText() const noexcept { return stderr_; }

 private:
  ContainerTopError(Kind kind, std::int32_t exitCode, std::string stderrText);
  Kind kind_;
  std::int32_t exitCode_;
  std::string stderr_;
};

struct ContainerTopRoute {
  using RunPS = std::function<boost::asio::awaitable<ContainerPSResult>(const hostservice::ContainerSnapshot&,
                                                                        std::vector<std::string>)>;

  static RouteHandler handler(std::shared_ptr<ClientContainerProtocol> client, RunPS runPS);
  static boost::asio::awaitable<ContainerTopResponse> top(const hostservice::ContainerSnapshot& container,
                                                          std::optional<std::string> psArgs, RunPS runPS);
  // Trimmed, split at blanks; "-ef" when empty. No quoting.
  static std::vector<std::string> psArguments(const std::optional<std::string>& text);
  // Runs ps as root in the container through `clients`, collecting its output.
  static RunPS execPS(std::shared_ptr<hostservice::ClientFactory> clients);
  static ContainerTopResponse parse(std::string_view output);
};

}  // namespace keelbridge
