/*
 * Moves bytes between pipes and a client in coroutines. pumpOutput reads a pipe, frames each read
 * if asked to, and pushes it into a StreamOutbox, whose bounded channel drainTo empties into a
 * write callback; feedStdin goes the other way, through a PipeWriter. Both sides of the outbox
 * share clientGone_: once it is set, pushes are refused and the pump reads on just to discard.
 * end() has to follow the last push, because the reader stops at its marker.
 */
#include "Utilities/StreamPumps.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstring>

namespace keelbridge {

namespace asio = boost::asio;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// ---- StreamOutbox

struct StreamOutbox::Channel {
  Channel(asio::any_io_executor executor, std::size_t capacity) : channel(executor, capacity) {}
  // An error code of eof marks the end of the chunks.
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)> channel;
};

StreamOutbox::StreamOutbox(asio::any_io_executor executor, std::size_t capacity)
    : channel_(std::make_unique<Channel>(std::move(executor), capacity)) {}

StreamOutbox::~StreamOutbox() = default;

asio::awaitable<bool> StreamOutbox::push(std::string chunk) {
  if (clientGone_) co_return false;
  auto [ec] = co_await channel_->channel.async_send(boost::system::error_code(), std::move(chunk), tuple_awaitable);
  co_return !ec && !clientGone_;
}

asio::awaitable<std::optional<std::string>> StreamOutbox::next() {
  if (clientGone_) co_return std::nullopt;
  auto [ec, chunk] = co_await channel_->channel.async_receive(tuple_awaitable);
  if (ec) co_return std::nullopt;
  co_return std::move(chunk);
}

// The marker travels through the same channel as the chunks, so it queues behind those already
// pushed and waits for room when the channel is full.
asio::awaitable<void> StreamOutbox::end() {
  if (clientGone_) co_return;
  auto [ec] = co_await channel_->channel.async_send(asio::error::eof, std::string(), tuple_awaitable);
  (void)ec;
}

void StreamOutbox::clientGone() {
  // The flag goes up before the channel closes, so a push that resumes because of the close
  // already finds it set.
  clientGone_ = true;
  channel_->channel.close();
  gone_.set();
}

asio::awaitable<void> StreamOutbox::untilClientGone() { co_await gone_.wait(); }

asio::awaitable<void> StreamOutbox::drainTo(std::function<asio::awaitable<void>(std::string_view)> write) {
  try {
    while (auto chunk = co_await next()) co_await write(*chunk);
  } catch (...) {
    // A failed write: the client is gone.
  }
  // Reached after a normal end as well as a failed write. It releases a push still waiting for
  // room, and untilClientGone() completes in both cases.
  clientGone();
}

// ---- output pump

asio::awaitable<void> pumpOutput(hostservice::UniqueFd source, DockerStreamFrame::StreamType streamType,
                                 OutputFraming framing, StreamOutbox& outbox, std::size_t readSize) {
  asio::posix::stream_descriptor input(co_await asio::this_coro::executor, source.release());
  const std::size_t header = framing == OutputFraming::multiplexed ? 8 : 0;
  std::string dropped(readSize, '\0');
  for (;;) {
    if (outbox.isClientGone()) {
      // Nobody reads any more: keep the pipe flowing until the process closes it.
      auto [ec, n] = co_await input.async_read_some(asio::buffer(dropped), tuple_awaitable);
      if (ec || n == 0) break;
      continue;
    }
    // The read lands behind space left for the header, so the payload need not be moved to make
    // room for it.
    std::string chunk(header + readSize, '\0');
    auto [ec, n] = co_await input.async_read_some(asio::buffer(chunk.data() + header, readSize), tuple_awaitable);
    if (ec || n == 0) break;
    chunk.resize(header + n);
    if (header) {
      auto length = static_cast<std::uint32_t>(n);
      chunk[0] = static_cast<char>(streamType);
      chunk[1] = chunk[2] = chunk[3] = 0;
      // The payload length is big-endian and leaves out the header: for n = 300 the four bytes are
      // 00 00 01 2c and the chunk is 308 bytes long.
      chunk[4] = static_cast<char>((length >> 24) & 0xff);
      chunk[5] = static_cast<char>((length >> 16) & 0xff);
      chunk[6] = static_cast<char>((length >> 8) & 0xff);
      chunk[7] = static_cast<char>(length & 0xff);
    }
    // Waiting here while the channel is full also stops the reads, so a slow client holds back the
    // writing process. The result can be ignored, as the loop checks for a gone client itself.
    co_await outbox.push(std::move(chunk));
  }
  boost::system::error_code ignored;
  input.close(ignored);
}

// ---- PipeWriter

struct PipeWriter::Descriptor {
  Descriptor(asio::any_io_executor executor, int fd) : stream(std::move(executor), fd) {}
  asio::posix::stream_descriptor stream;
};

PipeWriter::PipeWriter(asio::any_io_executor executor, hostservice::UniqueFd pipe) {
  if (pipe) descriptor_ = std::make_unique<Descriptor>(std::move(executor), pipe.release());
}

PipeWriter::~PipeWriter() { close(); }

asio::awaitable<bool> PipeWriter::write(std::string_view bytes) {
  if (!isOpen()) co_return false;
  if (bytes.empty()) co_return true;
  auto [ec, n] = co_await asio::async_write(descriptor_->stream, asio::buffer(bytes.data(), bytes.size()), tuple_awaitable);
  if (ec) {
    // After one failure the pipe is closed for good, and later writes return false at once.
    close();
    co_return false;
  }
  co_return true;
}

void PipeWriter::close() {
  if (!descriptor_) return;
  boost::system::error_code ignored;
  descriptor_->stream.close(ignored);
  descriptor_.reset();
}

bool PipeWriter::isOpen() const { return descriptor_ && descriptor_->stream.is_open(); }

asio::awaitable<void> feedStdin(hostservice::UniqueFd stdinPipe,
                                std::function<asio::awaitable<std::optional<std::string>>()> next) {
  PipeWriter writer(co_await asio::this_coro::executor, std::move(stdinPipe));
  for (;;) {
    std::optional<std::string> piece;
    try {
      piece = co_await next();
    } catch (...) {
      // A source that throws is treated like the end of input, so the pipe is still closed below
      // and its reader can see end of file.
      break;
    }
    if (!piece || !co_await writer.write(*piece)) break;
  }
  writer.close();
}

}  // namespace keelbridge
