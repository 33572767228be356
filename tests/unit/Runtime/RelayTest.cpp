// The stdio relay against its output log: every byte reaches the reader and the
// log, in order, also when the log's queue fills up.

#include "Relay.hpp"
#include "Supervisor.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace hostservice::runtime;
using namespace hostservice::runtime::detail;
namespace fs = std::filesystem;

namespace {

// Bytes that differ by position, so a lost or reordered chunk shows.
std::string pattern(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; i += 4) {
    // Each four-byte group holds its own index, so offset 8 holds 2. The size used below leaves a
    // remainder of 3 when divided by 4, so the last copy is cut to 3 bytes and stays inside the
    // string.
    auto v = static_cast<std::uint32_t>(i / 4);
    std::memcpy(data.data() + i, &v, std::min<std::size_t>(4, size - i));
  }
  return data;
}

// A short write only advances the offset and the loop goes on. An error ends it without a report,
// so a failure shows up later as a difference in the compared bytes.
void writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, std::min<std::size_t>(data.size() - done, 1 << 20));
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Returns only at end of file or on an error, so every copy of the write end must be closed first.
std::string readAll(int fd) {
  std::string out;
  char buffer[1 << 16];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

enum class Target { pipe, socket, none };

}  // namespace

TEST(Relay, EveryByteReachesTheReaderAndTheLogInOrder) {
  // Larger than the log's queue, so the relay must wait for the log's writer.
  const std::string data = pattern((48 << 20) + 123);
  struct Case {
    const char* name;
    Target target;
  };
  const Case cases[] = {{"pipe reader (tee and splice)", Target::pipe},
                        {"socket reader (copy)", Target::socket},
                        {"log alone", Target::none}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char dirTemplate[] = "/tmp/kbrelayXXXXXX";
    // mkdtemp writes the chosen name into its argument, which is why the template is a writable
    // array.
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    fs::path dir = dirTemplate;
    std::string received;
    {
      Supervisor loop;
      int source[2];
      ASSERT_EQ(::pipe2(source, O_CLOEXEC), 0);
      Fd sourceRead(source[0]), sourceWrite(source[1]);
      Fd target, reader;
      if (c.target == Target::pipe) {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        reader.reset(fds[0]);
        target.reset(fds[1]);
      } else if (c.target == Target::socket) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        reader.reset(fds[0]);
        target.reset(fds[1]);
      }
      auto log = std::make_shared<LogSink>(Fd(::open((dir / "log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)));
      std::promise<void> finished;
      // The log is captured by copy, so the task keeps the sink alive after the reset below; the
      // descriptors are captured by reference and moved out when the task runs.
      loop.post([&, log] {
        auto relay = std::make_shared<Relay>(loop, std::move(sourceRead), std::move(target), log,
                                             [&] { finished.set_value(); });
        relay->begin();
      });
      log.reset();
      // The data far exceeds what a pipe buffers, so writing it on this thread would block before
      // the reading below could begin.
      std::thread writer([&] {
        writeAll(sourceWrite.get(), data);
        // Closing the only write end gives the relay its end of input.
        sourceWrite.reset();
      });
      // Draining comes before the join, because an unread target would stall the relay and,
      // through it, the writer.
      if (reader) received = readAll(reader.get());
      writer.join();
      ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
      // The relay is done: the log is complete now, before its sink goes away.
      EXPECT_TRUE(readFile(dir / "log") == data) << "log differs";
    }
    if (c.target != Target::none) EXPECT_TRUE(received == data) << "reader got " << received.size() << " bytes";
    fs::remove_all(dir);
  }
}
