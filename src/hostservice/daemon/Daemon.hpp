#pragma once
// The daemon: routes of the framed-JSON protocol and the services behind them.
// Runs on one event-loop thread; blocking work goes to `pool` (see offload()).

#include <hostservice/Error.hpp>
#include <hostservice/Image.hpp>
#include <hostservice/UniqueFd.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace hostservice::daemon {

using json = nlohmann::json;
template <class T>
using Task = boost::asio::awaitable<T>;

struct Request {
  std::string route;
  json body;
  std::vector<UniqueFd> fds;
  std::vector<json> progress;  // progress events, sent before the reply
  // Sends progress events to the caller at once (event-loop thread only); empty when the
  // caller takes them only with the reply.
  std::function<void(json events)> progressSink;
};

struct Reply {
  json body = json::object();
  std::vector<UniqueFd> fds;
};

using Handler = std::function<Task<Reply>(Request&)>;

class ImageStore;
class ContainerService;
}  // namespace hostservice::daemon

namespace hostservice::wire {
class Channel;
}
namespace hostservice::network {
class NetworkStore;
class GatewayDNS;
}
namespace hostservice::volumes {
class VolumeStore;
}
namespace hostservice::imageops {
class ImageStoreAdapter;
class ImageTransfer;
}  // namespace hostservice::imageops

namespace hostservice::daemon {

struct Options {
  std::filesystem::path dataDirectory;
  std::string version = "1.6.1";
  std::size_t blockingThreads = 8;
  // Bridges, veths and network namespaces on the host; off: addresses and records only.
  bool hostNetworking = true;
  // The resolvers that the networks' gateways relay DNS queries to (with host networking).
  std::filesystem::path resolvConf{"/etc/resolv.conf"};
  // The process's soft open-file limit: bounds the gateways' DNS queries in flight.
  std::uint64_t openFileLimit = 1024;
};

class Daemon {
 public:
  Daemon(boost::asio::io_context& io, Options options);
  ~Daemon();

  const Options& options() const { return options_; }
  boost::asio::io_context& io() { return io_; }
  ImageStore& images() { return *images_; }
  ContainerService& containers() { return *containers_; }
  network::NetworkStore& networks() { return *networks_; }
  volumes::VolumeStore& volumes() { return *volumes_; }
  imageops::ImageTransfer& transfers() { return *transfers_; }

  void addRoute(std::string name, Handler handler);
  // Registers each row: a route's name and the member function of `service` that serves it.
  template <class Service>
  using RouteRow = std::pair<const char*, Task<Reply> (Service::*)(Request&)>;
  template <class Service>
  void addRoutes(Service& service, std::initializer_list<RouteRow<Service>> rows) {
    for (const auto& [name, handler] : rows)
      addRoute(name, [&service, handler](Request& request) { return (service.*handler)(request); });
  }
  // Serves connections on the Unix socket until the io_context stops.
  void listen(const std::filesystem::path& socketPath);
  // Handles one request (also used by tests without a socket).
  Task<Reply> dispatch(Request& request);

  // A progress handler for blocking work of `request` (one thread at a time): each batch goes
  // out to the caller as it comes; a caller without a request id gets them summed by kind,
  // with the reply.
  std::function<void(const std::vector<ProgressEvent>&)> progressRelay(Request& request);

  // Runs `f` on the blocking pool and resumes on the event loop with its result. `f` is
  // taken by reference: keep it in a named local of the awaiting coroutine.
  template <class F>
  auto offload(F& f) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    F* fn = &f;
    if constexpr (std::is_void_v<R>) {
      co_await boost::asio::co_spawn(pool_, [fn]() -> Task<void> { (*fn)(); co_return; }, boost::asio::use_awaitable);
    } else {
      co_return co_await boost::asio::co_spawn(pool_, [fn]() -> Task<R> { co_return (*fn)(); }, boost::asio::use_awaitable);
    }
  }

 private:
  Task<void> serve(boost::asio::local::stream_protocol::socket socket);
  Task<void> answer(std::shared_ptr<wire::Channel> channel, json id, Request request);
  void addSystemRoutes();
  void addResourceRoutes();
  // The routes of addResourceRoutes, one a route.
  Task<Reply> networkList(Request& req);
  Task<Reply> networkGet(Request& req);
  Task<Reply> networkCreate(Request& req);
  Task<Reply> networkDelete(Request& req);
  Task<Reply> volumeCreate(Request& req);
  Task<Reply> volumeList(Request& req);
  Task<Reply> volumeInspect(Request& req);
  Task<Reply> volumeDelete(Request& req);
  Task<Reply> volumeDiskUsage(Request& req);
  Task<Reply> imagePull(Request& req);
  Task<Reply> imagePush(Request& req);
  Task<Reply> imageSave(Request& req);
  // Lets exactly the current networks' gateways answer DNS.
  void serveGatewayDNS();

  boost::asio::io_context& io_;
  Options options_;
  std::string installRoot_;
  boost::asio::thread_pool pool_;
  std::map<std::string, Handler> routes_;
  std::unique_ptr<network::NetworkStore> networks_;
  std::unique_ptr<network::GatewayDNS> gatewayDNS_;
  std::mutex gatewayDNSMutex_;  // one network list at a time goes to gatewayDNS_
  std::unique_ptr<volumes::VolumeStore> volumes_;
  std::unique_ptr<ImageStore> images_;
  std::unique_ptr<imageops::ImageStoreAdapter> content_;
  std::unique_ptr<imageops::ImageTransfer> transfers_;
  std::unique_ptr<ContainerService> containers_;
};

// Body helpers: a required text / value of the request body, invalidArgument when missing.
std::string requireString(const json& body, const char* key);
template <class T>
T require(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) throw HostError(ErrorCode::invalidArgument, std::string("missing field '") + key + "'");
  try {
    return it->get<T>();
  } catch (const nlohmann::json::exception& e) {
    throw HostError(ErrorCode::invalidArgument, std::string("invalid field '") + key + "': " + e.what());
  }
}

}  // namespace hostservice::daemon
