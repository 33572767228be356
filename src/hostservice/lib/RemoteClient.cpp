// Clients that talk to the daemon over its Unix socket: multiplexed connections, one per event loop.

#include "ContainerListing.hpp"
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
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <type_traits>
#include <mutex>

#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace hostservice {
namespace asio = boost::asio;
using json = nlohmann::json;

using wire::obj;

namespace {

// One answer from the daemon: the JSON found under `reply` and the descriptors that arrived in the
// same frame. A failed call travels as an exception_ptr beside an empty Reply, so the two never
// need to be told apart by looking at the body.
struct Reply {
  json body;
  std::vector<UniqueFd> fds;
};

// One connection to the daemon on one executor (a strand). Requests carry an id and many
// are in flight at once; each caller resumes (and sees its progress) on its own executor.
// A connection that breaks fails every pending request with `interrupted`; the next
// request connects again.
class Link {
 public:
  Link(asio::any_io_executor executor, std::filesystem::path socketPath)
      : executor_(std::move(executor)), socketPath_(std::move(socketPath)) {}

  // Not copyable: timers, cancellation handlers and coroutines capture `this`, so a link has to
  // stay at one address for as long as any of them can run.
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // The link outlives the call (see Connection). A call with a `timeout` that has no reply in
  // that time fails with `timeout`.
  Task<Reply> call(std::string route, json body, std::vector<UniqueFd> fds = {}, ProgressHandler progress = {},
                   std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    // Shared because several holders need it at once: the cancellation slot, the timer, the
    // waiting queue or the session's pending map, and the closure that resumes the caller.
    // Whichever of them runs last must still find it alive.
    auto call = std::make_shared<Call>();
    call->timeout = timeout;
    call->route = std::move(route);
    call->body = std::move(body);
    call->fds = std::move(fds);
    call->progress = std::move(progress);
    // Tracked: the caller's event loop must not run out of work while the call is out.
    call->caller = asio::prefer(co_await asio::this_coro::executor, asio::execution::outstanding_work.tracked);
    // Runs once the awaiting coroutine is suspended. The slot is read off the handler before the
    // handler is moved into its Completion, since the moved-from handler can no longer be asked
    // for it.
    auto initiate = [this, call](auto handler) {
      auto slot = asio::get_associated_cancellation_slot(handler);
      call->handler = std::make_unique<Completion<decltype(handler)>>(std::move(handler));
      if (slot.is_connected()) {
        call->slot = slot;
        // A cancellation is raised on the caller's side, while `done`, the pending map and the
        // queue belong to the link's executor, so the work is posted there. The cancellation type
        // is ignored: each kind abandons the whole call.
        slot.assign([this, call](asio::cancellation_type) { asio::post(executor_, [this, call] { abandon(call); }); });
      }
      // On the caller's own loop this runs here, without a trip through the queue.
      asio::dispatch(executor_, [this, call] { submit(call); });
    };
    // Suspends the caller until finish() invokes the stored handler. A non-null exception_ptr is
    // rethrown out of this co_await, otherwise the Reply is its value.
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Reply)>(
        initiate, asio::use_awaitable);
  }

 private:
  // Hides the handler's type, which Asio picks inside async_initiate and Call cannot name. A
  // std::function would not do, because it needs a copyable target and the coroutine handler can
  // only be moved.
  struct AnyCompletion {
    virtual ~AnyCompletion() = default;
    virtual void complete(std::exception_ptr failure, Reply reply) = 0;
  };
  template <class Handler>
  struct Completion final : AnyCompletion {
    explicit Completion(Handler h) : handler(std::move(h)) {}
    // The handler is invoked as an rvalue and is used up by it, so complete() may run only once
    // per call; the `done` flag checked in finish() ensures that.
    void complete(std::exception_ptr failure, Reply reply) override { std::move(handler)(failure, std::move(reply)); }
    Handler handler;
  };

  struct Session;
  // State of one request from submission to resumption. After call() has filled it in, it is
  // changed on the link's executor, until the closure made in finish() takes the handler, executor
  // and progress handler out on the caller's executor.
  struct Call {
    std::string route;
    json body;
    std::vector<UniqueFd> fds;
    ProgressHandler progress;
    // Where progress and the result are run. It tracks outstanding work, so holding it keeps the
    // caller's loop running; finish() gives it up as soon as the caller has been resumed.
    asio::any_io_executor caller;
    std::unique_ptr<AnyCompletion> handler;
    asio::cancellation_slot slot;
    std::uint64_t id = 0;
    // Weak because the session's pending map already owns the call; a strong pointer back would
    // form a cycle. It is empty while the call waits for a connection.
    std::weak_ptr<Session> session;
    std::optional<std::chrono::milliseconds> timeout;
    std::unique_ptr<asio::steady_timer> timer;  // link's executor
    bool done = false;  // link's executor
    bool resent = false;  // went again after an idle connection turned out closed
  };

