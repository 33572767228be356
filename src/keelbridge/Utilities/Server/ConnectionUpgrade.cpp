/*
 * Moves bytes between HTTP connections and stream handlers, either as an answer body fed from an
 * in-memory queue or as an upgraded connection whose client bytes go to a process's stdin. On the
 * upgraded path a read loop hands each block to the handler, which holds it until a stdin writer
 * arrives and afterwards turns it into a job on a serial queue. Byte counts guarded by the
 * handler's mutex decide when the read loop waits; a finished write, a new writer or a lost
 * connection wakes it. Write jobs hold the handler weakly, so queued bytes are still written after
 * it is released.
 */
#include "Utilities/Server/ConnectionUpgrade.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/spdlog.h>

#include <array>
#include <cctype>

#include "Http/MemoryTrim.hpp"
#include "Http/UpgradedConnection.hpp"

namespace keelbridge {

namespace asio = boost::asio;
// I/O errors come back as values with this token, so the wake-ups and writes below report a
// failure without throwing it.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

// The lookup runs once, on first use; a logger registered under this name later is not picked up.
// The clone shares the default logger's sinks and stays unregistered.
std::shared_ptr<spdlog::logger> handlerLogger() {
  static auto logger = [] {
    auto existing = spdlog::get("DockerTCPHandler");
    if (existing) return existing;
    auto created = spdlog::default_logger()->clone("DockerTCPHandler");
    return created;
  }();
  return logger;
}

// Each char goes through unsigned char because std::tolower is undefined for negative values other
// than EOF.
std::string lowered(std::string_view text) {
  std::string out;
  for (char c : text) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The unbounded chunk queue of a 200 streamed answer.
class QueueProducer : public DockerStreamProducer {
 public:
  // One slot is enough for the wake-up channel: a signal sent while nobody waits is kept, and
  // further ones add nothing because take() looks at the queue itself.
  explicit QueueProducer(asio::any_io_executor executor) : executor_(executor), wake_(executor, 1) {}

  void yield(std::string chunk) override {
    {
      std::lock_guard lock(mutex_);
      // After the end, or once the reader has left, chunks are dropped so a producer that runs on
      // cannot grow the queue.
      if (finished_ || consumerGone_) return;
      chunks_.push_back(std::move(chunk));
    }
    wake_.try_send(boost::system::error_code());
  }

  // The failure itself is not used. Chunks already queued stay, and take() delivers them before it
  // reports the end.
  void finish(std::exception_ptr) override {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    wake_.try_send(boost::system::error_code());
  }

  // The next chunks in order; empty once finished and drained.
  asio::awaitable<std::deque<std::string>> take() {
    // State is tested before each wait, so a stale signal costs only one extra pass. Two yields
    // before a take(), for example, come out in one swap; the signal left over wakes the next
    // take() to an empty queue, and it waits again.
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!chunks_.empty()) {
          std::deque<std::string> out;
          out.swap(chunks_);
          co_return out;
        }
        if (finished_) co_return std::deque<std::string>();
      }
      co_await wake_.async_receive(tuple_awaitable);
    }
  }

  // Called on both ways out of the body loop; it frees what is queued and makes later yields do
  // nothing.
  void consumerGone() {
    std::lock_guard lock(mutex_);
    consumerGone_ = true;
    chunks_.clear();
  }

 private:
  asio::any_io_executor executor_;
  Signal wake_;
  std::mutex mutex_;
  std::deque<std::string> chunks_;
  bool finished_ = false;
  bool consumerGone_ = false;
};

}  // namespace

// "Connection: keep-alive, Upgrade" with "Upgrade: TCP" passes. The second header is compared as a
// whole, so "tcp, other" does not.
bool isRawStreamUpgradeRequest(const Http::Request& request) {
  auto connection = request.headers().get("Connection");
  auto upgrade = request.headers().get("Upgrade");
  if (!connection || !upgrade) return false;
  return lowered(*connection).find("upgrade") != std::string::npos && lowered(*upgrade) == "tcp";
}

