// A host service that accepts requests and never answers, one that hangs up between calls, and
// the data directory's modes.

#include "../HostCommon/ErrorCodeOf.hpp"
#include "../HostCommon/TempDir.hpp"

#include "Transport.hpp"

#include <hostservice/Client.hpp>
#include <hostservice/Error.hpp>
#include <hostservice/SystemConfiguration.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

using namespace hostservice;
using hosttest::codeOf;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A socket whose backlog takes connections that nobody accepts or answers: a stopped daemon.
class StoppedDaemon {
 public:
  // Once listen succeeds the kernel completes connections into the backlog by itself, so a client
  // connects and sends, and only the answer never comes. The path must fit in sun_path, since
  // snprintf cuts a longer one short.
  explicit StoppedDaemon(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("cannot listen on " + path.string());
  }
  ~StoppedDaemon() { ::close(fd_); }

 private:
  int fd_ = -1;
};

// Gives the permission bits with setuid, setgid and sticky, without the file type. It does not
// follow a symlink, and a path that cannot be read gives 0.
unsigned modeOf(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

TEST(HungService, BoundedRequestsFailWithTimeoutNamingTheRequest) {
  hosttest::TempDir dir;
  StoppedDaemon daemon(dir.path() / "s.sock");
  auto clients = connect({dir.path() / "s.sock", 200ms});
  struct Case {
    const char* route;
    // The captures live in the closure and not in the coroutine's frame, so the closure has to
    // stay alive until the call ends; the array sees to that.
    std::function<Task<void>()> call;
  } cases[] = {
      {"containerList", [&]() -> Task<void> { co_await clients->containers()->list(); }},
      {"imageList", [&]() -> Task<void> { co_await clients->images()->list(); }},
      {"ping", [&]() -> Task<void> { co_await clients->health()->ping(); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.route);
    auto start = std::chrono::steady_clock::now();
    std::string message;
    EXPECT_EQ(codeOf([&] { runBlocking(c.call); }, &message), ErrorCode::timeout);
    EXPECT_EQ(message, std::string("the host service did not answer ") + c.route + " within 200 ms");
    // Far enough above the 200 ms limit for a slow machine, yet a call that waits by some longer
    // limit fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

TEST(HungService, SocketPathTooLongFailsInsteadOfHanging) {
  // The path has 212 bytes, more than the 108 a Unix socket address holds on Linux. With a limit
  // of 60 s, the expected `interrupted` shows that the failure comes from connecting and not from
  // time running out.
  auto clients = connect({fs::path("/tmp") / std::string(200, 'x') / "s.sock", 60s});
  std::string message;
  EXPECT_EQ(codeOf([&] { runBlocking([&]() -> Task<void> { co_await clients->containers()->list(); }); }, &message),
            ErrorCode::interrupted);
  EXPECT_NE(message.find("cannot reach the host service"), std::string::npos) << message;
}

TEST(DataDirectory, CreatedAndTightenedPrivate) {
  hosttest::TempDir dir;
  // Fresh, with missing parents.
  auto fresh = dir.path() / "a" / "data";
  preparePrivateDataDirectory(fresh);
  EXPECT_EQ(modeOf(fresh), 0700u);

  // An existing open directory and its files are restricted; what is below is unreachable.
  auto open = dir.path() / "open";
  fs::create_directories(open / "containers");
  std::ofstream(open / "hostd.log") << "x";
  fs::permissions(open, fs::perms(0755));
  // Both modes are set outright, as the umask decides what newly made files get.
  fs::permissions(open / "hostd.log", fs::perms(0644));
  fs::create_symlink("/etc/hostname", open / "link");
  // Taken before the call, because a chmod on the link would follow it and change this file.
  auto linkTarget = modeOf("/etc/hostname");
  preparePrivateDataDirectory(open);
  EXPECT_EQ(modeOf(open), 0700u);
  EXPECT_EQ(modeOf(open / "hostd.log"), 0600u);
  EXPECT_EQ(modeOf("/etc/hostname"), linkTarget) << "a link's target is not touched";
}

// A daemon that answers one health ping on each connection and then hangs up, as a daemon
// that restarts between two calls does: the second call goes out on a new connection.
TEST(HungService, CallAfterTheDaemonClosedAnIdleConnectionGoesOnANewOne) {
  hosttest::TempDir dir;
  auto path = dir.path() / "s.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The socket listens before the thread and the client start, so a connection made before the
  // first accept waits in the backlog.
  ASSERT_EQ(::listen(listener, 4), 0);
  std::atomic<int> closed{0};
  std::thread daemon([&] {
    for (int served = 0; served < 2; ++served) {
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      // A client that connects and sends nothing ends the recv after 5 s, so the thread can still
      // be joined.
      timeval limit{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string bytes;
      char chunk[4096];
      // A frame is 8 bytes of header and a body, whose length is in bytes 2 and 3, high byte
      // first: 0x01 and 0x2C mean 300, so reading goes on to 308 bytes. The casts keep bytes above
      // 0x7F from turning negative, and the size test comes first so that no missing byte is read.
      while (bytes.size() < 8 || bytes.size() < 8 + (static_cast<unsigned char>(bytes[2]) << 8 | static_cast<unsigned char>(bytes[3]))) {
        auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
      }
      if (bytes.size() > 8) {
        auto request = nlohmann::json::parse(bytes.substr(8), nullptr, false);
        // The reply repeats the request's id, and its version "t" is what the outcomes are
        // compared with.
        nlohmann::json reply = {{"id", request.value("id", 0)}, {"reply", {{"version", "t"}, {"appRoot", "/r"}}}};
        auto frame = wire::encodeFrame(reply, 0);
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
      }
      ::close(fd);
      // Counted after the close, so whoever sees the new value knows that the connection has been
      // hung up.
      ++closed;
    }
  });
  auto clients = connect({path, 5s});
  boost::asio::io_context io;
  std::vector<std::string> outcomes;
  boost::asio::co_spawn(
      io,
      [&]() -> Task<void> {
        for (int call = 1; call <= 2; ++call) {
          try {
            outcomes.push_back((co_await clients->health()->ping()).version);
          } catch (const HostError& e) {
            // A failed call is recorded by its message, so the comparison at the end shows what
            // went wrong.
            outcomes.push_back(e.message());
          }
          // The first connection is closed before the second call goes out on it.
          boost::asio::steady_timer wait(io);
          // Waits at most 500 times 10 ms, 5 s, for the hang-up that belongs to this call. A timer
          // instead of a sleep lets the io_context go on running other work meanwhile.
          for (int i = 0; i < 500 && closed < call; ++i) {
            wait.expires_after(10ms);
            co_await wait.async_wait(boost::asio::use_awaitable);
          }
        }
      },
      boost::asio::detached);
  io.run();
  ::shutdown(listener, SHUT_RDWR);
  // The shutdown before it wakes an accept still waiting for a second connection; without that, a
  // client that never made one would block this join for good.
  daemon.join();
  ::close(listener);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"t", "t"}));
}
