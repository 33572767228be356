#pragma once
// Attach and exec streams: the raw-TCP upgrade (101 with "Connection: Upgrade" and
// "Upgrade: tcp", then raw bytes both ways) or a plain 200 streamed answer.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Http/Request.hpp"
#include "Http/Response.hpp"
#include "hostservice/UniqueFd.hpp"

namespace keelbridge {


// "Connection" (first value, lower-cased) contains "upgrade" and "Upgrade" (first value,
// lower-cased) equals "tcp".
bool isRawStreamUpgradeRequest(const Http::Request& request);

// The producer end of a 200 streamed answer: an unbounded queue of byte chunks. Thread-safe.
class DockerStreamProducer {
 public:
  virtual ~DockerStreamProducer() = default;
  virtual void yield(std::string chunk) = 0;
  // Ends the body; a failure ends it the same way (nothing is shown to the client).
  virtual void finish(std::exception_ptr failure = nullptr) = 0;
};

namespace ConnectionHijackingMiddleware {
using StreamHandler = std::function<boost::asio::awaitable<void>(std::shared_ptr<DockerStreamProducer>)>;
// 200 with only Content-Type "application/vnd.docker.raw-stream" (tty) or
// "application/vnd.docker.multiplexed-stream"; the body is what the handler yields.
Http::Response createDockerStreamingResponse(const Http::Request& request, bool ttyEnabled, StreamHandler streamHandler);
}  // namespace ConnectionHijackingMiddleware

// Carries the client's bytes of an upgraded connection to the process's standard input, in
// arrival order, through one serial write queue off the event loops. Until the writer exists the
// bytes wait here; reading from the client pauses once 1 MiB waits, here or later in the write
// queue (a process that does not read its input), and resumes once it drained. State under
// `mutex_`.
class DockerTCPHandler : public std::enable_shared_from_this<DockerTCPHandler> {
 public:
  static constexpr std::int64_t pauseThreshold = 1048576;

  // Writes to the process's stdin run on `executor` (through a strand, in order).
  DockerTCPHandler(boost::asio::any_io_executor executor, std::string execId, bool ttyEnabled);
  ~DockerTCPHandler();

  const std::string& execId() const { return execId_; }
  bool ttyEnabled() const { return ttyEnabled_; }

  // The write end of the process's stdin pipe (ownership passes here). Buffered bytes are
  // flushed first; after input-closed or connection-gone the writer is closed after the flush.
  void setStdinWriter(hostservice::UniqueFd writer);

  // Client bytes; true when reading must pause.
  bool writeToStdin(std::string bytes);
  // The client half-closed its sending side.
  void inputClosed();
  // The connection is gone.
  void connectionGone();
  // Completes once reading may go on after a pause (or at once when not paused).
  boost::asio::awaitable<void> waitUntilResumed();
  // Completes when every write and close queued so far has run (for tests and orderly ends).
  boost::asio::awaitable<void> drained();

  std::int64_t pendingDataSize() const;
  bool readPaused() const;

  struct Queue;

 private:
  void enqueueWrites(std::deque<std::string> chunks, bool closeAfter, bool flush);
  // A queued write of `bytes` bytes has run.
  void written(std::int64_t bytes);
  void enqueueClose();

  std::string execId_;
  bool ttyEnabled_;
  mutable std::mutex mutex_;
  bool hasWriter_ = false;
  std::deque<std::string> pendingData_;
  std::int64_t pendingDataSize_ = 0;
  std::int64_t queuedDataSize_ = 0;  // handed to the write queue and not yet written
  bool readPaused_ = false;
  bool didReceiveInputClosed_ = false;
  bool isChannelInactive_ = false;
  std::shared_ptr<Queue> queue_;
  struct Resume;
  std::shared_ptr<Resume> resume_;
};


namespace DockerTCPUpgrader {
using StreamHandler =
    std::function<boost::asio::awaitable<void>(std::shared_ptr<Http::UpgradedConnection>, std::shared_ptr<DockerTCPHandler>)>;
// The 101 answer with exactly "Connection: Upgrade" and "Upgrade: tcp". After the head the
// client's bytes (those sent with the head first) are pumped into a new DockerTCPHandler while
// `streamHandler` runs with the connection and that handler; a client half-close reaches the
// handler as input-closed. When the stream handler fails the connection is closed; when it
// returns, ending the connection is its own business.
Http::Response makeResponse(std::string execId, bool ttyEnabled, StreamHandler streamHandler);
}  // namespace DockerTCPUpgrader

// A once-only "finished" flag shared by a route's concurrent stream tasks.
class DockerConnectionState {
 public:
  // Runs `completion` under the lock on the first call only.
  void finish(const std::function<void()>& completion);
  bool shouldStop() const;

 private:
  mutable std::mutex mutex_;
  bool isFinished_ = false;
  bool hasResumed_ = false;
};

}  // namespace keelbridge
