// Clients that talk to the daemon over its Unix socket: one multiplexed connection per factory.

#include "Transport.hpp"

#include <hostservice/Client.hpp>
#include <hostservice/ImageTransfer.hpp>
#include <hostservice/Network.hpp>
#include <hostservice/Volume.hpp>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <thread>

namespace hostservice {
namespace asio = boost::asio;
using json = nlohmann::json;

using wire::obj;

namespace {

struct Reply {
  json body;
  std::vector<UniqueFd> fds;
};

// One connection to the daemon, shared by every client of a factory. Requests carry an id
// and many are in flight at once; a private thread does the socket's I/O, and each caller
// resumes (and sees its progress) on its own executor. A connection that breaks fails every
// pending request with `interrupted`; the next request connects again.
class Connection {
 public:
  explicit Connection(std::filesystem::path socketPath)
      : socketPath_(std::move(socketPath)), work_(io_.get_executor()), thread_([this] { io_.run(); }) {}

  ~Connection() {
    work_.reset();
    io_.stop();
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else thread_.join();
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The caller keeps the connection alive (clients hold it) until the call completes.
  Task<Reply> call(std::string route, json body, std::vector<UniqueFd> fds = {}, ProgressHandler progress = {}) {
    auto call = std::make_shared<Call>();
    call->route = std::move(route);
    call->body = std::move(body);
    call->fds = std::move(fds);
    call->progress = std::move(progress);
    // Tracked: the caller's event loop must not run out of work while the call is out.
    call->caller = asio::prefer(co_await asio::this_coro::executor, asio::execution::outstanding_work.tracked);
    auto initiate = [this, call](auto handler) {
      auto slot = asio::get_associated_cancellation_slot(handler);
      call->handler = std::make_unique<Completion<decltype(handler)>>(std::move(handler));
      if (slot.is_connected()) {
        call->slot = slot;
        slot.assign([this, call](asio::cancellation_type) { asio::post(io_, [this, call] { abandon(call); }); });
      }
      asio::post(io_, [this, call] { submit(call); });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Reply)>(
        initiate, asio::use_awaitable);
  }

 private:
  struct AnyCompletion {
    virtual ~AnyCompletion() = default;
    virtual void complete(std::exception_ptr failure, Reply reply) = 0;
  };
  template <class Handler>
  struct Completion final : AnyCompletion {
    explicit Completion(Handler h) : handler(std::move(h)) {}
    void complete(std::exception_ptr failure, Reply reply) override { std::move(handler)(failure, std::move(reply)); }
    Handler handler;
  };

  struct Call {
    std::string route;
    json body;
    std::vector<UniqueFd> fds;
    ProgressHandler progress;
    asio::any_io_executor caller;
    std::unique_ptr<AnyCompletion> handler;
    asio::cancellation_slot slot;
    std::uint64_t id = 0;
    bool done = false;  // I/O thread
  };

  // Everything below runs on the I/O thread.
  void submit(const std::shared_ptr<Call>& call) {
    if (call->done) return;
    if (!channel_) {
      waiting_.push_back(call);
      if (!connecting_) {
        connecting_ = true;
        asio::co_spawn(io_, connectAndRead(), asio::detached);
      }
      return;
    }
    send(call);
  }

  void send(const std::shared_ptr<Call>& call) {
    call->id = ++lastId_;
    pending_[call->id] = call;
    json request = json::object();
    request["id"] = call->id;
    request["route"] = call->route;
    request["body"] = std::move(call->body);
    try {
      channel_->post(request, std::move(call->fds));
    } catch (const HostError&) {
      pending_.erase(call->id);
      finish(call, std::current_exception(), Reply{});
    }
  }

  Task<void> connectAndRead() {
    asio::local::stream_protocol::socket socket(io_);
    boost::system::error_code ec;
    co_await socket.async_connect(asio::local::stream_protocol::endpoint(socketPath_.string()),
                                  asio::redirect_error(asio::use_awaitable, ec));
    connecting_ = false;
    auto waiting = std::move(waiting_);
    waiting_.clear();
    if (ec) {
      auto failure = std::make_exception_ptr(
          HostError(ErrorCode::interrupted, "cannot reach the host service at " + socketPath_.string() + ": " + ec.message()));
      for (auto& call : waiting) finish(call, failure, Reply{});
      co_return;
    }
    auto channel = std::make_shared<wire::Channel>(std::move(socket));
    channel_ = channel;
    for (auto& call : waiting) submit(call);
    std::string why = "the daemon closed the connection";
    try {
      while (auto frame = co_await channel->receive()) {
        if (!deliver(*frame)) {
          why = "unexpected message";
          break;
        }
      }
    } catch (const HostError& e) {
      why = e.message();
    }
    channel->close();
    if (channel_ == channel) channel_.reset();
    auto broken = std::move(pending_);
    pending_.clear();
    for (auto& [id, call] : broken)
      finish(call, std::make_exception_ptr(HostError(ErrorCode::interrupted, "connection to the host service interrupted during " + call->route + ": " + why)), Reply{});
  }

  // False when the frame is out of step with the protocol.
  bool deliver(wire::Frame& frame) {
    auto& b = frame.body;
    auto idField = b.find("id");
    if (idField == b.end() || !idField->is_number_unsigned()) return false;
    auto it = pending_.find(idField->get<std::uint64_t>());
    if (it == pending_.end()) return true;  // abandoned by its caller
    auto call = it->second;
    if (auto p = b.find("progress"); p != b.end()) {
      if (call->progress) {
        std::vector<ProgressEvent> events;
        try {
          events = p->get<std::vector<ProgressEvent>>();
        } catch (const json::exception&) {
          return true;
        }
        asio::post(call->caller, [call, events = std::move(events)] { call->progress(events); });
      }
      return true;
    }
    pending_.erase(it);
    if (auto e = b.find("error"); e != b.end()) {
      finish(call, std::make_exception_ptr(wire::decodeError(*e)), Reply{});
    } else if (auto r = b.find("reply"); r != b.end()) {
      finish(call, nullptr, Reply{std::move(*r), std::move(frame.fds)});
    } else {
      finish(call, std::make_exception_ptr(HostError(ErrorCode::internalError, "malformed reply from the host service")), Reply{});
    }
    return true;
  }

  void abandon(const std::shared_ptr<Call>& call) {
    if (call->done) return;
    if (call->id) pending_.erase(call->id);
    std::erase(waiting_, call);
    finish(call, std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)), Reply{});
  }

