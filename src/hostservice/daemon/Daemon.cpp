#include "Daemon.hpp"

#include "Containers.hpp"
#include "ImageStore.hpp"
#include "Transport.hpp"

#include <hostservice/Container.hpp>
#include <hostservice/Platform.hpp>

#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include <sys/stat.h>

namespace hostservice::daemon {
namespace asio = boost::asio;

std::string requireString(const json& body, const char* key) { return require<std::string>(body, key); }

Daemon::Daemon(asio::io_context& io, Options options)
    : io_(io), options_(std::move(options)), pool_(options_.blockingThreads) {
  images_ = std::make_unique<ImageStore>(*this);
  containers_ = std::make_unique<ContainerService>(*this);
  addSystemRoutes();
}

Daemon::~Daemon() {
  containers_.reset();
  pool_.join();
}

void Daemon::addRoute(std::string name, Handler handler) { routes_[std::move(name)] = std::move(handler); }

void Daemon::addSystemRoutes() {
  addRoute("ping", [this](Request&) -> Task<Reply> {
    Reply r;
    r.body["version"] = options_.version;
    r.body["appRoot"] = options_.dataDirectory.string();
    r.body["installRoot"] = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    co_return r;
  });
  // Containers run on the host's kernel: the record names the placeholder that
  // `container system start --enable-kernel-install` writes.
  addRoute("kernelDefault", [this](Request& req) -> Task<Reply> {
    auto platform = require<Platform>(req.body, "platform");
    Kernel kernel;
    kernel.path = (options_.dataDirectory / "kernels" / "default.kernel").string();
    kernel.platform = platform;
    Reply r;
    r.body["kernel"] = kernel;
    co_return r;
  });
}

Task<Reply> Daemon::dispatch(Request& request) {
  auto it = routes_.find(request.route);
  if (it == routes_.end()) throw HostError(ErrorCode::unsupported, "unknown route " + request.route);
  try {
    co_return co_await it->second(request);
  } catch (const HostError&) {
    throw;
  } catch (const nlohmann::json::exception& e) {
    throw HostError(ErrorCode::invalidArgument, std::string("invalid request: ") + e.what());
  } catch (const std::exception& e) {
    throw HostError(ErrorCode::internalError, e.what());
  }
}

void Daemon::listen(const std::filesystem::path& socketPath) {
  std::error_code ec;
  std::filesystem::remove(socketPath, ec);
  auto acceptor = std::make_shared<asio::local::stream_protocol::acceptor>(
      io_, asio::local::stream_protocol::endpoint(socketPath.string()));
  ::chmod(socketPath.c_str(), 0600);
  asio::co_spawn(
      io_,
      [this, acceptor]() -> Task<void> {
        while (true) {
          boost::system::error_code aec;
          auto socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, aec));
          if (aec) {
            if (aec == asio::error::operation_aborted) co_return;
            spdlog::warn("accept failed: {}", aec.message());
            continue;
          }
          asio::co_spawn(io_, serve(std::move(socket)), [](std::exception_ptr e) {
            if (!e) return;
            try {
              std::rethrow_exception(e);
            } catch (const std::exception& ex) {
              spdlog::debug("connection ended: {}", ex.what());
            }
          });
        }
      },
      asio::detached);
}

Task<void> Daemon::serve(asio::local::stream_protocol::socket socket) {
  wire::Channel channel(std::move(socket));
  while (true) {
    Request request;
    json answer;
    std::vector<UniqueFd> answerFds;
    bool closeAfter = false;
    try {
      auto frame = co_await channel.receive();
      if (!frame) co_return;
      auto& b = frame->body;
      if (!b.contains("route") || !b["route"].is_string())
        throw HostError(ErrorCode::invalidArgument, "malformed message: no route");
      request.route = b["route"].get<std::string>();
      request.body = b.contains("body") && b["body"].is_object() ? std::move(b["body"]) : json::object();
      request.fds = std::move(frame->fds);
      auto reply = co_await dispatch(request);
      answer = wire::obj("reply", std::move(reply.body));
      answerFds = std::move(reply.fds);
    } catch (const HostError& e) {
      if (e.code() == ErrorCode::interrupted) co_return;
      if (request.route.empty()) closeAfter = true;  // unreadable frame: the stream may be out of step
      spdlog::debug("{} failed: {}", request.route, e.what());
      answer = wire::obj("error", wire::encodeError(e));
    }
    if (!request.progress.empty()) co_await channel.send(wire::obj("progress", request.progress));
    co_await channel.send(answer, std::move(answerFds));
    if (closeAfter) co_return;
  }
}

}  // namespace hostservice::daemon