Http::Response ConnectionHijackingMiddleware::createDockerStreamingResponse(const Http::Request&, bool ttyEnabled,
                                                                           StreamHandler streamHandler) {
  auto contentType = ttyEnabled ? "application/vnd.docker.raw-stream" : "application/vnd.docker.multiplexed-stream";
  auto response = Http::Response::stream(
      200,
      [streamHandler = std::move(streamHandler)](Http::BodyWriter& writer) -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        // Shared by the body loop and the handler task, either of which may end first.
        auto producer = std::make_shared<QueueProducer>(executor);
        // The producer task is independent of the answer: it is not cancelled with it.
        asio::co_spawn(
            executor,
            [streamHandler, producer]() -> asio::awaitable<void> {
              try {
                // A normal return does not end the body: the handler must have called finish() on
                // the producer, or the loop below keeps waiting. An exception ends it through the
                // catch.
                co_await streamHandler(producer);
              } catch (...) {
                producer->finish(std::current_exception());
              }
            },
            asio::detached);
        try {
          for (;;) {
            auto chunks = co_await producer->take();
            if (chunks.empty()) break;
            for (auto& chunk : chunks) co_await writer.write(chunk);
          }
        } catch (...) {
          // A failed write leaves the handler running, with its further output discarded; the
          // rethrow lets the caller see that the body broke off.
          producer->consumerGone();
          throw;
        }
        producer->consumerGone();
      },
      contentType);
  response.headers = Http::Headers{{"Content-Type", contentType}};
  return response;
}

// DockerTCPHandler

// The serial stdin queue: jobs run one after the other on a strand; the writer lives here.
struct DockerTCPHandler::Queue : std::enable_shared_from_this<DockerTCPHandler::Queue> {
  using Job = std::function<asio::awaitable<void>(Queue&)>;

  explicit Queue(asio::any_io_executor executor) : strand(asio::make_strand(executor)) {}