  // Resumes the caller on its own executor, after any progress posted before.
  void finish(const std::shared_ptr<Call>& call, std::exception_ptr failure, Reply reply) {
    if (call->done) return;
    call->done = true;
    asio::post(call->caller, [call, failure, reply = std::move(reply)]() mutable {
      if (call->slot.is_connected()) call->slot.clear();
      auto handler = std::move(call->handler);
      auto work = std::move(call->caller);
      call->progress = nullptr;
      handler->complete(failure, std::move(reply));
    });
  }

  std::filesystem::path socketPath_;
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<wire::Channel> channel_;
  bool connecting_ = false;
  std::vector<std::shared_ptr<Call>> waiting_;
  std::map<std::uint64_t, std::shared_ptr<Call>> pending_;
  std::uint64_t lastId_ = 0;
  std::thread thread_;  // last: starts once the rest is in place
};

std::vector<UniqueFd> stdioFds(Stdio& stdio, json& body) {
  std::vector<UniqueFd> fds;
  json present = json::array();
  for (auto& fd : stdio) {
    present.push_back(fd.valid());
    if (fd.valid()) fds.push_back(std::move(fd));
  }
  body["stdio"] = present;
  return fds;
}

class RemoteProcess final : public ClientProcess {
 public:
  RemoteProcess(std::shared_ptr<Connection> c, std::string containerId, std::string id)
      : conn_(std::move(c)), containerId_(std::move(containerId)), id_(std::move(id)) {}
  const std::string& id() const override { return id_; }
  const std::string& containerId() const override { return containerId_; }
  Task<void> start() override { co_await conn_->call("processStart", target()); }
  Task<std::int32_t> wait(std::optional<std::chrono::seconds> timeout) override {
    json body = target();
    if (timeout) body["timeoutInSeconds"] = timeout->count();
    auto r = co_await conn_->call("processWait", body);
    co_return r.body.at("exitCode").get<std::int32_t>();
  }
  Task<void> resize(TerminalSize size) override {
    json body = target();
    body["size"] = size;
    co_await conn_->call("processResize", body);
  }
  Task<void> kill(std::string signal) override {
    json body = target();
    body["signal"] = signal;
    co_await conn_->call("processKill", body);
  }

