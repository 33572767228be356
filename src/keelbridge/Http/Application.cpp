// The application and its server: the event loops with their threads, the listener on the Unix
// socket, and the middleware chain every request runs through. Each connection runs as one
// coroutine on one event loop (Http/Session.cpp).

#include "Http/Application.hpp"

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

#include "Http/Connection.hpp"
#include "Http/HttpError.hpp"
#include "Http/MemoryTrim.hpp"
#include "Http/Session.hpp"

namespace keelbridge::Http {

namespace {

// Runs the chain from `index` on by recursion. A middleware receives the rest of the chain as a
// function: calling it runs `index + 1`, and not calling it ends the chain there with its own
// answer. `chain` is held by reference, so the vector must stay unchanged while a request is
// running.
awaitable<Response> runChain(const std::vector<std::shared_ptr<Middleware>>& chain, std::size_t index,
                             Request& request) {
  // The end of the chain: nothing answered, the framework's not-found answer.
  if (index == chain.size()) co_return ErrorRenderingMiddleware::render(404, reasonPhrase(404));
  // With two middlewares, index 0 wraps index 1, whose continuation reaches index 2, equal to the
  // size, and gets the 404.
  co_return co_await chain[index]->respond(
      request, [&chain, index](Request& r) -> awaitable<Response> { return runChain(chain, index + 1, r); });
}

}  // namespace

// `mutex` guards `stopped` and `threads` and the filling of `loops`. `loops` is filled once and
// not changed afterwards, which is why pickLoop() reads it without the lock.
struct Application::Impl {
  // Declared before the loops and so destroyed after them: connection coroutines still suspended
  // when a loop is destroyed can count themselves out.
  std::atomic<std::size_t> connections{0};
  std::atomic<bool> running{false};
  std::mutex mutex;
  std::condition_variable stoppedCondition;
  bool stopped = false;
  // One event loop per thread; connections and executor() hand them out in turn.
  struct Loop {
    asio::io_context context{1};
    // Keeps run() from returning while a loop has nothing to do; stop() releases it.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{context.get_executor()};
  };
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<std::size_t> nextLoop{0};
  // The acceptor and the signal set use the first loop's context, so they stand after `loops` and
  // are destroyed before it.
  std::unique_ptr<asio::local::stream_protocol::acceptor> acceptor;
  std::unique_ptr<asio::signal_set> signals;
  std::vector<std::thread> threads;

  // With four loops, counter values 0 to 5 pick loops 0, 1, 2, 3, 0, 1. The loops must exist
  // already, or the remainder would divide by zero.
  asio::io_context& pickLoop() { return loops[nextLoop++ % loops.size()]->context; }

  // Both wait() and the destructor come here. The swap under the lock hands each thread to one
  // caller only, and joining happens outside the lock because stop() needs it. A thread cannot
  // join itself, so a call from a loop's thread detaches that one.
  void joinThreads() {
    std::vector<std::thread> toJoin;
    bool ended;
    {
      std::lock_guard lock(mutex);
      toJoin.swap(threads);
      ended = stopped;
    }
    for (auto& thread : toJoin)
      if (thread.get_id() != std::this_thread::get_id()) thread.join();
      else thread.detach();
    // No loop runs any more: the socket can be closed from here.
    boost::system::error_code ignored;
    if (acceptor && ended) acceptor->close(ignored);
  }
};

namespace {

// Counts a connection for as long as its coroutine frame lives, whether the session returns,
// throws or is destroyed while suspended.
struct ConnectionCount {
  std::atomic<std::size_t>& count;
  explicit ConnectionCount(std::atomic<std::size_t>& c) : count(c) { ++count; }
  ~ConnectionCount() { --count; }
};

// Runs one connection's session on its own event loop.
void serve(Application& app, std::atomic<std::size_t>& connections, Socket connection) {
  // Taken before the call below, since the lambda moves the socket away and the order in which
  // arguments are evaluated is not fixed.
  auto executor = connection.get_executor();
  asio::co_spawn(
      executor,
      [&app, &connections, connection = std::move(connection)]() mutable -> awaitable<void> {
        ConnectionCount count(connections);
        co_await runSession(app, std::move(connection));
      },
      [&app](std::exception_ptr error) {
        // A null pointer is a normal end. Failures stop here; one that escaped would surface in
        // the loop's run() instead.
        if (!error) return;
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          app.logger()->warn("connection ended with an error: {}", e.what());
        } catch (...) {
        }
      });
}

}  // namespace

void Application::serveConnection(Socket socket) { serve(*this, impl_->connections, std::move(socket)); }

Application::Application(std::shared_ptr<spdlog::logger> logger)
    : logger_(logger ? std::move(logger) : spdlog::default_logger()), impl_(std::make_unique<Impl>()) {
  ::signal(SIGPIPE, SIG_IGN);
  // The trimmer's first baseline is the resident set before any request.
  MemoryTrim::process();
  // Logging is the outer of the two. prependMiddleware() places one outside even logging, while
  // appendMiddleware() places one inside everything added so far.
  middleware_.push_back(std::make_shared<RequestLoggingMiddleware>());
  middleware_.push_back(std::make_shared<ErrorRenderingMiddleware>());
}

// The order matters: without stop() the loops keep running and the join would not end. The loops
// are then destroyed while the logger, middleware and storage still exist, because suspended
// coroutines may refer to the application.
Application::~Application() {
  stop();
  impl_->joinThreads();
  impl_.reset();
}

void Application::prependMiddleware(std::shared_ptr<Middleware> middleware) {
  middleware_.insert(middleware_.begin(), std::move(middleware));
}

void Application::appendMiddleware(std::shared_ptr<Middleware> middleware) { middleware_.push_back(std::move(middleware)); }