  // Callable from any thread. The running flag changes under the same lock as the job list, so two
  // simultaneous pushes start one pump and jobs never overlap.
  void push(Job job) {
    bool start = false;
    {
      std::lock_guard lock(mutex);
      jobs.push_back(std::move(job));
      if (!running) running = start = true;
    }
    // The pump owns a reference to the queue, which keeps it alive until the last job has run even
    // if the handler is already gone.
    if (start) asio::co_spawn(strand, pump(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> pump(std::shared_ptr<Queue> self) {
    for (;;) {
      Job job;
      {
        std::lock_guard lock(self->mutex);
        if (self->jobs.empty()) {
          // Clearing the flag under the lock that saw the list empty matters: a job pushed in
          // between would otherwise find a pump marked as running that is about to leave.
          self->running = false;
          co_return;
        }
        job = std::move(self->jobs.front());
        self->jobs.pop_front();
      }
      try {
        // Runs without the lock, so a job may push or take the handler's mutex. An exception is
        // swallowed to let the jobs behind it go on.
        co_await job(*self);
      } catch (...) {
      }
    }
  }

  // Writes the bytes; false on failure (logged by the caller).
  asio::awaitable<boost::system::error_code> write(const std::string& bytes) {
    // Bytes queued behind a close end here with an error value instead of touching a missing
    // descriptor.
    if (!writer || !writer->is_open()) co_return asio::error::bad_descriptor;
    auto [ec, n] = co_await asio::async_write(*writer, asio::buffer(bytes), tuple_awaitable);
    co_return ec;
  }

  void closeWriter() {
    if (writer) {
      boost::system::error_code ignored;
      writer->close(ignored);
      writer.reset();
    }
  }

  asio::strand<asio::any_io_executor> strand;
  std::mutex mutex;
  std::deque<Job> jobs;
  bool running = false;
  std::unique_ptr<asio::posix::stream_descriptor> writer;  // touched only by jobs
};

// Holds the reader's wake-up. With one slot, a resume sent just before the reader starts to wait
// is not lost.
struct DockerTCPHandler::Resume {
  explicit Resume(asio::any_io_executor executor) : signal(executor, 1) {}
  Signal signal;
};

DockerTCPHandler::DockerTCPHandler(asio::any_io_executor executor, std::string execId, bool ttyEnabled)
    : execId_(std::move(execId)),
      ttyEnabled_(ttyEnabled),
      queue_(std::make_shared<Queue>(executor)),
      resume_(std::make_shared<Resume>(executor)) {}

DockerTCPHandler::~DockerTCPHandler() {
  // Released: the writer is closed (after what is already queued).
  std::lock_guard lock(mutex_);
  // False when a close is already queued or no writer came, so nothing is closed twice. The queue
  // outlives this object through its pump.
  if (hasWriter_) {
    hasWriter_ = false;
    enqueueClose();
  }
}

// Callers hold mutex_ and clear hasWriter_ first, which limits this to one close per writer. Going
// through the queue puts the close behind the writes already accepted.
void DockerTCPHandler::enqueueClose() {
  queue_->push([](Queue& q) -> asio::awaitable<void> {
    q.closeWriter();
    co_return;
  });
}

// Needs mutex_ held by the caller. Lock order is the handler's mutex first, then the queue's
// inside push(); jobs run with neither held, so written() can lock again.
void DockerTCPHandler::enqueueWrites(std::deque<std::string> chunks, bool closeAfter, bool flush) {
  auto execId = execId_;
  // The flush of held-back bytes is bounded by the pause before the writer came; later input
  // counts against the write queue's own bound.
  std::int64_t bytes = 0;
  if (!flush)
    for (const auto& chunk : chunks) bytes += static_cast<std::int64_t>(chunk.size());
  queuedDataSize_ += bytes;
  // A strong reference in the job would postpone the destructor, and with it the close of stdin,
  // while writes are stuck.
  std::weak_ptr<DockerTCPHandler> owner = weak_from_this();
  queue_->push([chunks = std::move(chunks), closeAfter, flush, execId, bytes, owner](Queue& q) -> asio::awaitable<void> {
    for (const auto& chunk : chunks) {
      auto ec = co_await q.write(chunk);
      // The loop goes on after a failed chunk, so the byte count is still given back below and a
      // paused reader is not left waiting.
      if (ec) handlerLogger()->error("[{}] stdin {} failed: {}", execId, flush ? "flush" : "write", ec.message());
    }
    if (closeAfter) q.closeWriter();
    if (bytes == 0) co_return;
    if (auto self = owner.lock()) self->written(bytes);
  });
}

void DockerTCPHandler::written(std::int64_t bytes) {
  std::lock_guard lock(mutex_);
  // Sixteen blocks of 65536 bytes reach the bound of 1048576 and pause reading; once one has been
  // written the count is 983040 and reading resumes.
  queuedDataSize_ -= bytes;
  if (readPaused_ && hasWriter_ && queuedDataSize_ < pauseThreshold) {
    readPaused_ = false;
    resume_->signal.try_send(boost::system::error_code());
  }
}

void DockerTCPHandler::setStdinWriter(hostservice::UniqueFd writer) {
  std::lock_guard lock(mutex_);
  std::deque<std::string> pending;
  pending.swap(pendingData_);
  pendingDataSize_ = 0;
  // The client may have finished before the process had a stdin; the held bytes are still
  // delivered before the close.
  bool closeAfter = didReceiveInputClosed_ || isChannelInactive_;
  // From here the raw descriptor belongs to the job, which wraps it on the strand.
  int fd = writer.release();
  queue_->push([fd](Queue& q) -> asio::awaitable<void> {
    q.closeWriter();
    q.writer = std::make_unique<asio::posix::stream_descriptor>(q.strand, fd);
    co_return;
  });
  // Set before the descriptor is actually open. Later writes queue behind the opening job and the
  // flush, so arrival order holds.
  hasWriter_ = !closeAfter;
  enqueueWrites(std::move(pending), closeAfter, true);
  // Held-back bytes no longer count once handed over, so a reader paused on them may go on at
  // once.
  bool wasPaused = std::exchange(readPaused_, false);
  if (wasPaused) resume_->signal.try_send(boost::system::error_code());
}

// True is returned only by the call that sets the pause, whether the bytes wait here or in the
// queue; the caller is then expected to await waitUntilResumed().
bool DockerTCPHandler::writeToStdin(std::string bytes) {
  std::lock_guard lock(mutex_);
  if (hasWriter_) {
    std::deque<std::string> one;
    one.push_back(std::move(bytes));
    enqueueWrites(std::move(one), false, false);
    if (queuedDataSize_ >= pauseThreshold && !readPaused_) {
      readPaused_ = true;
      return true;
    }
    return false;
  }
  pendingDataSize_ += static_cast<std::int64_t>(bytes.size());
  pendingData_.push_back(std::move(bytes));
  if (pendingDataSize_ >= pauseThreshold && !readPaused_) {
    readPaused_ = true;
    return true;
  }
  return false;
}

void DockerTCPHandler::inputClosed() {
  std::lock_guard lock(mutex_);
  didReceiveInputClosed_ = true;
  // Without a writer only the flag above is kept, and setStdinWriter() acts on it later.
  if (std::exchange(hasWriter_, false)) enqueueClose();
}

void DockerTCPHandler::connectionGone() {
  std::lock_guard lock(mutex_);
  isChannelInactive_ = true;
  if (std::exchange(hasWriter_, false)) enqueueClose();
  // Sent even when nothing is paused: a leftover signal is harmless because waitUntilResumed()
  // checks the state again.
  resume_->signal.try_send(boost::system::error_code());
}

asio::awaitable<void> DockerTCPHandler::waitUntilResumed() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!readPaused_ || isChannelInactive_) co_return;
    }
    co_await resume_->signal.async_receive(tuple_awaitable);
  }
}