 private:
  json target() const { return obj("containerId", containerId_, "processId", id_); }
  std::shared_ptr<Connection> conn_;
  std::string containerId_;
  std::string id_;
};

class RemoteContainerClient final : public ContainerClient {
 public:
  explicit RemoteContainerClient(std::shared_ptr<Connection> c) : conn_(std::move(c)) {}

  Task<std::vector<ContainerSnapshot>> list() override {
    auto r = co_await conn_->call("containerList", json::object());
    co_return r.body.at("containers").get<std::vector<ContainerSnapshot>>();
  }
  Task<ContainerSnapshot> get(std::string id) override {
    auto r = co_await conn_->call("containerGet", obj("id", id));
    co_return r.body.at("container").get<ContainerSnapshot>();
  }
  Task<void> create(ContainerConfiguration configuration, ContainerCreateOptions options, Kernel kernel) override {
    co_await conn_->call("containerCreate", obj("configuration", configuration, "options", options, "kernel", kernel));
  }
  Task<std::shared_ptr<ClientProcess>> bootstrap(std::string id, Stdio stdio,
                                                 std::map<std::string, std::string> dynamicEnv) override {
    json body = obj("id", id, "dynamicEnv", dynamicEnv);
    auto fds = stdioFds(stdio, body);
    co_await conn_->call("containerBootstrap", body, std::move(fds));
    co_return std::make_shared<RemoteProcess>(conn_, id, id);
  }
  Task<std::shared_ptr<ClientProcess>> createProcess(std::string containerId, std::string processId,
                                                     ProcessConfiguration configuration, Stdio stdio) override {
    json body = obj("containerId", containerId, "processId", processId, "configuration", configuration);
    auto fds = stdioFds(stdio, body);
    co_await conn_->call("processCreate", body, std::move(fds));
    co_return std::make_shared<RemoteProcess>(conn_, containerId, processId);
  }
  Task<void> stop(std::string id, ContainerStopOptions options) override {
    co_await conn_->call("containerStop", obj("id", id, "options", options));
  }
  Task<void> kill(std::string id, std::string signal) override {
    co_await conn_->call("containerKill", obj("id", id, "signal", signal));
  }
  Task<void> remove(std::string id, bool force) override {
    co_await conn_->call("containerDelete", obj("id", id, "force", force));
  }
  Task<std::int32_t> wait(std::string id) override {
    auto r = co_await conn_->call("processWait", obj("containerId", id, "processId", id));
    co_return r.body.at("exitCode").get<std::int32_t>();
  }
  Task<void> resize(std::string id, TerminalSize size) override {
    co_await conn_->call("processResize", obj("containerId", id, "processId", id, "size", size));
  }
  Task<std::vector<UniqueFd>> logs(std::string id) override {
    auto r = co_await conn_->call("containerLogs", obj("id", id));
    co_return std::move(r.fds);
  }
  Task<ContainerStats> stats(std::string id) override {
    auto r = co_await conn_->call("containerStats", obj("id", id));
    co_return r.body.at("stats").get<ContainerStats>();
  }
  Task<UniqueFd> dial(std::string id, std::uint16_t port) override {
    auto r = co_await conn_->call("containerDial", obj("id", id, "port", port));
    if (r.fds.empty()) throw HostError(ErrorCode::internalError, "dial reply carried no connection");
    co_return std::move(r.fds.front());
  }
  Task<void> copyIn(std::string id, std::filesystem::path hostPath, std::string guestPath, std::uint32_t mode,
                    bool createParents) override {
    co_await conn_->call("containerCopyIn", obj("id", id, "source", hostPath.string(), "destination", guestPath, "mode", mode, "createParents", createParents));
  }

