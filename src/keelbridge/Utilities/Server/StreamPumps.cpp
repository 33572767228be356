#include "Utilities/Server/StreamPumps.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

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

asio::awaitable<void> StreamOutbox::end() {
  if (clientGone_) co_return;
  auto [ec] = co_await channel_->channel.async_send(asio::error::eof, std::string(), tuple_awaitable);
  (void)ec;
}

void StreamOutbox::clientGone() {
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
  clientGone();
}

// ---- output pump

asio::awaitable<void> pumpOutput(hostservice::UniqueFd source, DockerStreamFrame::StreamType streamType,
                                 OutputFraming framing, StreamOutbox& outbox, std::size_t frameLimit,
                                 std::size_t readSize) {
  asio::posix::stream_descriptor input(co_await asio::this_coro::executor, source.release());
  const bool framed = framing == OutputFraming::multiplexed;
  // A read fills whole frames in place, each behind room for its header (none when raw); the
  // chunk pushed copies only what the read gave.
  const std::size_t header = framed ? dockerFrameHeaderSize : 0;
  const std::size_t payload = std::max<std::size_t>(1, std::min(frameLimit, readSize));
  constexpr std::size_t maxFramesPerRead = 64;  // what one scattered read of asio's fills
  const std::size_t frames = std::clamp<std::size_t>(readSize / payload, 1, maxFramesPerRead);
  const std::size_t stride = header + payload;
  // A quiet process is read through room for about 16 KiB; a read that fills it switches to
  // the full number of frames, a read that would have fitted switches back. The room is left
  // uninitialized: only the pages the output reaches are touched.
  const std::size_t quietFrames = std::clamp<std::size_t>(16 * 1024 / payload, 1, frames);
  std::unique_ptr<char[]> scratch;
  std::vector<asio::mutable_buffer> slots;
  auto layOut = [&](std::size_t count) {
    if (slots.size() == count) return;
    scratch = std::make_unique_for_overwrite<char[]>(count * stride);
    slots.resize(count);
    for (std::size_t i = 0; i < count; ++i) slots[i] = asio::buffer(scratch.get() + i * stride + header, payload);
  };
  layOut(quietFrames);
  bool ended = false;
  while (!outbox.isClientGone()) {
    auto [ec, n] = co_await input.async_read_some(slots, tuple_awaitable);
    if (ec || n == 0) {
      ended = true;
      break;
    }
    if (outbox.isClientGone()) break;
    std::size_t used = 0;
    for (std::size_t left = n; left > 0;) {
      std::size_t length = std::min(left, payload);
      if (framed) writeDockerFrameHeader(scratch.get() + used, streamType, static_cast<std::uint32_t>(length));
      used += header + length;
      left -= length;
    }
    std::string chunk(scratch.get(), used);
    co_await outbox.push(std::move(chunk));
    if (n == slots.size() * payload) layOut(frames);
    else if (n <= quietFrames * payload) layOut(quietFrames);
  }
  if (!ended) {
    // Nobody reads any more: the pipe is kept flowing until the process closes it, through a
    // small buffer, as a process may run on long after its client left.
    constexpr std::size_t dropRead = 16 * 1024;
    scratch = std::make_unique_for_overwrite<char[]>(dropRead);
    for (;;) {
      auto [ec, n] = co_await input.async_read_some(asio::buffer(scratch.get(), dropRead), tuple_awaitable);
      if (ec || n == 0) break;
    }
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
      break;
    }
    if (!piece || !co_await writer.write(*piece)) break;
  }
  writer.close();
}

}  // namespace keelbridge
