#pragma once
// The exec endpoints: POST /containers/{id}/exec (201 {"Id"}), GET /exec/{id}/json, POST
// /exec/{id}/resize and POST /exec/{id}/start. A start runs the instance once: detached (200,
// empty body), over a raw-stream upgrade (101, then the process's stdio both ways) or as a
// streamed 200 body of Docker frames. Exit codes land in ExecManager whenever the process ends;
// 127 when its executable was not found, -1 when no status could be had. A launch that fails
// after the head went out sends its reason as the stream's output, then the stream ends.

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <hostservice/Client.hpp>

#include "Clients/ClientContainerProtocol.hpp"
#include "Http/Application.hpp"
#include "Http/Request.hpp"
#include "Http/Response.hpp"
#include "Models/ExecRecords.hpp"
#include "Utilities/Bridge/ExecManager.hpp"
#include "Utilities/Server/RegexRouter.hpp"

namespace keelbridge {

class EventBroadcaster;
class DockerTCPHandler;

namespace Http {
class UpgradedConnection;
}

// Everything one start needs, filled by the start handler.
struct ExecStartContext {
  ExecStartContext() = default;  // not an aggregate: see hostservice/Client.hpp
  std::string execId;
  ExecManager::ExecConfig config;
  bool tty = false;  // output framing (raw when true): the start body's Tty, else the instance's
  hostservice::ProcessConfiguration process;
  hostservice::ContainerSnapshot container;
  std::shared_ptr<EventBroadcaster> broadcaster;
  std::map<std::string, std::string> labels;  // the container's, keys as the client wrote them
  std::string hexId;
  std::string image;
  std::string nativeId;
  std::string startAction;  // "exec_start: " + the command
  std::optional<hostservice::TerminalSize> terminalSize;
  std::shared_ptr<hostservice::ClientFactory> clients;
};

// A failed launch: what() is the host service's description; `atStart` tells a failed start
// from a failed creation.
class ExecLaunchError : public std::runtime_error {
 public:
  ExecLaunchError(std::string description, bool atStart) : std::runtime_error(std::move(description)), atStart_(atStart) {}
  bool atStart() const noexcept { return atStart_; }

 private:
  bool atStart_;
};

struct ExecRoute {
  std::shared_ptr<ClientContainerProtocol> client;
  std::shared_ptr<hostservice::ClientFactory> clients;

  static RouteHandler createExec(std::shared_ptr<ClientContainerProtocol> client);
  static RouteHandler inspectExec(std::shared_ptr<ClientContainerProtocol> client);
  static RouteHandler startExec(std::shared_ptr<ClientContainerProtocol> client,
                                std::shared_ptr<hostservice::ClientFactory> clients);
  static Http::awaitable<Http::Response> resizeExec(Http::Request& request);
  void boot(Http::Application& app) const;

  // ---- pure steps

  // The stored configuration of a create body (defaults: stdout and stderr attached, stderr
  // never with a terminal).
  static ExecManager::ExecConfig execConfig(const std::string& containerId, const std::string& nativeId,
                                            const Models::CreateExecRequest& request);
  static Models::ExecInspectResponse inspectRecord(const std::string& id, const ExecManager::ExecConfig& config,
                                                   std::optional<std::int32_t> exitCode, bool running);
  // The upgrade is asked for: "Connection" holds "upgrade" and "Upgrade" is "tcp" (any case).
  static bool shouldHijackStart(std::optional<std::string_view> connection, std::optional<std::string_view> upgrade,
                                bool attachStdin);
  // Environment merged with the instance's, non-empty working directory and user applied.
  static void applyProcessOverrides(hostservice::ProcessConfiguration& process, const ExecManager::ExecConfig& config);
  // rows and columns from ConsoleSize [rows, columns] with a terminal; each capped at 65535.
  static std::optional<hostservice::TerminalSize> initialTerminalSize(
      bool tty, const std::optional<std::vector<std::int64_t>>& consoleSize);
  // 127 when the description names a missing executable, else -1.
  static std::int32_t failedLaunchExitCode(std::string_view description);
  // Which pipes a start makes: stdin, stdout, and stderr only when the process has no terminal.
  static unsigned stdioChannels(const ExecManager::ExecConfig& config, bool tty);
};

// The ways of a start (ExecStreams.cpp).
namespace ExecStart {

inline constexpr std::size_t stdoutFrameLimit = 4096;   // upgraded: largest stdout frame payload
inline constexpr std::size_t stderrFrameLimit = 1024;   // upgraded: largest stderr frame payload
inline constexpr std::size_t streamedFrameLimit = 8192;  // streamed body: largest frame payload

// Creates and starts the process with the given stdio (handed to the host service).
Http::awaitable<std::shared_ptr<hostservice::ClientProcess>> launchExecProcess(const ExecStartContext& context,
                                                                               hostservice::Stdio stdio);
// Without stdio; returns once started, the exit recorded later in the background.
Http::awaitable<void> runDetachedExec(ExecStartContext context);
// The streamed 200 answer.
Http::Response streamedResponse(ExecStartContext context);
// The 101 answer whose stream runs the process over the raw connection.
Http::Response upgradedResponse(ExecStartContext context);

}  // namespace ExecStart

}  // namespace keelbridge