 private:
  std::shared_ptr<Connection> conn_;
};

class RemoteImageClient final : public ImageClient {
 public:
  explicit RemoteImageClient(std::shared_ptr<Connection> c) : conn_(std::move(c)) {}

  Task<std::vector<ImageRecord>> list() override {
    auto r = co_await conn_->call("imageList", json::object());
    co_return r.body.at("images").get<std::vector<ImageRecord>>();
  }
  Task<ImageRecord> get(std::string reference) override {
    auto r = co_await conn_->call("imageGet", obj("reference", reference));
    co_return r.body.at("image").get<ImageRecord>();
  }
  Task<std::vector<ImageRecord>> load(std::filesystem::path path, ProgressHandler progress) override {
    auto r = co_await conn_->call("imageLoad", obj("path", std::filesystem::absolute(path).string()), {}, progress);
    co_return r.body.at("images").get<std::vector<ImageRecord>>();
  }
  Task<ImageRecord> fetch(std::string reference, Platform platform) override {
    auto r = co_await conn_->call("imageFetch", obj("reference", reference, "platform", platform));
    co_return r.body.at("image").get<ImageRecord>();
  }
  Task<SnapshotInfo> unpack(ImageRecord image, Platform platform, ProgressHandler progress) override {
    auto r = co_await conn_->call("imageUnpack", obj("image", image, "platform", platform), {}, progress);
    co_return r.body.at("snapshot").get<SnapshotInfo>();
  }
  Task<json> index(ImageRecord image) override {
    auto r = co_await conn_->call("imageIndex", obj("image", image));
    co_return std::move(r.body.at("index"));
  }
  Task<json> manifest(ImageRecord image, Platform platform) override {
    auto r = co_await conn_->call("imageManifest", obj("image", image, "platform", platform));
    co_return std::move(r.body.at("manifest"));
  }
  Task<json> config(ImageRecord image, Platform platform) override {
    auto r = co_await conn_->call("imageConfig", obj("image", image, "platform", platform));
    co_return std::move(r.body.at("config"));
  }
  Task<std::filesystem::path> contentPath(std::string digest) override {
    auto r = co_await conn_->call("imageContent", obj("digest", digest));
    co_return r.body.at("path").get<std::string>();
  }
  Task<ImageRecord> tag(std::string existing, std::string newReference) override {
    auto r = co_await conn_->call("imageTag", obj("reference", existing, "newReference", newReference));
    co_return r.body.at("image").get<ImageRecord>();
  }
  Task<void> remove(std::string reference, bool garbageCollect) override {
    co_await conn_->call("imageDelete", obj("reference", reference, "garbageCollect", garbageCollect));
  }
  Task<std::pair<std::vector<std::string>, std::uint64_t>> cleanupOrphanedBlobs() override {
    auto r = co_await conn_->call("imageCleanup", json::object());
    co_return std::pair{r.body.at("deleted").get<std::vector<std::string>>(), r.body.at("freed").get<std::uint64_t>()};
  }
  Task<ImageDiskUsage> diskUsage(std::set<std::string> activeReferences) override {
    auto r = co_await conn_->call("imageDiskUsage", obj("activeReferences", activeReferences));
    co_return r.body.get<ImageDiskUsage>();
  }