  // One connection and the requests waiting for its replies. It is read only while
  // requests wait, so an idle link holds no work on its event loop.
  struct Session {
    std::shared_ptr<wire::Channel> channel;
    std::map<std::uint64_t, std::shared_ptr<Call>> pending;
    // True from the moment a reader is spawned until it leaves its loop. It keeps send() from
    // starting a second reader, as two would take frames from the same channel.
    bool reading = false;
    bool sentSinceRead = false;  // a request went out after the last read began
  };

  // Everything below runs on the link's executor.
  void submit(const std::shared_ptr<Call>& call) {
    // A cancellation or a timeout may have ended the call before it got here. Sending it then
    // would leave a request in flight that nobody waits for.
    if (call->done) return;
    // The timer is made on the first pass only. Time spent connecting or sending again therefore
    // counts against the same bound: with 5000 ms and 2000 ms spent connecting, 3000 ms are left
    // for the answer.
    if (call->timeout && !call->timer) {
      call->timer = std::make_unique<asio::steady_timer>(executor_, *call->timeout);
      call->timer->async_wait([this, call](boost::system::error_code ec) {
        // An error code means finish() cancelled the timer. The `done` check covers the other
        // order, where the timer had already expired and its handler was queued when the reply
        // came in.
        if (ec || call->done) return;
        drop(call, std::make_exception_ptr(HostError(
                       ErrorCode::timeout, "the host service did not answer " + call->route + " within " +
                                               std::to_string(call->timeout->count()) + " ms")));
      });
    }
    // Without a connection the call is parked, and only the first one starts connect(). Three
    // calls made at once on a fresh link thus give one connection attempt and three entries in
    // `waiting_`.
    if (!session_) {
      waiting_.push_back(call);
      if (!connecting_) {
        connecting_ = true;
        asio::co_spawn(executor_, connect(), asio::detached);
      }
      return;
    }
    send(call);
  }

  void send(const std::shared_ptr<Call>& call) {
    // A local reference, because `session_` may be reset further down while the session is still
    // being used here.
    auto session = session_;
    // Taken anew on each send, so a request that goes out again carries a different id from its
    // first attempt. The body is moved into the request to spare a copy and moved back if it must
    // be sent again.
    call->id = ++lastId_;
    call->session = session;
    session->pending[call->id] = call;
    json request = json::object();
    request["id"] = call->id;
    request["route"] = call->route;
    request["body"] = std::move(call->body);
    bool sent;
    try {
      sent = session->channel->post(request, std::move(call->fds));
    } catch (const HostError&) {
      // The request could not be posted at all. Only this call fails with the error; the session
      // and the other calls pending on it are left as they are.
      session->pending.erase(call->id);
      finish(call, std::current_exception(), Reply{});
      return;
    }
    // `resent` limits this to one more attempt, so a daemon that keeps closing connections cannot
    // cause an endless loop. After a second refusal the call stays in `pending` like one that was
    // sent, and is ended by the reader, its timer or a cancellation.
    if (!sent && !call->resent) {
      // The daemon closed the connection (it went away or restarted) before taking any of the
      // request: it goes again, once, on a new connection. Calls still waiting on the old one
      // fail there.
      session->pending.erase(call->id);
      call->body = std::move(request["body"]);
      call->session.reset();
      call->resent = true;
      // With `session_` empty, the submit() below parks the call and starts a new connection
      // instead of coming straight back to the closed one.
      if (session_ == session) session_.reset();
      submit(call);
      return;
    }
    session->sentSinceRead = true;
    // The reader stops whenever nothing is pending, so the first request after an idle spell has
    // to start it again. The flag is set before the spawn so that a further send() does not start
    // another.
    if (!session->reading) {
      session->reading = true;
      asio::co_spawn(executor_, read(session), asio::detached);
    }
  }