// Reads leading digits, then a unit in either case: "64MB" gives 64 * 1048576 = 67108864. Text
// without leading digits, a fraction such as "1.5gb" or a space before the unit gives none.
std::optional<std::uint64_t> Application::parseByteCount(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  if (digits == 0) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + digits, value);
  // Only digits are passed in, so the one failure left is a number too large for 64 bits.
  if (ec != std::errc()) return std::nullopt;
  std::string unit;
  for (char c : text.substr(digits)) unit += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::uint64_t factor = 1;
  if (unit.empty() || unit == "b") factor = 1;
  else if (unit == "kb") factor = 1ull << 10;
  else if (unit == "mb") factor = 1ull << 20;
  else if (unit == "gb") factor = 1ull << 30;
  else return std::nullopt;
  // Checked by division before multiplying, which would wrap around: "17179869183gb" still fits,
  // "17179869184gb" does not.
  if (value > std::numeric_limits<std::uint64_t>::max() / factor) return std::nullopt;
  return value * factor;
}

awaitable<Response> Application::respond(Request& request) { return runChain(middleware_, 0, request); }

boost::asio::any_io_executor Application::executor() {
  startThreads();
  return impl_->pickLoop().get_executor();
}

// The first call fixes the number of loops; a later call returns early whatever number it asks
// for. By default 16 hardware threads give 8 loops, and 3, or an unknown count reported as 0, give
// 2.
void Application::startThreads(unsigned threads) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->loops.empty()) return;
  // Half the processors: the rest serve the blocking pools, the host service and the clients
  // on this machine; more loops only contend with them for the processors.
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency() / 2);
  // All loops are created before the first thread starts, so running code sees the full vector.
  for (unsigned i = 0; i < threads; ++i) impl_->loops.push_back(std::make_unique<Impl::Loop>());
  if (impl_->stopped) return;
  for (auto& loop : impl_->loops)
    impl_->threads.emplace_back([this, context = &loop->context] {
      // An exception from a handler leaves run(), but the context is not stopped by it, so calling
      // run() again carries on with the loop's other connections. A normal return follows stop().
      for (;;) {
        try {
          context->run();
          return;
        } catch (const std::exception& e) {
          logger_->error("event loop task failed: {}", e.what());
        }
      }
    });
}

// Not to be called from a loop's thread: get() would block that loop, and the coroutine may have
// been given to the same one.
void Application::runSync(std::function<awaitable<void>()> body) {
  asio::co_spawn(executor(), std::move(body), asio::use_future).get();
}

// The throwing overloads are used, and the acceptor is stored only once it listens, so a failed
// bind leaves `running` and the stored path untouched.
void Application::listen(const std::string& socketPath) {
  startThreads();
  auto& home = impl_->loops.front()->context;
  auto acceptor = std::make_unique<asio::local::stream_protocol::acceptor>(home);
  asio::local::stream_protocol::endpoint endpoint(socketPath);
  acceptor->open(endpoint.protocol());
  acceptor->bind(endpoint);
  acceptor->listen(asio::socket_base::max_listen_connections);
  socketPath_ = socketPath;
  auto* raw = acceptor.get();
  impl_->acceptor = std::move(acceptor);
  impl_->running = true;
  asio::co_spawn(
      home,
      [this, raw, &home]() -> awaitable<void> {
        for (;;) {
          // Accepting runs on the first loop, but the new socket is bound to the next loop in
          // turn, and its session runs there.
          auto [ec, socket] = co_await raw->async_accept(impl_->pickLoop(), tuple_awaitable);
          if (ec == asio::error::operation_aborted || !raw->is_open()) co_return;
          if (ec) {
            // A client that left before its accept needs nothing; lack of descriptors or memory
            // pauses accepting (queued clients wait in the backlog) with one line per pause.
            if (ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
                ec == asio::error::try_again)
              continue;
            logger_->warn("accept failed: {}; pausing accepting for {} ms ({} connections open)", ec.message(),
                          limits_.acceptPause.count(), impl_->connections.load());
            asio::steady_timer pause(home, limits_.acceptPause);
            co_await pause.async_wait(tuple_awaitable);
            continue;
          }
          serve(*this, impl_->connections, Socket(std::move(socket)));
        }
      },
      asio::detached);
}


bool Application::isRunning() const { return impl_->running; }

void Application::stopOnSignals() {
  startThreads();
  impl_->signals = std::make_unique<asio::signal_set>(impl_->loops.front()->context, SIGINT, SIGTERM);
  // The handler runs as an ordinary task on the first loop, not in signal context, so stop() may
  // take the mutex. An error code means the wait was cancelled.
  impl_->signals->async_wait([this](const boost::system::error_code& ec, int) {
    if (!ec) stop();
  });
}

void Application::wait() {
  {
    std::unique_lock lock(impl_->mutex);
    // The predicate covers a stop() that came before this call as well as spurious wakeups.
    impl_->stoppedCondition.wait(lock, [this] { return impl_->stopped; });
  }
  impl_->joinThreads();
}

// The first caller does the work and later ones return at once. It does not join, so a loop's own
// thread may call it; wait() or the destructor joins.
void Application::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->running = false;
  // startThreads() holds the same lock: either its loops are seen here and stopped, or it sees
  // `stopped` and starts no threads.
  std::lock_guard lock(impl_->mutex);
  for (auto& loop : impl_->loops) {
    loop->work.reset();
    // run() returns without waiting for pending work, so sessions in progress stay suspended until
    // their loop is destroyed.
    loop->context.stop();
  }
  impl_->stoppedCondition.notify_all();
}

std::size_t Application::connectionCount() const { return impl_->connections; }

}  // namespace keelbridge::Http