 private:
  std::shared_ptr<Connection> conn_;
};

class RemoteHealthClient final : public HealthClient {
 public:
  explicit RemoteHealthClient(std::shared_ptr<Connection> c) : conn_(std::move(c)) {}
  Task<HealthStatus> ping(std::optional<std::chrono::milliseconds> timeout) override {
    using namespace asio::experimental::awaitable_operators;
    Reply reply;
    if (timeout) {
      // A failure must end the race at once, so the call reports it as a value.
      auto attempt = [](std::shared_ptr<Connection> conn) -> Task<std::pair<Reply, std::exception_ptr>> {
        try {
          co_return std::pair<Reply, std::exception_ptr>{co_await conn->call("ping", json::object()), nullptr};
        } catch (...) {
          co_return std::pair<Reply, std::exception_ptr>{Reply{}, std::current_exception()};
        }
      };
      asio::steady_timer timer(co_await asio::this_coro::executor, *timeout);
      auto outcome = co_await (attempt(conn_) || timer.async_wait(asio::use_awaitable));
      if (outcome.index() == 1) throw HostError(ErrorCode::timeout, "XPC timeout for request to ping");
      auto& [r, failure] = std::get<0>(outcome);
      if (failure) std::rethrow_exception(failure);
      reply = std::move(r);
    } else {
      reply = co_await conn_->call("ping", json::object());
    }
    auto& body = reply.body;
    co_return HealthStatus{body.at("version").get<std::string>(), body.at("appRoot").get<std::string>(),
                           body.value("installRoot", "")};
  }

 private:
  std::shared_ptr<Connection> conn_;
};

class RemoteKernelClient final : public KernelClient {
 public:
  explicit RemoteKernelClient(std::shared_ptr<Connection> c) : conn_(std::move(c)) {}
  Task<Kernel> defaultKernel(Platform platform) override {
    auto r = co_await conn_->call("kernelDefault", obj("platform", platform));
    co_return r.body.at("kernel").get<Kernel>();
  }

 private:
  std::shared_ptr<Connection> conn_;
};

class RemoteRawClient final : public RawClient {
 public:
  explicit RemoteRawClient(std::shared_ptr<Connection> c) : conn_(std::move(c)) {}
  Task<json> send(std::string route, json entries) override {
    auto r = co_await conn_->call(std::move(route), std::move(entries));
    co_return std::move(r.body);
  }

 private:
  std::shared_ptr<Connection> conn_;
};

class RemoteNetworkClient final : public NetworkClient {
 public:
  explicit RemoteNetworkClient(std::shared_ptr<Connection> c) : conn_(std::move(c)) {}
  Task<std::vector<NetworkState>> list() override {
    auto r = co_await conn_->call("networkList", json::object());
    co_return r.body.at("networks").get<std::vector<NetworkState>>();
  }
  Task<NetworkState> get(std::string id) override {
    auto r = co_await conn_->call("networkGet", obj("id", id));
    co_return r.body.at("network").get<NetworkState>();
  }
  Task<NetworkState> create(NetworkConfiguration configuration) override {
    auto r = co_await conn_->call("networkCreate", obj("configuration", configuration));
    co_return r.body.at("network").get<NetworkState>();
  }
  Task<void> remove(std::string id) override { co_await conn_->call("networkDelete", obj("id", id)); }

