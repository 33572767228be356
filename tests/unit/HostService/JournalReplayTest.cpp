#include "ContainerSetup.hpp"
#include "Files.hpp"

#include <hostservice/UniqueFd.hpp>
#include <hostservice/detail/ImageLock.hpp>
#include <hostservice/ext4/Ext4.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

using namespace hostservice;
namespace fs = std::filesystem;

namespace {

std::string output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

// A root that a power cut left with a journal to replay is replayed at start, unless keelbridge
// rewrites it meanwhile (holds its lock) or a loop device still serves it: then it is left for
// the next mount, and replayed by a later start once nothing holds it.
TEST(JournalReplay, AtStartOnlyOnARootNothingHolds) {
  if (::geteuid() != 0 || !fs::exists("/dev/loop-control")) GTEST_SKIP() << "needs root and loop devices";
  daemon::TempDir dir("/tmp");
  const auto image = dir.path() / "rootfs.ext4";
  auto leftToReplay = [&] {
    UniqueFd fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
    return ext4::readSuperblock(fd.get()).value().needsRecovery;
  };
  struct Case {
    const char* what;
    std::function<std::function<void()>()> hold;  // gives what lets go
    bool replayed;
  };
  const Case cases[] = {
      {"nothing holds it", [] { return [] {}; }, true},
      {"keelbridge rewrites it", [&] {
         auto lock = std::make_shared<std::optional<detail::ImageLock>>(detail::ImageLock::wait(image));
         return std::function<void()>([lock] { lock->reset(); });
       }, false},
      {"a loop device serves it", [&] {
         auto device = output("losetup -f --show -r " + image.string());
         EXPECT_EQ(device.rfind("/dev/loop", 0), 0u) << device;
         return std::function<void()>([device] { std::system(("losetup -d " + device).c_str()); });
       }, false},
  };
  for (const auto& c : cases) {
    fs::remove(image);
    ASSERT_EQ(std::system(("truncate -s 32M " + image.string() + " && mkfs.ext4 -q -F " + image.string() +
                           " && debugfs -w -R 'feature needs_recovery' " + image.string() + " >/dev/null 2>&1")
                              .c_str()),
              0);
    ASSERT_TRUE(leftToReplay());
    auto letGo = c.hold();
    daemon::replayRootJournal("c", image);
    EXPECT_EQ(!leftToReplay(), c.replayed) << c.what;
    letGo();
    daemon::replayRootJournal("c", image);
    EXPECT_FALSE(leftToReplay()) << c.what;
  }
}
