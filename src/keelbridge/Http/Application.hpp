#pragma once
// The web application: typed storage, the middleware chain, the request-body limit and the HTTP
// server on a Unix socket, run on a group of event loops: one io_context with its own thread for
// every two hardware threads. Each connection lives on one loop; nothing may block a loop (blocking work
// goes to a thread pool).
//
// Start-up order:
//   Application app;                       // chain: request logging, error rendering
//   app.startThreads();                    // event loops run from here on
//   app.runSync([&]() -> Http::awaitable<void> { co_await configure(app); });
//   app.listen(socketPath);                // bind and accept
//   app.stopOnSignals();  app.wait();      // until SIGINT/SIGTERM or stop()

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "Http/Middleware.hpp"

namespace keelbridge::Http {

// Application storage. A key is a type naming its value type:
//   struct EventBroadcasterKey { using Value = std::shared_ptr<EventBroadcaster>; };
//   app.storage().set<EventBroadcasterKey>(broadcaster);
//   if (auto b = app.storage().get<EventBroadcasterKey>()) ...
class Storage {
 public:
  template <class Key>
  void set(typename Key::Value value) {
    std::unique_lock lock(mutex_);
    values_[std::type_index(typeid(Key))] = std::make_shared<typename Key::Value>(std::move(value));
  }

  template <class Key>
  std::optional<typename Key::Value> get() const {
    std::shared_lock lock(mutex_);
    auto it = values_.find(std::type_index(typeid(Key)));
    if (it == values_.end()) return std::nullopt;
    return *std::static_pointer_cast<typename Key::Value>(it->second);
  }

  template <class Key>
  bool contains() const {
    std::shared_lock lock(mutex_);
    return values_.count(std::type_index(typeid(Key))) != 0;
  }

  // The value, or std::logic_error when the key was never set.
  template <class Key>
  typename Key::Value require() const {
    if (auto value = get<Key>()) return std::move(*value);
    throw std::logic_error(std::string("application storage has no ") + typeid(Key).name());
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// Bounds of a connection that sends no request: a head not complete within `headTimeout` of
// the connection's start (or of its first byte on a kept-alive connection), and a kept-alive
// connection without a new request for `idleTimeout`, are closed. Nothing bounds a request
// once its head is in (collected or streamed bodies, streamed answers, upgraded connections).
// When accepting fails for lack of descriptors or memory, accepting pauses for `acceptPause`.
// An answer given before the request body was read (an early failure) goes out with the
// connection closing; the rest of the body is then read and dropped for up to `lingerTime` and
// `lingerBytes`, so that a client still sending reads the answer instead of a broken pipe.
struct ConnectionLimits {
  std::chrono::milliseconds headTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};
  std::chrono::milliseconds acceptPause{std::chrono::milliseconds(500)};
  std::chrono::milliseconds lingerTime{std::chrono::seconds(30)};
  std::uint64_t lingerBytes = std::uint64_t{8} << 30;
};

class Application {
 public:
  static constexpr std::uint64_t defaultMaxBodySize = 16 * 1024;

  explicit Application(std::shared_ptr<spdlog::logger> logger = nullptr);
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  ~Application();

  Storage& storage() { return storage_; }
  std::shared_ptr<spdlog::logger> logger() const { return logger_; }

  // The chain, outermost first. Change it only before listen().
  void prependMiddleware(std::shared_ptr<Middleware> middleware);
  void appendMiddleware(std::shared_ptr<Middleware> middleware);
  const std::vector<std::shared_ptr<Middleware>>& middleware() const { return middleware_; }

  // Limit of a collected request body.
  void setMaxBodySize(std::uint64_t bytes) { maxBodySize_ = bytes; }
  std::uint64_t maxBodySize() const { return maxBodySize_; }
  // "64mb", "512kb", "1gb", "100" (bytes); none when it does not read.
  static std::optional<std::uint64_t> parseByteCount(std::string_view text);

  // Change only before listen().
  void setConnectionLimits(const ConnectionLimits& limits) { limits_ = limits; }
  const ConnectionLimits& connectionLimits() const { return limits_; }

  // Runs the request through the middleware chain; the end of the chain answers 404.
  awaitable<Response> respond(Request& request);

  // Event loops: the executor of the next loop in turn (starts the loops when needed).
  boost::asio::any_io_executor executor();
  // Starts `threads` loops, each on its own thread (0: one per two hardware threads, at least two). Idempotent.
  void startThreads(unsigned threads = 0);
  // Runs the coroutine on the event loops and blocks until it ends; rethrows its failure.
  void runSync(std::function<awaitable<void>()> body);

  // Binds the Unix socket (an existing file at the path fails) and starts accepting.
  // Throws boost::system::system_error on failure. Starts the threads when not yet started.
  void listen(const std::string& socketPath);
  // Serves one connected socket as an accepted connection is served, on the socket's own
  // executor (an in-process client drives both ends on one loop).
  void serveConnection(boost::asio::local::stream_protocol::socket socket);
  bool isRunning() const;
  const std::string& socketPath() const { return socketPath_; }

  // SIGINT and SIGTERM stop the server. SIGPIPE is ignored from construction on.
  void stopOnSignals();
  // Blocks until stop() or a signal ended the server.
  void wait();
  // Stops accepting and ends the event loops. Callable from any thread, more than once.
  void stop();

  // Open connections (for tests and diagnostics).
  std::size_t connectionCount() const;

  struct Impl;

 private:
  Storage storage_;
  std::shared_ptr<spdlog::logger> logger_;
  std::vector<std::shared_ptr<Middleware>> middleware_;
  std::uint64_t maxBodySize_ = defaultMaxBodySize;
  ConnectionLimits limits_;
  std::string socketPath_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace keelbridge::Http
