/*
 * Implements creating, inspecting, starting and resizing an exec. Creation stores a configuration
 * in the shared ExecManager, and the other handlers find it there by the returned ID. Starting
 * merges that configuration into a copy of the container's init process, claims the instance once
 * and hands a filled context to ExecStart, which runs it detached, over an upgraded connection or
 * as a streamed response. Resizing reaches the live process through ProcessRegistry, under the
 * same exec ID.
 */
#include "Routes/Containers/ExecRoutes.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <hostservice/Parsers.hpp>

#include "Clients/ClientContainerService.hpp"
#include "Events/EventBroadcaster.hpp"
#include "Http/HttpError.hpp"
#include "Utilities/Server/ConnectionUpgrade.hpp"
#include "Utilities/Bridge/DockerContainerID.hpp"
#include "Utilities/Bridge/LabelNormalization.hpp"
#include "Utilities/Server/Logging.hpp"
#include "Utilities/Bridge/ProcessRegistry.hpp"
#include "Utilities/Server/StdioPipes.hpp"

namespace keelbridge {

namespace {

using Container = hostservice::ContainerSnapshot;

// Parts are joined without quoting, so "sh", "-c", "a b" becomes "sh -c a b". The result serves as
// text for event actions and cannot be split back.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  // The lambda takes an unsigned char because tolower is undefined for negative values, which a
  // plain char may hold.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Null covers both a request without an application and an application without a stored
// broadcaster; createExec() then skips its event.
std::shared_ptr<EventBroadcaster> broadcasterOf(const Http::Request& request) {
  if (!request.hasApplication()) return nullptr;
  auto stored = request.application().storage().get<EventBroadcasterKey>();
  return stored ? *stored : nullptr;
}

// A query value as a positive integer, none otherwise.
std::optional<std::int64_t> positiveQueryInteger(const Http::Request& request, std::string_view key) {
  auto text = request.query(key);
  if (!text || text->empty()) return std::nullopt;
  std::int64_t value = 0;
  const char* begin = text->data();
  const char* end = begin + text->size();
  // from_chars does not accept a plus, so one is skipped: "+80" gives 80. A lone "+" leaves an
  // empty range and gives none, as do "0", "-5" and "80x".
  if (*begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end || value < 1) return std::nullopt;
  return value;
}

// Upper bound on how long resizeExec() waits for a process to be registered.
constexpr auto resizeLaunchWait = std::chrono::seconds(2);

// Limits the upper end only: 70000 becomes 65535. Callers must have ruled out values below 1,
// since a negative one would wrap in the cast.
std::uint16_t capped(std::int64_t value) {
  return static_cast<std::uint16_t>(std::min<std::int64_t>(value, std::numeric_limits<std::uint16_t>::max()));
}

}  // namespace

// ---- pure steps

ExecManager::ExecConfig ExecRoute::execConfig(const std::string& containerId, const std::string& nativeId,
                                              const Models::CreateExecRequest& request) {
  // Absent members get defaults: standard output and error are attached, standard input and the
  // terminal are not.
  ExecManager::ExecConfig config;
  config.containerId = containerId;
  config.nativeId = nativeId;
  config.cmd = request.Cmd.value_or(std::vector<std::string>{});
  config.tty = request.Tty.value_or(false);
  config.attachStdin = request.AttachStdin.value_or(false);
  config.attachStdout = request.AttachStdout.value_or(true);
  // A terminal has one output stream, so standard error is switched off with a tty even when the
  // client asked for it.
  config.attachStderr = request.AttachStderr.value_or(true) && !config.tty;
  // Whether the exec runs detached is decided by the start request, not at creation.
  config.detach = false;
  config.env = request.Env.value_or(std::vector<std::string>{});
  config.user = request.User;
  config.workingDir = request.WorkingDir;
  return config;
}

Models::ExecInspectResponse ExecRoute::inspectRecord(const std::string& id, const ExecManager::ExecConfig& config,
                                                     std::optional<std::int32_t> exitCode, bool running) {
  Models::ExecInspectResponse record;
  record.ID = id;
  record.Running = running;
  record.ExitCode = exitCode;
  record.ProcessConfig.privileged = false;
  record.ProcessConfig.user = config.user.value_or("");
  record.ProcessConfig.tty = config.tty;
  // The command "ls -l /" is split into the entrypoint ls and the arguments -l and /. The guard
  // matters because front() on an empty vector is undefined.
  if (!config.cmd.empty()) {
    record.ProcessConfig.entrypoint = config.cmd.front();
    record.ProcessConfig.arguments.assign(config.cmd.begin() + 1, config.cmd.end());
  }
  record.ProcessConfig.workingDir = config.workingDir.value_or("");
  record.ProcessConfig.env = config.env;
  record.OpenStdin = config.attachStdin;
  record.OpenStderr = config.attachStderr;
  record.OpenStdout = config.attachStdout;
  record.CanRemove = true;
  record.ContainerID = config.containerId;
  record.DetachKeys = "";
  return record;
}

// Both headers are required. The last parameter has no name and does not influence the answer.
bool ExecRoute::shouldHijackStart(std::optional<std::string_view> connection, std::optional<std::string_view> upgrade,
                                  bool) {
  if (!connection || !upgrade) return false;
  // Connection may list several tokens, so "keep-alive, Upgrade" matches by search, while Upgrade
  // must be exactly tcp, ignoring case.
  return lowered(*connection).find("upgrade") != std::string::npos && lowered(*upgrade) == "tcp";
}

// Expects a process copied from the container's init process and changes just what the exec sets;
// empty values keep what was inherited. The command is not applied here but travels in the
// context's config.
void ExecRoute::applyProcessOverrides(hostservice::ProcessConfiguration& process,
                                      const ExecManager::ExecConfig& config) {
  if (!config.env.empty()) process.environment = hostservice::mergeEnvironment(process.environment, {}, config.env);
  if (config.workingDir && !config.workingDir->empty()) process.workingDirectory = *config.workingDir;
  if (config.user && !config.user->empty()) {
    // Reset before the name is set, so nothing of the init process's user remains beside the new
    // name.
    process.user = hostservice::ProcessUser{};
    process.user.name = *config.user;
  }
}

std::optional<hostservice::TerminalSize> ExecRoute::initialTerminalSize(
    bool tty, const std::optional<std::vector<std::int64_t>>& consoleSize) {
  // The size is taken as rows, then columns, so 24, 80 means 24 rows of 80 columns. A list of
  // another length, or a value below 1, gives no size instead of an error.
  if (!tty || !consoleSize || consoleSize->size() != 2) return std::nullopt;
  auto rows = (*consoleSize)[0], columns = (*consoleSize)[1];
  if (rows < 1 || columns < 1) return std::nullopt;
  hostservice::TerminalSize size;
  size.rows = capped(rows);
  size.columns = capped(columns);
  return size;
}

std::int32_t ExecRoute::failedLaunchExitCode(std::string_view description) {
  // 127 is the shell's usual status for a command that was not found. The choice rests on the
  // wording of the message, so a changed text would turn this case into -1.
  return description.find("failed to find target executable") != std::string_view::npos ? 127 : -1;
}

// The terminal flag is passed apart from the config because the start request may override it;
// with it set, standard error gets no channel even if the config attaches it.
unsigned ExecRoute::stdioChannels(const ExecManager::ExecConfig& config, bool tty) {
  unsigned channels = 0;
  if (config.attachStdin) channels |= StdioPipes::standardInput;
  if (config.attachStdout) channels |= StdioPipes::standardOutput;
  if (config.attachStderr && !tty) channels |= StdioPipes::standardError;
  return channels;
}

// ---- handlers

RouteHandler ExecRoute::createExec(std::shared_ptr<ClientContainerProtocol> client) {
  return [client](Http::Request& request) -> Http::awaitable<Http::Response> {
    auto id = request.parameter("id");
    if (!id) throw Http::HttpError(400, "Missing container ID");
    auto body = co_await request.collectBody();
    if (body.empty()) throw Http::HttpError(400, "Request body is required");
    Models::CreateExecRequest create;
    try {
      create = Models::decode<Models::CreateExecRequest>(body);
    } catch (const std::exception&) {
      throw Http::HttpError(400, "Invalid JSON request body");
    }
    // Refused before the look-up, so a request without a command costs no call to the client.
    if (!create.Cmd || create.Cmd->empty()) throw Http::HttpError(400, "No exec command specified");
    auto container = co_await client->getContainer(*id);
    if (!container) throw Http::HttpError(404, "No such container: " + *id);
    if (container->status != hostservice::RuntimeStatus::running) throw Http::HttpError(409, "Container is not running");

    // The config keeps the reference as the client wrote it next to the native ID. startExec()
    // looks the container up by that reference, and the inspect record returns it.
    auto config = execConfig(*id, container->configuration.id, create);
    auto execId = ExecManager::shared().create(config);

    if (auto broadcaster = broadcasterOf(request)) {
      auto labels = LabelNormalization::restore(container->configuration.labels);
      // The exec ID is added to the event's labels alone; the snapshot's own labels are left as
      // they are.
      labels["execID"] = execId;
      broadcaster->broadcast(DockerEvent::simpleEvent(DockerContainerID::hexId(*container), "container",
                                                      "exec_create: " + joined(*create.Cmd),
                                                      container->configuration.image.reference,
                                                      container->configuration.id, labels));
    }
    Models::CreateExecResponse answer;
    answer.Id = execId;
    co_return Http::Response(201, {}, Models::encode(answer));
  };
}

// Answers from ExecManager alone, without asking the client for the container.
RouteHandler ExecRoute::inspectExec(std::shared_ptr<ClientContainerProtocol>) {
  return [](Http::Request& request) -> Http::awaitable<Http::Response> {
    auto id = request.parameter("id");
    if (!id) throw Http::HttpError(400, "Missing exec ID");
    auto& manager = ExecManager::shared();
    auto config = manager.get(*id);
    if (!config) throw Http::HttpError(404, "Exec process not found");
    auto exitCode = manager.exitCode(*id);
    auto running = manager.isRunning(*id);
    co_return Http::Response(200, {}, Models::encode(inspectRecord(*id, *config, exitCode, running)));
  };
}

Http::awaitable<Http::Response> ExecRoute::resizeExec(Http::Request& request) {
  auto id = request.parameter("id");
  if (!id) throw Http::HttpError(400, "Missing exec ID");
  auto height = positiveQueryInteger(request, "h");
  if (!height) throw Http::HttpError(400, "Missing or invalid height parameter");
  auto width = positiveQueryInteger(request, "w");
  if (!width) throw Http::HttpError(400, "Missing or invalid width parameter");
  // Checked after both sizes, so a bad size is reported as 400 even when the exec is unknown.
  if (!ExecManager::shared().get(*id)) throw Http::HttpError(404, "No such exec instance: " + *id);
  auto process = ProcessRegistry::shared().get(*id);
  // A resize sent right after the start may come before the launch has registered the process.
  auto deadline = std::chrono::steady_clock::now() + resizeLaunchWait;
  // Looks again about every 20 ms and stops early once the manager no longer reports the exec as
  // running, so resizing one that has ended does not use up the full wait.
  while (!process && ExecManager::shared().isRunning(*id) && std::chrono::steady_clock::now() < deadline) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await timer.async_wait(boost::asio::use_awaitable);
    process = ProcessRegistry::shared().get(*id);
  }
  // A missing process or a failed resize still leads to 200; a failure shows up just in the debug
  // log.
  if (process) {
    hostservice::TerminalSize size;
    size.rows = capped(*height);
    size.columns = capped(*width);
    try {
      co_await process->resize(size);
    } catch (const std::exception& e) {
      namedLogger("keelbridge.exec")->debug("[exec] resize of {} failed: {}", *id, e.what());
    }
  }
  co_return Http::Response(200);
}

