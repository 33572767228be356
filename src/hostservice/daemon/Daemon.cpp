/*
 * Builds the daemon's services in dependency order and carries each request from the Unix socket
 * to a route handler and back. listen() accepts connections, serve() reads frames and turns them
 * into requests, answer() runs dispatch() and posts the reply or error. Handlers parse the body on
 * the event loop, then hand blocking store calls to the pool through offload() and resume on the
 * loop. The route table, channels and replies are touched from the loop, so pool threads that need
 * loop state must post to it.
 */
#include "Daemon.hpp"

#include "Containers.hpp"
#include "ImageStore.hpp"
#include "Transport.hpp"

#include <ImageOps.hpp>
#include <ImageStoreAdapter.hpp>
#include <GatewayDNS.hpp>
#include <NetworkStore.hpp>
#include <VolumeStore.hpp>

#include <hostservice/Container.hpp>
#include <hostservice/ImageTransfer.hpp>
#include <hostservice/Network.hpp>
#include <hostservice/Platform.hpp>
#include <hostservice/Volume.hpp>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>

#include <future>

#include <sys/stat.h>

namespace hostservice::daemon {
namespace asio = boost::asio;

namespace {

}  // namespace

std::string requireString(const json& body, const char* key) { return require<std::string>(body, key); }

// Members initialise in declaration order, so options_ is filled before pool_ reads its thread
// count from it. The services below are built in the order they need each other: the gateways' DNS
// lists networks_, and the image transfers work on content_, which wraps images_.
Daemon::Daemon(asio::io_context& io, Options options)
    : io_(io), options_(std::move(options)), pool_(options_.blockingThreads) {
  // Refers to the stored copy, since the constructor's own parameter has been moved from.
  const auto& data = options_.dataDirectory;
  network::StoreOptions networkOptions;
  networkOptions.dataDirectory = data;
  // Left unset without host networking; gatewayDNS_ then stays null too, which serveGatewayDNS()
  // accepts.
  if (options_.hostNetworking) networkOptions.datapath = network::linuxDatapath();
  networks_ = std::make_unique<network::NetworkStore>(std::move(networkOptions));
  try {
    // A failure here is logged and startup goes on, so the daemon still answers requests when the
    // host refuses its networks.
    networks_->restore();
  } catch (const std::exception& e) {
    spdlog::warn("cannot bring the networks up: {}", e.what());
  }
  if (options_.hostNetworking) {
    network::GatewayDNSOptions dns;
    dns.resolvConf = options_.resolvConf;
    dns.maxPending = network::maxPendingFor(options_.openFileLimit);
    gatewayDNS_ = std::make_unique<network::GatewayDNS>(std::move(dns));
    serveGatewayDNS();
  }
  // Asked from the blocking pool: the container records live on the event loop.
  volumes_ = std::make_unique<volumes::VolumeStore>(data, [this](const std::string& name) {
    // containers_ is still null when this callback is made; it is read only when the callback
    // runs, so nothing may ask for a volume's users before the constructor has set it.
    auto users = [this, name] { return containers_->volumeUsers(name); };
    // On the loop thread the answer is computed directly: posting and then blocking in get() would
    // wait for a task that only this thread can run.
    if (io_.get_executor().running_in_this_thread()) return users();
    std::packaged_task<std::vector<std::string>()> task(users);
    auto result = task.get_future();
    // Capturing the local task by reference holds because get() below keeps this frame alive until
    // the task has set its result. An exception from volumeUsers() travels through the future to
    // the pool thread.
    asio::post(io_, [&task] { task(); });
    return result.get();
  });
  images_ = std::make_unique<ImageStore>(*this);
  content_ = std::make_unique<imageops::ImageStoreAdapter>(*images_, data);
  transfers_ = std::make_unique<imageops::ImageTransfer>(*content_, data);
  containers_ = std::make_unique<ContainerService>(*this);
  std::error_code ec;
  // When the link cannot be read, the path is empty and so is installRoot_; ec keeps that from
  // throwing.
  installRoot_ = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
  addSystemRoutes();
  addResourceRoutes();
}

// The container service goes first, while the pool and the stores it reaches through the daemon
// still exist. The join then waits for running jobs before the stores are destroyed: pool_ is
// declared ahead of them, so by member order alone it would be destroyed after them, with jobs
// still using them.
Daemon::~Daemon() {
  containers_.reset();
  pool_.join();
}

void Daemon::serveGatewayDNS() {
  if (!gatewayDNS_) return;
  // The lock covers both reading the list and handing it over. With two network changes on
  // different pool threads, an older list could otherwise be served after a newer one and undo it.
  std::lock_guard lock(gatewayDNSMutex_);
  gatewayDNS_->serve(network::gatewayDNSNetworks(networks_->list()));
}

Task<Reply> Daemon::networkList(Request&) {
  // Named local rather than a temporary, because offload() keeps only a pointer to it; the
  // coroutine frame holds it, and what it captures by reference, until the await ends. The other
  // handlers follow the same pattern.
  auto job = [this] { return networks_->list(); };
  Reply r;
  r.body["networks"] = co_await offload(job);
  co_return r;
}

Task<Reply> Daemon::networkGet(Request& req) {
  auto id = requireString(req.body, "id");
  auto job = [this, &id] { return networks_->get(id); };
  Reply r;
  r.body["network"] = co_await offload(job);
  co_return r;
}

Task<Reply> Daemon::networkCreate(Request& req) {
  auto configuration = require<NetworkConfiguration>(req.body, "configuration");
  auto job = [this, &configuration] {
    auto created = networks_->create(configuration);
    // Part of the same job, so DNS is updated before the caller sees the reply; when create()
    // throws, this is skipped and the served set stays as it was.
    serveGatewayDNS();
    return created;
  };
  Reply r;
  r.body["network"] = co_await offload(job);
  co_return r;
}

Task<Reply> Daemon::networkDelete(Request& req) {
  auto id = requireString(req.body, "id");
  auto job = [this, &id] {
    networks_->remove(id);
    serveGatewayDNS();
  };
  co_await offload(job);
  co_return Reply{};
}

Task<Reply> Daemon::volumeCreate(Request& req) {
  auto name = requireString(req.body, "name");
  // A missing field takes the default, but one of the wrong type, null included, throws a JSON
  // exception that dispatch() reports as invalidArgument.
  auto driver = req.body.value("driver", std::string(kDefaultVolumeDriver));
  auto options = req.body.value("options", std::map<std::string, std::string>{});
  auto labels = req.body.value("labels", std::map<std::string, std::string>{});
  auto job = [&] { return volumes_->create(name, driver, options, labels); };
  Reply r;
  r.body["volume"] = co_await offload(job);
  co_return r;
}

Task<Reply> Daemon::volumeList(Request&) {
  auto job = [this] { return volumes_->list(); };
  Reply r;
  r.body["volumes"] = co_await offload(job);
  co_return r;
}

Task<Reply> Daemon::volumeInspect(Request& req) {
  auto name = requireString(req.body, "name");
  auto job = [this, &name] { return volumes_->inspect(name); };
  Reply r;
  r.body["volume"] = co_await offload(job);
  co_return r;
}

Task<Reply> Daemon::volumeDelete(Request& req) {
  auto name = requireString(req.body, "name");
  auto job = [this, &name] { volumes_->remove(name); };
  co_await offload(job);
  co_return Reply{};
}

Task<Reply> Daemon::volumeDiskUsage(Request&) {
  auto job = [this] { return volumes_->diskUsage(); };
  Reply r;
  r.body["size"] = co_await offload(job);
  co_return r;
}

Task<Reply> Daemon::imagePull(Request& req) {
  auto reference = requireString(req.body, "reference");
  auto platform = require<Platform>(req.body, "platform");
  PullOptions options;
  options.scheme = req.body.value("scheme", RegistrySchemeKind::https);
  options.maxConcurrentDownloads = req.body.value("maxConcurrentDownloads", kMaxConcurrentTransfers);
  // The relay may hold a reference to req, so it must not be used after this handler's job has
  // ended.
  options.progress = progressRelay(req);
  auto job = [&] { return transfers_->pull(reference, platform, options); };
  Reply r;
  r.body["image"] = co_await offload(job);
  co_return r;
}

Task<Reply> Daemon::imagePush(Request& req) {
  auto reference = requireString(req.body, "reference");
  PushOptions options;
  options.scheme = req.body.value("scheme", RegistrySchemeKind::https);
  // An explicit null counts as no platform. The contains() test comes first because operator[] on
  // a mutable object would insert the missing key.
  if (req.body.contains("platform") && !req.body["platform"].is_null()) options.platform = require<Platform>(req.body, "platform");
  options.progress = progressRelay(req);
  auto job = [&] { transfers_->push(reference, options); };
  co_await offload(job);
  co_return Reply{};
}

Task<Reply> Daemon::imageSave(Request& req) {
  auto references = require<std::vector<std::string>>(req.body, "references");
  std::optional<Platform> platform;
  if (req.body.contains("platform") && !req.body["platform"].is_null()) platform = require<Platform>(req.body, "platform");
  std::filesystem::path path = requireString(req.body, "path");
  auto job = [&] { transfers_->save(references, platform, path); };
  co_await offload(job);
  co_return Reply{};
}

void Daemon::addResourceRoutes() {
  addRoutes(*this, {
      {"networkList", &Daemon::networkList},
      {"networkGet", &Daemon::networkGet},
      {"networkCreate", &Daemon::networkCreate},
      {"networkDelete", &Daemon::networkDelete},
      {"volumeCreate", &Daemon::volumeCreate},
      {"volumeList", &Daemon::volumeList},
      {"volumeInspect", &Daemon::volumeInspect},
      {"volumeDelete", &Daemon::volumeDelete},
      {"volumeDiskUsage", &Daemon::volumeDiskUsage},
      {"imagePull", &Daemon::imagePull},
      {"imagePush", &Daemon::imagePush},
      {"imageSave", &Daemon::imageSave},
  });
}

// Assignment, so registering a name again replaces its earlier handler.
void Daemon::addRoute(std::string name, Handler handler) { routes_[std::move(name)] = std::move(handler); }

void Daemon::addSystemRoutes() {
  addRoute("ping", [this](Request&) -> Task<Reply> {
    Reply r;
    r.body["version"] = options_.version;
    r.body["appRoot"] = options_.dataDirectory.string();
    r.body["installRoot"] = installRoot_;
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

// Narrows what a handler throws to HostError, the one type answer() catches. The co_await stays
// inside the try so that exceptions thrown after a suspension are caught too. JSON exceptions
// derive from std::exception, so their clause must precede the general one or bad input would be
// reported as internalError.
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
  // A socket file left by an earlier run would make the bind below fail with "address in use"; a
  // missing file is fine, hence the ignored ec.
  std::filesystem::remove(socketPath, ec);
  // Opening and binding happen here, so their errors reach the caller of listen(). Shared
  // ownership lets the accept loop keep the acceptor after this function returns.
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
            // The acceptor was closed or cancelled, which ends the loop; other errors concern one
            // attempt and accepting goes on.
            if (aec == asio::error::operation_aborted) co_return;
            spdlog::warn("accept failed: {}", aec.message());
            continue;
          }
          // Each connection gets its own coroutine, and its handler takes the exception, so a
          // failing connection does not end the accept loop.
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

// Requests that carry an "id" run side by side and are answered by that id, progress frames
// first; requests without one are answered in turn.
Task<void> Daemon::serve(asio::local::stream_protocol::socket socket) {
  // Shared, because answers spawned below can still be running when this read loop returns.
  auto channel = std::make_shared<wire::Channel>(std::move(socket));
  while (true) {
    std::optional<wire::Frame> frame;
    try {
      frame = co_await channel->receive();
    } catch (const HostError& e) {
      if (e.code() == ErrorCode::interrupted) co_return;
      // An unreadable frame: the stream may be out of step, so answer and hang up.
      spdlog::debug("malformed message: {}", e.what());
      channel->post(wire::obj("error", wire::encodeError(e)), {}, true);
      co_return;
    }
    if (!frame) co_return;
    auto& b = frame->body;
    // A null id marks a request to be answered in turn; an explicit null is treated like a missing
    // id.
    json id = b.contains("id") ? b["id"] : json();
    Request request;
    // A missing or non-text route stays empty, which answer() turns into an error reply.
    if (b.contains("route") && b["route"].is_string()) request.route = b["route"].get<std::string>();
    // Handlers call value() on the body, which throws on anything but an object, so other bodies
    // become an empty one.
    request.body = b.contains("body") && b["body"].is_object() ? std::move(b["body"]) : json::object();
    request.fds = std::move(frame->fds);
    // A health ping never waits on anything: answered here, ahead of the next read.
    if (id.is_null() || request.route == "ping") {
      // Awaiting here holds back the next read, which is what keeps answers without an id in
      // request order.
      co_await answer(channel, std::move(id), std::move(request));
      continue;
    }
    // The coroutine takes its arguments by value and owns them, so the next pass of the loop
    // cannot disturb a request in flight.
    asio::co_spawn(io_, answer(channel, std::move(id), std::move(request)), asio::detached);
  }
}

Task<void> Daemon::answer(std::shared_ptr<wire::Channel> channel, json id, Request request) {
  json answer;
  std::vector<UniqueFd> answerFds;
  if (!id.is_null()) {
    // Weak, so that progress still queued for a finished connection is dropped instead of keeping
    // its channel alive.
    std::weak_ptr<wire::Channel> weak = channel;
    request.progressSink = [weak, id](json events) {
      if (auto c = weak.lock()) c->post(wire::obj("id", id, "progress", std::move(events)));
    };
  }
  try {
    if (request.route.empty()) throw HostError(ErrorCode::invalidArgument, "malformed message: no route");
    auto reply = co_await dispatch(request);
    answer = wire::obj("reply", std::move(reply.body));
    answerFds = std::move(reply.fds);
  } catch (const HostError& e) {
    spdlog::debug("{} failed: {}", request.route, e.what());
    answer = wire::obj("error", wire::encodeError(e));
  }
  // Success and failure both carry the id: a request with id 7 gets {"reply": ..., "id": 7} or
  // {"error": ..., "id": 7}.
  if (!id.is_null()) answer["id"] = id;
  try {
    // Posted ahead of the answer; progressRelay() collects events here only for requests that have
    // no sink.
    if (!request.progress.empty()) {
      json progress = wire::obj("progress", std::move(request.progress));
      if (!id.is_null()) progress["id"] = id;
      channel->post(progress);
    }
    channel->post(answer, std::move(answerFds), request.route.empty());
  } catch (const HostError& e) {
    // A reply that cannot be framed (too large): the caller gets the error instead.
    json failure = wire::obj("error", wire::encodeError(e));
    if (!id.is_null()) failure["id"] = id;
    channel->post(failure, {}, request.route.empty());
  }
}

TransferProgress Daemon::progressRelay(Request& request) {
  if (!request.progressSink) {
    // Answered in turn: the events go out just before the reply, summed by kind so that the
    // frame stays small. Only the blocking job adds to them while the request waits for it.
    return [&request](const std::vector<ProgressEvent>& batch) {
      for (const auto& event : batch) {
        // One entry is kept per event kind: batches that report 10 and then 25 of the same kind
        // leave a single entry with value 35.
        auto same = std::find_if(request.progress.begin(), request.progress.end(),
                                 [&](const json& e) { return e.value("event", "") == event.event; });
        if (same == request.progress.end()) request.progress.push_back(event);
        else (*same)["value"] = (*same).value("value", std::int64_t{0}) + event.value;
      }
    };
  }
  return [this, sink = request.progressSink](const std::vector<ProgressEvent>& batch) {
    // Converted on the job's thread, since the batch is only borrowed for this call.
    json events = batch;
    // The sink may run on the loop thread only, hence the post. It holds its own copy of the sink,
    // so it does not depend on the request still existing.
    asio::post(io_, [sink, events = std::move(events)]() mutable { sink(std::move(events)); });
  };
}

}  // namespace hostservice::daemon