  // Opens the socket for the calls in `waiting_`. It does not throw for an unreachable daemon:
  // both the endpoint's constructor and the connect step report through `ec`, so that each waiting
  // call can be failed with the reason.
  Task<void> connect() {
    asio::local::stream_protocol::socket socket(executor_);
    boost::system::error_code ec;
    asio::local::stream_protocol::endpoint endpoint;
    try {
      endpoint = asio::local::stream_protocol::endpoint(socketPath_.string());
    } catch (const boost::system::system_error& e) {
      ec = e.code();  // a path too long for a socket address
    }
    if (!ec) co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    connecting_ = false;
    // The list is taken out first because submit() can append to `waiting_` again while it is
    // being walked. If the new connection closes at once, send() resets `session_`, and the first
    // call and those after it are parked for another connect(). `connecting_` is already false by
    // then, which lets that attempt start.
    auto waiting = std::move(waiting_);
    waiting_.clear();
    if (ec) {
      auto failure = std::make_exception_ptr(
          HostError(ErrorCode::interrupted, "cannot reach the host service at " + socketPath_.string() + ": " + ec.message()));
      for (auto& call : waiting) finish(call, failure, Reply{});
      co_return;
    }
    session_ = std::make_shared<Session>();
    session_->channel = std::make_shared<wire::Channel>(std::move(socket));
    for (auto& call : waiting) submit(call);
  }

  // The reader of one session. It holds its own reference, since `session_` may be reset or point
  // to a newer session while it is suspended. An empty `why` after the loop means it went idle;
  // otherwise the connection is finished and what is still pending fails.
  Task<void> read(std::shared_ptr<Session> session) {
    std::string why;
    try {
      while (!session->pending.empty()) {
        // The flag is read and cleared before the wait begins. A request sent while this read is
        // suspended sets it again, and so is seen by the next round rather than lost.
        auto frame = co_await session->channel->receive(std::exchange(session->sentSinceRead, false));
        if (!frame) {
          why = "the daemon closed the connection";
          break;
        }
        if (!deliver(*session, *frame)) {
          why = "unexpected message";
          break;
        }
      }
    } catch (const HostError& e) {
      why = e.message();
    } catch (const std::exception& e) {
      why = e.what();
    }
    session->reading = false;
    // The connection stays open in `session_` for the next request, which finds `reading` false
    // and spawns a new reader.
    if (why.empty()) co_return;  // idle: nothing waits for a reply
    session->channel->close();
    // By now a newer session may have taken this one's place, after a resend or a drop, and that
    // one must not be thrown away.
    if (session_ == session) session_.reset();
    // When drop() closed the channel because its last call ended, this map is empty and the loop
    // below fails nobody.
    auto broken = std::move(session->pending);
    session->pending.clear();
    for (auto& [id, call] : broken)
      finish(call, std::make_exception_ptr(HostError(ErrorCode::interrupted, "connection to the host service interrupted during " + call->route + ": " + why)), Reply{});
  }

  // False when the frame is out of step with the protocol.
  bool deliver(Session& session, wire::Frame& frame) {
    auto& b = frame.body;
    auto idField = b.find("id");
    // Without a usable id no call can be matched to the frame. False makes read() close the
    // connection and fail all calls pending on it, not just one.
    if (idField == b.end() || !idField->is_number_unsigned()) return false;
    auto it = session.pending.find(idField->get<std::uint64_t>());
    if (it == session.pending.end()) return true;  // abandoned by its caller
    auto call = it->second;
    // A progress frame leaves the call in `pending`, as the final `reply` or `error` with the same
    // id is still to come.
    if (auto p = b.find("progress"); p != b.end()) {
      if (call->progress) {
        std::vector<ProgressEvent> events;
        try {
          events = p->get<std::vector<ProgressEvent>>();
        } catch (const json::exception&) {
          // Progress that cannot be parsed is skipped. The frame was in step and the request goes
          // on, so neither the call nor the connection fails.
          return true;
        }
        // The closure holds the call, so its progress handler is still there when the events run
        // on the caller's executor, even if the reply has been read in the meantime.
        asio::post(call->caller, [call, events = std::move(events)] { call->progress(events); });
      }
      return true;
    }
    // Erased before finish(), which may resume the caller right here. That caller can send its
    // next request on this same session, changing the map and making `it` risky to rely on
    // afterwards.
    session.pending.erase(it);
    if (auto e = b.find("error"); e != b.end()) {
      finish(call, wire::decodeErrorPointer(*e), Reply{});
    } else if (auto r = b.find("reply"); r != b.end()) {
      // Only a good reply asks for direct resumption, and it takes the frame's descriptors with
      // it. The error branches go through the caller's queue.
      finish(call, nullptr, Reply{std::move(*r), std::move(frame.fds)}, true);
    } else {
      finish(call, std::make_exception_ptr(HostError(ErrorCode::internalError, "malformed reply from the host service")), Reply{});
    }
    return true;
  }

