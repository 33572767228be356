#include "Routes/PipedBody.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <hostservice/UniqueFd.hpp>

#include "Clients/ClientServiceSupport.hpp"
#include "Utilities/Server/AsyncPrimitives.hpp"

namespace keelbridge {

namespace asio = boost::asio;

namespace {

constexpr std::size_t chunk = 1 << 20;

// Starts a job on a thread of its own: it may block for as long as the client takes to read.
struct OwnThread {
  template <class Job>
  void operator()(Job job) const {
    std::thread(std::move(job)).detach();
  }
};

}  // namespace

Http::awaitable<void> pipeToBody(Http::BodyWriter& writer, std::function<void(int fd)> produce) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    throw Http::IncompleteBody(std::system_error(errno, std::generic_category(), "cannot make a pipe").what());
  auto writeEnd = std::make_shared<hostservice::UniqueFd>(ends[1]);
  ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(chunk));  // a larger pipe when allowed
  ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor source(executor, ends[0]);

  auto pump = [&]() -> Http::awaitable<void> {
    // Closing the read end is what stops a producer whose bytes nobody takes any more.
    struct CloseSource {
      asio::posix::stream_descriptor& source;
      ~CloseSource() {
        boost::system::error_code ignored;
        source.close(ignored);
      }
    } closeSource{source};
    // Each chunk is what the pipe holds when it is readable, handed on without a copy here.
    for (;;) {
      auto [ec] = co_await source.async_wait(asio::posix::stream_descriptor::wait_read,
                                             asio::as_tuple(asio::use_awaitable));
      if (ec) break;  // a cancelled stream
      int held = 0;
      if (::ioctl(source.native_handle(), FIONREAD, &held) != 0) break;
      if (held > 0) {
        co_await writer.writeFromPipe(source.native_handle(), static_cast<std::size_t>(held));
        continue;
      }
      // Readable and empty: the write end has closed (or the wake was spurious).
      char byte;
      auto n = ::read(source.native_handle(), &byte, 1);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (n == 1) co_await writer.write(std::string_view(&byte, 1));
    }
  };
  auto work = [produce = std::move(produce), writeEnd] {
    struct CloseSink {
      hostservice::UniqueFd& fd;
      ~CloseSink() { fd.close(); }
    } closeSink{*writeEnd};
    produce(writeEnd->get());
  };
  auto producer = [&]() -> Http::awaitable<void> {
    std::optional<Http::IncompleteBody> failure;
    try {
      OwnThread launch;
      co_await runElsewhere(launch, std::move(work));
    } catch (const std::exception& e) {
      failure.emplace(e.what());
    }
    writeEnd->close();  // also when the thread never ran, so that the pump sees the end
    if (failure) throw *failure;
  };
  auto pumping = pump();
  auto producing = producer();
  co_await runBothToTheEnd(std::move(pumping), std::move(producing));
}

}  // namespace keelbridge