 private:
  std::shared_ptr<Connection> conn_;
};

class RemoteVolumeClient final : public VolumeClient {
 public:
  explicit RemoteVolumeClient(std::shared_ptr<Connection> c) : conn_(std::move(c)) {}
  Task<VolumeConfiguration> create(std::string name, std::string driver, std::map<std::string, std::string> options,
                                   std::map<std::string, std::string> labels) override {
    auto r = co_await conn_->call("volumeCreate", obj("name", name, "driver", driver, "options", options, "labels", labels));
    co_return r.body.at("volume").get<VolumeConfiguration>();
  }
  Task<std::vector<VolumeConfiguration>> list() override {
    auto r = co_await conn_->call("volumeList", json::object());
    co_return r.body.at("volumes").get<std::vector<VolumeConfiguration>>();
  }
  Task<VolumeConfiguration> inspect(std::string name) override {
    auto r = co_await conn_->call("volumeInspect", obj("name", name));
    co_return r.body.at("volume").get<VolumeConfiguration>();
  }
  Task<void> remove(std::string name) override { co_await conn_->call("volumeDelete", obj("name", name)); }
  Task<std::uint64_t> diskUsage() override {
    auto r = co_await conn_->call("volumeDiskUsage", json::object());
    co_return r.body.at("size").get<std::uint64_t>();
  }

 private:
  std::shared_ptr<Connection> conn_;
};

class RemoteImageTransferClient final : public ImageTransferClient {
 public:
  explicit RemoteImageTransferClient(std::shared_ptr<Connection> c) : conn_(std::move(c)) {}
  Task<ImageRecord> pull(std::string reference, Platform platform, PullOptions options) override {
    json body = obj("reference", reference, "platform", platform, "scheme", options.scheme,
                    "maxConcurrentDownloads", options.maxConcurrentDownloads);
    auto r = co_await conn_->call("imagePull", body, {}, options.progress);
    co_return r.body.at("image").get<ImageRecord>();
  }
  Task<void> push(std::string reference, PushOptions options) override {
    json body = obj("reference", reference, "scheme", options.scheme);
    if (options.platform) body["platform"] = *options.platform;
    co_await conn_->call("imagePush", body, {}, options.progress);
  }
  Task<void> save(std::vector<std::string> references, std::optional<Platform> platform,
                  std::filesystem::path directory) override {
    json body = obj("references", references, "path", std::filesystem::absolute(directory).string());
    if (platform) body["platform"] = *platform;
    co_await conn_->call("imageSave", body);
  }

 private:
  std::shared_ptr<Connection> conn_;
};

class RemoteFactory final : public ClientFactory {
 public:
  explicit RemoteFactory(std::filesystem::path socket) : conn_(std::make_shared<Connection>(std::move(socket))) {}
  std::shared_ptr<ContainerClient> containers() override { return std::make_shared<RemoteContainerClient>(conn_); }
  std::shared_ptr<ImageClient> images() override { return std::make_shared<RemoteImageClient>(conn_); }
  std::shared_ptr<HealthClient> health() override { return std::make_shared<RemoteHealthClient>(conn_); }
  std::shared_ptr<KernelClient> kernel() override { return std::make_shared<RemoteKernelClient>(conn_); }
  std::shared_ptr<RawClient> raw() override { return std::make_shared<RemoteRawClient>(conn_); }
  std::shared_ptr<NetworkClient> networks() override { return std::make_shared<RemoteNetworkClient>(conn_); }
  std::shared_ptr<VolumeClient> volumes() override { return std::make_shared<RemoteVolumeClient>(conn_); }
  std::shared_ptr<ImageTransferClient> transfers() override { return std::make_shared<RemoteImageTransferClient>(conn_); }

 private:
  std::shared_ptr<Connection> conn_;
};

}  // namespace

std::shared_ptr<ClientFactory> connect(ConnectOptions options) {
  auto path = options.socketPath.empty() ? serviceSocketPath(defaultDataDirectory()) : options.socketPath;
  return std::make_shared<RemoteFactory>(std::move(path));
}

void runBlocking(std::function<Task<void>()> body) {
  asio::io_context context;
  std::exception_ptr failure;
  asio::co_spawn(context, body(), [&](std::exception_ptr e) { failure = e; });
  context.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace hostservice
