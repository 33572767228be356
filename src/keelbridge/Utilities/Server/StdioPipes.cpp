/*
 * Creates the stdio pipes of a process, splits their ends between the process and the server, and
 * gathers the output. The usual path is make, then handOffProcessEnds, then collectOutput, which
 * runs one drain task per output pipe beside the wait for the exit code. A pipe reports end of
 * file only when all its write ends are closed, so the process's ends must have left this set,
 * with no copy kept open, before collectOutput can finish.
 */
#include "Utilities/Server/StdioPipes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace keelbridge {

namespace asio = boost::asio;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::optional<ProcessPipe> ProcessPipe::make() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return ProcessPipe{hostservice::UniqueFd(fds[0]), hostservice::UniqueFd(fds[1])};
}

std::optional<StdioPipes> StdioPipes::make(unsigned channels, const std::function<std::optional<ProcessPipe>()>& makePipe) {
  StdioPipes pipes;
  bool failed = false;
  // Skips a channel whose bit is not set and notes a failure without stopping. With channels = 5,
  // stdin (1) and stderr (4) are tried and stdout (2) stays empty.
  auto attempt = [&](unsigned channel, std::optional<ProcessPipe>& slot) {
    if (!(channels & channel)) return;
    slot = makePipe();
    if (!slot) failed = true;
  };
  attempt(standardInput, pipes.stdinPipe);
  attempt(standardOutput, pipes.stdoutPipe);
  attempt(standardError, pipes.stderrPipe);
  if (failed) {
    pipes.closeAll();
    return std::nullopt;
  }
  return pipes;
}

// The numbers are only borrowed: the set still owns the descriptors, so they become stale once
// closeAll or the owner of a handed-off end closes them.
std::array<int, 3> StdioPipes::stdioArray() const {
  return {stdinPipe ? stdinPipe->read.get() : -1, stdoutPipe ? stdoutPipe->write.get() : -1,
          stderrPipe ? stderrPipe->write.get() : -1};
}

std::array<hostservice::UniqueFd, 3> StdioPipes::handOffProcessEnds() {
  std::array<hostservice::UniqueFd, 3> ends;
  if (stdinPipe) ends[0] = std::move(stdinPipe->read);
  if (stdoutPipe) ends[1] = std::move(stdoutPipe->write);
  if (stderrPipe) ends[2] = std::move(stderrPipe->write);
  return ends;
}

void StdioPipes::closeAll() {
  // The pointers let the loop close the members themselves; a list of the optionals would need
  // copies of them.
  for (auto* pipe : {&stdinPipe, &stdoutPipe, &stderrPipe}) {
    if (!*pipe) continue;
    (*pipe)->read.close();
    (*pipe)->write.close();
  }
}

void StdioPipes::closeAfterHandoff() {
  if (stdinPipe) stdinPipe->write.close();
  if (stdoutPipe) stdoutPipe->read.close();
  if (stderrPipe) stderrPipe->read.close();
}

namespace {

using Result = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

// Reads the pipe to its end in reads of 64 KiB; a read failure ends the data silently.
asio::awaitable<void> drain(int fd, std::shared_ptr<Result> result) {
  std::string data;
  if (fd >= 0) {
    auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor stream(executor, fd);
    std::string chunk(65536, '\0');
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), tuple_awaitable);
      // End of file and a read error both end the loop, and the bytes gathered so far are still
      // delivered.
      if (ec || n == 0) break;
      data.append(chunk.data(), n);
    }
    boost::system::error_code ignored;
    stream.close(ignored);
  }
  // Sent even when fd is -1, so an absent pipe gives an empty string instead of leaving
  // collectOutput waiting. The channel has room for one value, so the result can arrive before
  // anyone receives it.
  result->try_send(boost::system::error_code(), std::move(data));
}

}  // namespace

asio::awaitable<StdioPipes::Output> StdioPipes::collectOutput(std::function<asio::awaitable<std::int32_t>()> waiting) {
  auto executor = co_await asio::this_coro::executor;
  auto outResult = std::make_shared<Result>(executor, 1);
  auto errResult = std::make_shared<Result>(executor, 1);
  // release() gives up ownership, so closeAll and closeAfterHandoff no longer close these read
  // ends; the stream in drain does.
  int outFd = stdoutPipe ? stdoutPipe->read.release() : -1;
  int errFd = stderrPipe ? stderrPipe->read.release() : -1;
  // Both drains start before the wait for the exit code. A process that fills a pipe nobody reads
  // would block in its write and might never exit.
  asio::co_spawn(executor, drain(outFd, outResult), asio::detached);
  asio::co_spawn(executor, drain(errFd, errResult), asio::detached);
  std::int32_t exitCode = co_await waiting();
  // Receiving stdout first cannot stall stderr, since each drain collects into its own string.
  auto [oec, out] = co_await outResult->async_receive(tuple_awaitable);
  auto [eec, err] = co_await errResult->async_receive(tuple_awaitable);
  co_return Output{exitCode, std::move(out), std::move(err)};
}

}  // namespace keelbridge