RouteHandler ExecRoute::startExec(std::shared_ptr<ClientContainerProtocol> client,
                                  std::shared_ptr<hostservice::ClientFactory> clients) {
  return [client, clients](Http::Request& request) -> Http::awaitable<Http::Response> {
    auto id = request.parameter("id");
    if (!id) throw Http::HttpError(400, "Missing exec ID");
    auto& manager = ExecManager::shared();
    auto config = manager.get(*id);
    if (!config) throw Http::HttpError(404, "Exec process not found");
    // Looked up again because the container may have stopped or gone since the exec was created.
    auto container = co_await client->getContainer(config->containerId);
    if (!container) throw Http::HttpError(404, "No such container: " + config->containerId);
    if (container->status != hostservice::RuntimeStatus::running)
      throw ClientContainerError::notRunning(container->configuration.id);
    // A copy, so the overrides do not alter the init process in the snapshot that the context
    // receives later.
    auto process = container->configuration.initProcess;
    applyProcessOverrides(process, *config);

    // The body is read once and decoded before the start is claimed: a bad body leaves the
    // instance startable, and none of it can reach the process's input.
    auto body = co_await request.collectBody();
    Models::StartExecRequest start;
    // An empty body is accepted and leaves the defaults: attached, with the terminal setting
    // chosen at creation.
    if (!body.empty()) {
      try {
        start = Models::decode<Models::StartExecRequest>(body);
      } catch (const std::exception& e) {
        throw Http::HttpError(400, std::string("Invalid JSON request body: ") + e.what());
      }
    }
    // This is the claim that lets one start through; a second one gets 409. The refusals above
    // must stay ahead of it, or a rejected request would use up the instance.
    if (!manager.markStarted(*id)) throw Http::HttpError(409, "Exec instance " + *id + " has already been started");

    ExecStartContext context;
    context.execId = *id;
    context.config = *config;
    context.tty = start.Tty.value_or(config->tty);
    context.process = std::move(process);
    context.broadcaster = broadcasterOf(request);
    context.labels = LabelNormalization::restore(container->configuration.labels);
    context.hexId = DockerContainerID::hexId(*container);
    context.image = container->configuration.image.reference;
    context.nativeId = container->configuration.id;
    context.startAction = "exec_start: " + joined(config->cmd);
    // The size is passed on only if the creation and the start both ask for a terminal.
    context.terminalSize = initialTerminalSize(context.tty && config->tty, start.ConsoleSize);
    // Moved last, because the labels, IDs and image above are read from the container.
    context.container = std::move(*container);
    context.clients = clients;

    // Detaching is tested first, so it takes precedence over upgrade headers on the same request.
    if (start.Detach.value_or(false)) {
      co_await ExecStart::runDetachedExec(std::move(context));
      co_return Http::Response(200);
    }
    if (shouldHijackStart(request.header("Connection"), request.header("Upgrade"), config->attachStdin))
      co_return ExecStart::upgradedResponse(std::move(context));
    co_return ExecStart::streamedResponse(std::move(context));
  };
}

// The resize handler is registered as a plain function, since it needs neither client nor clients
// and works through the shared registries.
void ExecRoute::boot(Http::Application& app) const {
  registerVersionedRoute(app, "POST", "/containers/{id}/exec", createExec(client));
  registerVersionedRoute(app, "GET", "/exec/{id}/json", inspectExec(client));
  registerVersionedRoute(app, "POST", "/exec/{id}/start", startExec(client, clients));
  registerVersionedRoute(app, "POST", "/exec/{id}/resize", &ExecRoute::resizeExec);
}

}  // namespace keelbridge
