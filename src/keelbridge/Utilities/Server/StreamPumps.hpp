#pragma once
// The moving parts of an attached stream, all readiness I/O on the caller's event loop, with
// back-pressure everywhere: a slow client slows the reading of the process's output, and a
// slow process slows the reading of the client's input; no buffer grows without bound.
//
//   process stdout/stderr --pumpOutput--> StreamOutbox --(one writer task)--> client
//   client input --> PipeWriter --> process stdin
//
// Every descriptor passed in is owned from then on and closed exactly once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Utilities/Server/AsyncPrimitives.hpp"
#include "Utilities/Server/DockerStreamFraming.hpp"
#include "hostservice/UniqueFd.hpp"

namespace keelbridge {

// Bounded queue of output chunks between the pumps of one stream and the one task that writes
// them to the client. Thread-safe.
class StreamOutbox {
 public:
  static constexpr std::size_t defaultCapacity = 16;

  explicit StreamOutbox(boost::asio::any_io_executor executor, std::size_t capacity = defaultCapacity);
  ~StreamOutbox();
  StreamOutbox(const StreamOutbox&) = delete;
  StreamOutbox& operator=(const StreamOutbox&) = delete;

  // Queues a chunk, waiting while the outbox is full. False once the writer has stopped (the
  // client is gone, or the outbox was ended and drained): the chunk is dropped.
  boost::asio::awaitable<bool> push(std::string chunk);
  // The next chunk; none once the outbox was ended and drained, or the client is gone.
  boost::asio::awaitable<std::optional<std::string>> next();
  // No more chunks come: next() gives what is queued, then none. Waits while the outbox is full.
  boost::asio::awaitable<void> end();
  // The writer stopped (the client is gone, or everything was written): queued and later
  // chunks are dropped, waiting pushes end. Idempotent.
  void clientGone();
  bool isClientGone() const { return clientGone_; }
  // Completes once clientGone() was called.
  boost::asio::awaitable<void> untilClientGone();

  // Writes every chunk with `write` until the outbox ends or a write throws; then clientGone().
  boost::asio::awaitable<void> drainTo(std::function<boost::asio::awaitable<void>(std::string_view)> write);

 private:
  struct Channel;
  std::unique_ptr<Channel> channel_;
  std::atomic<bool> clientGone_{false};
  OneShotEvent gone_;
};

// How a pump wraps the bytes it read.
enum class OutputFraming {
  multiplexed,  // Docker stream frames of at most the pump's frame limit each
  raw,          // the bytes alone (terminal streams, WebSocket messages)
};

// Reads `source` until end of file or a read error, up to `readSize` bytes per read (and at
// most 64 frames), and pushes what each read gave to `outbox` as one chunk: in frames of at
// most `frameLimit` payload bytes (multiplexed) or as it came (raw). The next read waits for
// that push, so the outbox's capacity bounds what is held. After the client has gone it goes on reading and
// drops the bytes, so the process never blocks on a full pipe. Closes `source` at the end.
boost::asio::awaitable<void> pumpOutput(hostservice::UniqueFd source, DockerStreamFrame::StreamType streamType,
                                        OutputFraming framing, StreamOutbox& outbox, std::size_t frameLimit = 8192,
                                        std::size_t readSize = 65536);

// The write end of a process's standard-input pipe. Writes wait for room in the pipe without
// blocking the event loop; nothing is ever synced. Use from one coroutine at a time.
class PipeWriter {
 public:
  PipeWriter(boost::asio::any_io_executor executor, hostservice::UniqueFd pipe);
  ~PipeWriter();
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  // Writes all bytes; false once a write failed or the pipe was closed (later writes do
  // nothing and give false).
  boost::asio::awaitable<bool> write(std::string_view bytes);
  // Closes the pipe (the process reads end of input); further calls do nothing.
  void close();
  bool isOpen() const;

 private:
  struct Descriptor;
  std::unique_ptr<Descriptor> descriptor_;
};

// Copies what `next` yields into `stdinPipe` until it yields none, throws, or a write fails;
// then closes the pipe.
boost::asio::awaitable<void> feedStdin(hostservice::UniqueFd stdinPipe,
                                       std::function<boost::asio::awaitable<std::optional<std::string>>()> next);

}  // namespace keelbridge