// Puts a marker job at the tail and waits for it; jobs pushed afterwards are not waited for. The
// slot in the channel covers a marker that runs before the wait begins.
asio::awaitable<void> DockerTCPHandler::drained() {
  auto done = std::make_shared<Signal>(queue_->strand, 1);
  queue_->push([done](Queue&) -> asio::awaitable<void> {
    done->try_send(boost::system::error_code());
    co_return;
  });
  co_await done->async_receive(tuple_awaitable);
}

std::int64_t DockerTCPHandler::pendingDataSize() const {
  std::lock_guard lock(mutex_);
  return pendingDataSize_;
}

bool DockerTCPHandler::readPaused() const {
  std::lock_guard lock(mutex_);
  return readPaused_;
}

// DockerTCPUpgrader

namespace {

// Client bytes (those that came with the head first) into the handler until the client
// half-closes or the connection goes.
asio::awaitable<void> pumpClientBytes(std::shared_ptr<Http::UpgradedConnection> connection,
                                      std::shared_ptr<DockerTCPHandler> handler) {
  std::array<char, 65536> buffer;
  for (;;) {
    std::size_t n = 0;
    try {
      n = co_await connection->readSome(asio::buffer(buffer));
    } catch (const boost::system::system_error& e) {
      // A cancelled read leaves the connection open; other errors close it. The handler is told in
      // both cases.
      if (e.code() != asio::error::operation_aborted) connection->close();
      handler->connectionGone();
      co_return;
    }
    if (n == 0) {
      handler->inputClosed();
      co_return;
    }
    // The bytes are copied because the buffer is reused. Not reading while paused lets TCP flow
    // control slow the client down.
    if (handler->writeToStdin(std::string(buffer.data(), n))) co_await handler->waitUntilResumed();
  }
}

}  // namespace

Http::Response DockerTCPUpgrader::makeResponse(std::string execId, bool ttyEnabled, StreamHandler streamHandler) {
  Http::Headers headers{{"Connection", "Upgrade"}, {"Upgrade", "tcp"}};
  return Http::Response::upgrade(
      [execId = std::move(execId), ttyEnabled, streamHandler = std::move(streamHandler)](
          std::shared_ptr<Http::UpgradedConnection> connection) -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto handler = std::make_shared<DockerTCPHandler>(executor, execId, ttyEnabled);
        // Runs beside the read loop and holds its own references, so output can continue after the
        // client has stopped sending.
        asio::co_spawn(
            executor,
            [streamHandler, connection, handler]() -> asio::awaitable<void> {
              try {
                co_await streamHandler(connection, handler);
              } catch (...) {
                connection->close();
              }
              // The stream may outlive the client's connection: its end is the end of its work.
              Http::MemoryTrim::process().workEnded();
            },
            asio::detached);
        co_await pumpClientBytes(connection, handler);
      },
      std::move(headers));
}

// DockerConnectionState

void DockerConnectionState::finish(const std::function<void()>& completion) {
  std::lock_guard lock(mutex_);
  if (hasResumed_) return;
  isFinished_ = true;
  hasResumed_ = true;
  // The mutex is not recursive, so the completion must not call finish() or shouldStop() on this
  // object. Concurrent callers wait until it returns.
  if (completion) completion();
}

bool DockerConnectionState::shouldStop() const {
  std::lock_guard lock(mutex_);
  return isFinished_;
}

}  // namespace keelbridge