  // A caller gave up (a time bound). When nothing else waits on its connection, that
  // connection is dropped: its late reply is of no use, and a read left waiting for it
  // would hold the event loop.
  void abandon(const std::shared_ptr<Call>& call) {
    drop(call, std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)));
  }

  // Ends a call that has no reply yet with `failure`.
  void drop(const std::shared_ptr<Call>& call, std::exception_ptr failure) {
    if (call->done) return;
    // The call is pending on a session, waiting for a connection, or not yet submitted. lock()
    // fails for the last two, and the erase from `waiting_` below does nothing for the others, so
    // one path serves all.
    if (auto session = call->session.lock()) {
      session->pending.erase(call->id);
      // Closing the channel ends the read in progress. If other calls are still pending the
      // connection stays, and a late reply to this call is ignored by deliver() because its id is
      // gone.
      if (session->pending.empty() && session->reading) {
        session->channel->close();
        if (session_ == session) session_.reset();
      }
    }
    std::erase(waiting_, call);
    finish(call, failure, Reply{});
  }

  // Resumes the caller on its own executor, after any progress posted before. `direct` (a
  // reply read by the link) resumes a caller on this thread at once, from the link's reader.
  void finish(const std::shared_ptr<Call>& call, std::exception_ptr failure, Reply reply, bool direct = false) {
    // Reply, timeout, cancellation and a broken connection can all reach the same call. The first
    // one settles it and the later ones return here, so the handler runs once.
    if (call->done) return;
    call->done = true;
    // A timer left running would keep the link's loop busy until it expired, long after the
    // answer.
    if (call->timer) call->timer->cancel();
    auto resume = [call, failure, reply = std::move(reply)]() mutable {
      // The slot's handler holds the call and the link. Clearing it keeps a later cancellation
      // from reaching a finished call and releases that reference.
      if (call->slot.is_connected()) call->slot.clear();
      auto handler = std::move(call->handler);
      // Moved into a local so that the tracked work lasts until complete() has returned and is
      // then released, even if someone still holds the call. Were it released earlier, the
      // caller's loop could run out of work before the caller was resumed.
      auto work = std::move(call->caller);
      call->progress = nullptr;
      handler->complete(failure, std::move(reply));
    };
    // Progress goes by post: a caller with progress handlers keeps the posted order.
    auto caller = call->caller;
    if (direct && !call->progress) asio::dispatch(caller, std::move(resume));
    else asio::post(caller, std::move(resume));
  }

  asio::any_io_executor executor_;
  std::filesystem::path socketPath_;
  std::shared_ptr<Session> session_;
  bool connecting_ = false;
  std::vector<std::shared_ptr<Call>> waiting_;
  // Counts over the whole link, not per session. It is raised before use, so the first request has
  // id 1 and a new connection continues where the last one stopped.
  std::uint64_t lastId_ = 0;
};

// The links of one event loop, one per daemon socket; they go with the loop.
class LinkService : public asio::execution_context::service {
 public:
  using key_type = LinkService;
  static inline asio::execution_context::id id;
  explicit LinkService(asio::execution_context& context) : service(context) {}

  // Finds or creates the link for a socket path. The lock is needed because several threads may
  // run one io_context, and the strand keeps each link's handlers from overlapping there. The
  // returned reference stays valid as the map grows, since the links are held by pointer.
  Link& get(asio::io_context& context, const std::filesystem::path& socketPath) {
    std::lock_guard lock(mutex_);
    auto& link = links_[socketPath.string()];
    if (!link) link = std::make_unique<Link>(asio::make_strand(context), socketPath);
    return *link;
  }

 private:
  // Before the loop's other services go: the links' sockets are closed here.
  void shutdown() override {
    std::lock_guard lock(mutex_);
    links_.clear();
  }

  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Link>> links_;
};

