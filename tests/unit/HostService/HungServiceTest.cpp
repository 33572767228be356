// A host service that accepts requests and never answers, and the data directory's modes.

#include "../HostCommon/ErrorCodeOf.hpp"
#include "../HostCommon/TempDir.hpp"

#include <hostservice/Client.hpp>
#include <hostservice/SystemConfiguration.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

using namespace hostservice;
using hosttest::codeOf;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A socket whose backlog takes connections that nobody accepts or answers: a stopped daemon.
class StoppedDaemon {
 public:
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
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

TEST(HungService, SocketPathTooLongFailsInsteadOfHanging) {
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
  fs::permissions(open / "hostd.log", fs::perms(0644));
  fs::create_symlink("/etc/hostname", open / "link");
  auto linkTarget = modeOf("/etc/hostname");
  preparePrivateDataDirectory(open);
  EXPECT_EQ(modeOf(open), 0700u);
  EXPECT_EQ(modeOf(open / "hostd.log"), 0600u);
  EXPECT_EQ(modeOf("/etc/hostname"), linkTarget) << "a link's target is not touched";
}