// What the clients of one factory share. A caller on a plain event loop (io_context) uses
// that loop's own link, so calls from many loops never meet on one thread; other callers
// share a link driven by a private thread.
class Connection {
 public:
  Connection(std::filesystem::path socketPath, std::chrono::milliseconds callTimeout)
      : socketPath_(std::move(socketPath)), callTimeout_(callTimeout) {}
  // Ends the private loop if one was ever started. Giving up the work guard alone would let run()
  // go on while handlers are outstanding; stop() makes it return without waiting for them.
  ~Connection() {
    if (!own_) return;
    own_->work.reset();
    own_->io.stop();
    if (own_->thread.get_id() == std::this_thread::get_id()) own_->thread.detach();
    else own_->thread.join();
    own_->link.reset();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The caller keeps the connection alive (clients hold it) until the call completes.
  // `timeout` replaces the connection's bound of the route.
  Task<Reply> call(std::string route, json body, std::vector<UniqueFd> fds = {}, ProgressHandler progress = {},
                   std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    auto executor = co_await asio::this_coro::executor;
    Link* link = nullptr;
    // target() gives a pointer only when the executor is exactly an io_context's own. A caller on
    // a strand or a thread pool gets null and is served by the private thread, even if that strand
    // sits on an io_context.
    if (auto* loop = executor.target<asio::io_context::executor_type>()) {
      auto& context = loop->context();
      link = &asio::use_service<LinkService>(context).get(context, socketPath_);
    } else {
      link = &ownLink();
    }
    // An explicit timeout wins. Otherwise `ping` gets the connection's default bound, while
    // `imagePull` gets none and may take as long as it needs.
    if (!timeout && boundedRoute(route)) timeout = callTimeout_;
    co_return co_await link->call(std::move(route), std::move(body), std::move(fds), std::move(progress), timeout);
  }

  // The container records of the last list answer, shared by the factory's clients.
  wire::ContainerListCache& containerListCache() { return listCache_; }

  // A call whose reply carries its result under `key`.
  template <class T>
  Task<T> callFor(std::string route, json body, const char* key, ProgressHandler progress = {}) {
    auto r = co_await call(std::move(route), std::move(body), {}, std::move(progress));
    // For json the value is moved out of the reply instead of being converted and copied. In both
    // branches at() throws when the key is missing, so an incomplete reply surfaces as a JSON
    // exception and not as a default value.
    if constexpr (std::is_same_v<T, json>)
      co_return std::move(r.body.at(key));
    else
      co_return r.body.at(key).template get<T>();
  }

 private:
  // Members are destroyed in reverse order, so the link and its sockets go before the io_context
  // they refer to. One thread runs the loop, which is why the link can use the plain executor
  // without a strand.
  struct OwnLoop {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::unique_ptr<Link> link;
    std::thread thread;
  };

  // Starts the private loop on first use; a connection used only from io_context callers never
  // creates the thread. The link exists before the thread starts, and the lock keeps two first
  // callers from making two loops.
  Link& ownLink() {
    std::lock_guard lock(mutex_);
    if (!own_) {
      own_ = std::make_unique<OwnLoop>();
      own_->link = std::make_unique<Link>(own_->io.get_executor(), socketPath_);
      own_->thread = std::thread([loop = own_.get()] { loop->io.run(); });
    }
    return *own_->link;
  }

  // Requests whose work does not grow with the data they move: a daemon that does not answer
  // them in time is hung. Transfers, unpacking, waits and deletions of large trees are not
  // bounded here.
  static bool boundedRoute(const std::string& route) {
    // Built once, on the first lookup. Matching is by exact name, and a route not listed here is
    // unbounded, so a new quick request has to be added to get the default timeout.
    static const std::set<std::string, std::less<>> bounded = {
        "ping",          "containerList",  "containerGet",  "containerKill",  "containerLogs",
        "containerStats", "containerDial", "containerDiskUsage", "processCreate", "processStart",
        "processKill",   "processResize",  "containerAttachStdin", "imageList",     "imageGet",       "imageIndex",
        "imageManifest", "imageConfig",    "imageContent",  "imageTag",       "imageFetch",
        "imageDiskUsage", "kernelDefault", "networkList",   "networkGet",     "networkCreate",
        "networkDelete", "volumeList",     "volumeInspect",
    };
    return bounded.count(route) != 0;
  }

  std::filesystem::path socketPath_;
  std::chrono::milliseconds callTimeout_;
  std::mutex mutex_;
  std::unique_ptr<OwnLoop> own_;
  wire::ContainerListCache listCache_;
};

// Moves the open descriptors out of `stdio` and records in `body` which slots had one, so the
// receiver can match them up again. With three slots and only the last two open, `stdio` becomes
// [false, true, true] and two descriptors are sent, belonging to slots 1 and 2. It must run before
// the body is sent.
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

// A handle made of two ids and the shared connection; it keeps no process state, so each method
// asks the daemon. Holding the connection also lets the handle outlive the client that created it.
class RemoteProcess final : public ClientProcess {
 public:
  RemoteProcess(std::shared_ptr<Connection> c, std::string containerId, std::string id)
      : conn_(std::move(c)), containerId_(std::move(containerId)), id_(std::move(id)) {}
  const std::string& id() const override { return id_; }
  const std::string& containerId() const override { return containerId_; }
  Task<void> start() override { co_await conn_->call("processStart", target()); }
  // A given timeout goes into the body for the daemon to apply. `processWait` is not a bounded
  // route, so without one the call lasts until the process ends or the connection breaks.
  Task<std::int32_t> wait(std::optional<std::chrono::seconds> timeout) override {
    json body = target();
    if (timeout) body["timeoutInSeconds"] = timeout->count();
    co_return co_await conn_->callFor<std::int32_t>("processWait", body, "exitCode");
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
  // The pair of ids that names the process in each request; the methods add their own fields to
  // it.
  json target() const { return obj("containerId", containerId_, "processId", id_); }
  std::shared_ptr<Connection> conn_;
  std::string containerId_;
  std::string id_;
};

// A client that sends its requests over one connection.
template <class Interface>
class OnConnection : public Interface {
 public:
  explicit OnConnection(std::shared_ptr<Connection> connection) : conn_(std::move(connection)) {}

 protected:
  std::shared_ptr<Connection> conn_;
};

class RemoteContainerClient final : public OnConnection<ContainerClient> {
 public:
  using OnConnection::OnConnection;

  Task<std::vector<ContainerSnapshot>> list() override {
    auto& cache = conn_->containerListCache();
    // Taken once and used for both the request and the decoding. The cache is shared by the
    // factory's clients, so another list call may change it while this one is suspended, and the
    // answer has to be read against what this request was built from.
    auto held = cache.held();
    auto request = wire::ContainerListCache::request(held);
    auto r = co_await conn_->call("containerList", std::move(request));
    co_return cache.decode(r.body, held);
  }
  Task<ContainerSnapshot> get(std::string id) override {
    co_return co_await conn_->callFor<ContainerSnapshot>("containerGet", obj("id", id), "container");
  }
  Task<std::vector<std::string>> create(ContainerConfiguration configuration, ContainerCreateOptions options,
                                        Kernel kernel) override {
    auto r = co_await conn_->call("containerCreate", obj("configuration", configuration, "options", options, "kernel", kernel));
    std::vector<std::string> warnings;
    // Warnings are optional: a reply that is not an object, or has no such field, gives an empty
    // list rather than an error.
    if (r.body.is_object() && r.body.contains("warnings")) r.body["warnings"].get_to(warnings);
    co_return warnings;
  }
  Task<std::shared_ptr<ClientProcess>> bootstrap(std::string id, Stdio stdio,
                                                 std::map<std::string, std::string> dynamicEnv) override {
    json body = obj("id", id, "dynamicEnv", dynamicEnv);
    auto fds = stdioFds(stdio, body);
    co_await conn_->call("containerBootstrap", body, std::move(fds));
    // The container's first process goes under the container's own id, so the handle gets `id`
    // twice. wait() and resize() below rely on the same convention.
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
    co_return co_await conn_->callFor<std::int32_t>("processWait", obj("containerId", id, "processId", id), "exitCode");
  }
  Task<void> resize(std::string id, TerminalSize size) override {
    co_await conn_->call("processResize", obj("containerId", id, "processId", id, "size", size));
  }
  Task<void> attachStdin(std::string id, UniqueFd input) override {
    std::vector<UniqueFd> fds;
    fds.push_back(std::move(input));
    co_await conn_->call("containerAttachStdin", obj("id", id), std::move(fds));
  }
  Task<std::vector<UniqueFd>> logs(std::string id) override {
    auto r = co_await conn_->call("containerLogs", obj("id", id));
    co_return std::move(r.fds);
  }
  Task<ContainerStats> stats(std::string id) override {
    co_return co_await conn_->callFor<ContainerStats>("containerStats", obj("id", id), "stats");
  }
  Task<UniqueFd> dial(std::string id, std::uint16_t port) override {
    auto r = co_await conn_->call("containerDial", obj("id", id, "port", port));
    // front() on an empty vector is undefined, so a reply without a descriptor is turned into an
    // error first.
    if (r.fds.empty()) throw HostError(ErrorCode::internalError, "dial reply carried no connection");
    co_return std::move(r.fds.front());
  }
  Task<void> copyIn(std::string id, std::filesystem::path hostPath, std::string guestPath, std::uint32_t mode,
                    bool createParents, std::optional<FileOwner> owner) override {
    auto body = obj("id", id, "source", hostPath.string(), "destination", guestPath, "mode", mode, "createParents", createParents);
    // Without an owner both fields are left out altogether, so the request differs from one that
    // asks for uid 0 and gid 0.
    if (owner) {
      body["uid"] = owner->uid;
      body["gid"] = owner->gid;
    }
    co_await conn_->call("containerCopyIn", std::move(body));
  }
};

class RemoteImageClient final : public OnConnection<ImageClient> {
 public:
  using OnConnection::OnConnection;

  Task<std::vector<ImageRecord>> list() override {
    co_return co_await conn_->callFor<std::vector<ImageRecord>>("imageList", json::object(), "images");
  }
  Task<ImageRecord> get(std::string reference) override {
    co_return co_await conn_->callFor<ImageRecord>("imageGet", obj("reference", reference), "image");
  }
  // The path is made absolute on this side, because a relative one only has meaning in the
  // caller's working directory and the daemon has its own.
  Task<std::vector<ImageRecord>> load(std::filesystem::path path, ProgressHandler progress) override {
    co_return co_await conn_->callFor<std::vector<ImageRecord>>(
        "imageLoad", obj("path", std::filesystem::absolute(path).string()), "images", progress);
  }
  Task<ImageRecord> fetch(std::string reference, Platform platform) override {
    co_return co_await conn_->callFor<ImageRecord>("imageFetch", obj("reference", reference, "platform", platform), "image");
  }
  Task<ImageRecord> fetch(std::string reference, Platform platform, FetchOptions options) override {
    json body = obj("reference", reference, "platform", platform, "scheme", options.scheme,
                    "maxConcurrentDownloads", options.maxConcurrentDownloads);
    co_return co_await conn_->callFor<ImageRecord>("imageFetch", body, "image");
  }
  Task<SnapshotInfo> unpack(ImageRecord image, Platform platform, ProgressHandler progress) override {
    co_return co_await conn_->callFor<SnapshotInfo>("imageUnpack", obj("image", image, "platform", platform), "snapshot", progress);
  }
  Task<SnapshotInfo> unpackWithLayers(ImageRecord image, Platform platform,
                                      std::map<std::string, std::filesystem::path> uncompressedLayers) override {
    // The files go as descriptors, by their place among those sent: the service reads what this
    // caller could open, and no path outside its store. One that cannot be opened is left out
    // (its layer is read from the store).
    json layers = json::object();
    std::vector<UniqueFd> fds;
    for (const auto& [diffId, path] : uncompressedLayers) {
      UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd) continue;
      // The index is the number of descriptors collected so far, read before the new one is added.
      // With layers A, B and C where B cannot be opened, the map is A to 0 and C to 1, matching
      // the two descriptors sent.
      layers[diffId] = fds.size();
      fds.push_back(std::move(fd));
    }
    // Uses call() directly because callFor() has no way to pass descriptors; the result is then
    // taken from `snapshot` by hand.
    auto r = co_await conn_->call("imageUnpack", obj("image", image, "platform", platform, "uncompressedLayers", layers),
                                  std::move(fds));
    co_return r.body.at("snapshot").get<SnapshotInfo>();
  }
  Task<json> index(ImageRecord image) override {
    co_return co_await conn_->callFor<json>("imageIndex", obj("image", image), "index");
  }
  Task<json> manifest(ImageRecord image, Platform platform) override {
    co_return co_await conn_->callFor<json>("imageManifest", obj("image", image, "platform", platform), "manifest");
  }
  Task<json> config(ImageRecord image, Platform platform) override {
    co_return co_await conn_->callFor<json>("imageConfig", obj("image", image, "platform", platform), "config");
  }
  Task<std::filesystem::path> contentPath(std::string digest) override {
    co_return co_await conn_->callFor<std::string>("imageContent", obj("digest", digest), "path");
  }
  Task<ImageRecord> tag(std::string existing, std::string newReference) override {
    co_return co_await conn_->callFor<ImageRecord>("imageTag", obj("reference", existing, "newReference", newReference),
                                                   "image");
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
  // The daemon keeps the read end of a pipe: the hold ends when the write end closes.
  Task<UniqueFd> keepContent() override {
    int ends[2];
    // Close-on-exec matters for the write end: a child process that inherited it would keep the
    // pipe open, and with it the hold, after the caller had let go.
    if (::pipe2(ends, O_CLOEXEC) != 0) throw HostError(ErrorCode::internalError, "cannot make a pipe");
    // Owned before the request is made, so if the call throws the write end is closed and no hold
    // remains.
    UniqueFd kept(ends[1]);
    std::vector<UniqueFd> fds;
    fds.emplace_back(ends[0]);
    co_await conn_->call("imageKeepContent", json::object(), std::move(fds));
    co_return kept;
  }
};

class RemoteHealthClient final : public OnConnection<HealthClient> {
 public:
  using OnConnection::OnConnection;
  Task<HealthStatus> ping(std::optional<std::chrono::milliseconds> timeout) override {
    Reply reply;
    try {
      reply = co_await conn_->call("ping", json::object(), {}, {}, timeout);
    } catch (const HostError& e) {
      // The bound of an explicit time-out reads as the platform's own time-out.
      if (timeout && e.code() == ErrorCode::timeout) throw HostError(ErrorCode::timeout, "XPC timeout for request to ping");
      throw;
    }
    auto& body = reply.body;
    // `version` and `appRoot` are required and throw when absent; `installRoot` falls back to an
    // empty string.
    co_return HealthStatus{body.at("version").get<std::string>(), body.at("appRoot").get<std::string>(),
                           body.value("installRoot", "")};
  }
};

class RemoteKernelClient final : public OnConnection<KernelClient> {
 public:
  using OnConnection::OnConnection;
  Task<Kernel> defaultKernel(Platform platform) override {
    co_return co_await conn_->callFor<Kernel>("kernelDefault", obj("platform", platform), "kernel");
  }
};

class RemoteRawClient final : public OnConnection<RawClient> {
 public:
  using OnConnection::OnConnection;
  // Passes any route and body through and returns the reply body whole. The route's default bound
  // still applies, and descriptors in the reply are not handed on.
  Task<json> send(std::string route, json entries) override {
    auto r = co_await conn_->call(std::move(route), std::move(entries));
    co_return std::move(r.body);
  }
};

class RemoteNetworkClient final : public OnConnection<NetworkClient> {
 public:
  using OnConnection::OnConnection;
  Task<std::vector<NetworkState>> list() override {
    co_return co_await conn_->callFor<std::vector<NetworkState>>("networkList", json::object(), "networks");
  }
  Task<NetworkState> get(std::string id) override {
    co_return co_await conn_->callFor<NetworkState>("networkGet", obj("id", id), "network");
  }
  Task<NetworkState> create(NetworkConfiguration configuration) override {
    // Runs before anything is sent, so a configuration it rejects by throwing never reaches the
    // daemon.
    checkNetworkConfiguration(configuration);
    co_return co_await conn_->callFor<NetworkState>("networkCreate", obj("configuration", configuration), "network");
  }
  Task<void> remove(std::string id) override { co_await conn_->call("networkDelete", obj("id", id)); }
};

class RemoteVolumeClient final : public OnConnection<VolumeClient> {
 public:
  using OnConnection::OnConnection;
  Task<VolumeConfiguration> create(std::string name, std::string driver, std::map<std::string, std::string> options,
                                   std::map<std::string, std::string> labels) override {
    co_return co_await conn_->callFor<VolumeConfiguration>(
        "volumeCreate", obj("name", name, "driver", driver, "options", options, "labels", labels), "volume");
  }
  Task<std::vector<VolumeConfiguration>> list() override {
    co_return co_await conn_->callFor<std::vector<VolumeConfiguration>>("volumeList", json::object(), "volumes");
  }
  Task<VolumeConfiguration> inspect(std::string name) override {
    co_return co_await conn_->callFor<VolumeConfiguration>("volumeInspect", obj("name", name), "volume");
  }
  Task<void> remove(std::string name) override { co_await conn_->call("volumeDelete", obj("name", name)); }
  Task<std::uint64_t> diskUsage() override {
    co_return co_await conn_->callFor<std::uint64_t>("volumeDiskUsage", json::object(), "size");
  }
};

class RemoteImageTransferClient final : public OnConnection<ImageTransferClient> {
 public:
  using OnConnection::OnConnection;
  // Progress arrives on the caller's executor while this is suspended. `imagePull`, like
  // `imagePush` and `imageSave` below, has no default bound, since its duration depends on the
  // amount of data.
  Task<ImageRecord> pull(std::string reference, Platform platform, PullOptions options) override {
    json body = obj("reference", reference, "platform", platform, "scheme", options.scheme,
                    "maxConcurrentDownloads", options.maxConcurrentDownloads);
    co_return co_await conn_->callFor<ImageRecord>("imagePull", body, "image", options.progress);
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
};

// Each getter makes a new client object around the same Connection, so all of them share its
// links, default timeout and list cache. A client holds its own reference and may outlive the
// factory.
class RemoteFactory final : public ClientFactory {
 public:
  RemoteFactory(std::filesystem::path socket, std::chrono::milliseconds callTimeout)
      : conn_(std::make_shared<Connection>(std::move(socket), callTimeout)) {}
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

// Does not touch the socket: the connection is opened by the first request, so an unreachable
// daemon shows up as `interrupted` from that call and not here. An empty path selects the socket
// of the default data directory.
std::shared_ptr<ClientFactory> connect(ConnectOptions options) {
  auto path = options.socketPath.empty() ? serviceSocketPath(defaultDataDirectory()) : options.socketPath;
  return std::make_shared<RemoteFactory>(std::move(path), options.callTimeout);
}

// Runs a coroutine to its end on a loop of its own and rethrows its exception here. `body` is a
// parameter and lives until the return, so what its lambda captured stays valid while the
// coroutine runs.
void runBlocking(std::function<Task<void>()> body) {
  asio::io_context context;
  std::exception_ptr failure;
  asio::co_spawn(context, body(), [&](std::exception_ptr e) { failure = e; });
  // Returns once the loop has no work left. That includes work the coroutine spawned on the same
  // loop, but not an idle link, which has no read outstanding; its socket is closed when `context`
  // is destroyed.
  context.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace hostservice
