// Prints the time to create, boot and wait for a container running `true`,
// and the throughput of 1 GiB of process output through the stdio relay (to
// the output log and a pipe reader) next to a raw pipe measured in the same run,
// and next to the same bytes written to a file alone (the log's own bound).
// Needs root; every process runs on this machine only.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "BusyboxImage.hpp"
#include "hostservice/runtime/Runtime.hpp"

using namespace hostservice::runtime;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kStartRuns = 20;
constexpr std::size_t kGiB = 1ull << 30;
const char* kWriter[] = {"busybox", "dd", "if=/dev/zero", "bs=1048576", "count=1024", nullptr};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Reads `fd` to its end; returns the byte count.
std::size_t drain(int fd) {
  std::vector<char> buffer(1 << 20);
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) return total;
    total += static_cast<std::size_t>(n);
  }
}

double rawPipeSeconds() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
  ::fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto began = Clock::now();
  pid_t pid;
  if (posix_spawn(&pid, "/bin/busybox", &actions, nullptr, const_cast<char* const*>(kWriter), environ) != 0) return 0;
  ::close(fds[1]);
  std::size_t bytes = drain(fds[0]);
  ::waitpid(pid, nullptr, 0);
  auto took = Clock::now() - began;
  ::close(fds[0]);
  posix_spawn_file_actions_destroy(&actions);
  return bytes == kGiB ? seconds(took) : 0;
}

// The same 1 GiB written straight to a file in `place`: what the output log alone costs.
double fileWriteSeconds(const fs::path& place) {
  auto file = (place / "write-alone").string();
  std::string target = "of=" + file;
  const char* writer[] = {"busybox", "dd", "if=/dev/zero", target.c_str(), "bs=1048576", "count=1024", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto began = Clock::now();
  pid_t pid;
  int status = -1;
  if (posix_spawn(&pid, "/bin/busybox", &actions, nullptr, const_cast<char* const*>(writer), environ) == 0)
    ::waitpid(pid, &status, 0);
  auto took = Clock::now() - began;
  posix_spawn_file_actions_destroy(&actions);
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  fs::remove(file, ec);
  return status == 0 && size == kGiB ? seconds(took) : 0;
}

double relaySeconds(Runtime& runtime, const fs::path& work, const fs::path& image) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
  ::fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
  auto container = runtime.create(runtime_test::busyboxSpec(work, image, "throughput-" + std::to_string(::getpid()), {kWriter, kWriter + 5}));
  Stdio stdio;
  stdio.out.reset(fds[1]);
  auto init = container->bootstrap(std::move(stdio));
  auto began = Clock::now();
  init->start();
  std::size_t bytes = drain(fds[0]);
  auto took = Clock::now() - began;
  int status = init->wait();
  ::close(fds[0]);
  auto logSize = fs::file_size(container->outputLogPath());
  container->destroy();
  if (status != 0 || bytes != kGiB || logSize < kGiB) {
    std::fprintf(stderr, "relay run failed: status %d, %zu bytes, log %ju bytes\n", status, bytes,
                 static_cast<std::uintmax_t>(logSize));
    return 0;
  }
  return seconds(took);
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "runtime_bench needs root\n");
    return 1;
  }
  fs::path work = runtime_test::makeTempDir("kbrtb");
  fs::path image = work / "image.ext4";
  if (!runtime_test::makeBusyboxImage(work, image)) return 1;
  int rc = 0;
  {
    Runtime runtime(Runtime::Options{"kbrt-bench"});
    std::vector<double> total, boot, start;
    for (int i = 0; i < kStartRuns; ++i) {
      auto began = Clock::now();
      auto container = runtime.create(runtime_test::busyboxSpec(work, image, "start" + std::to_string(i), {"true"}));
      auto init = container->bootstrap({});
      auto booted = Clock::now();
      init->start();
      auto started = Clock::now();
      int status = init->wait();
      total.push_back(seconds(Clock::now() - began) * 1000);
      boot.push_back(seconds(booted - began) * 1000);
      start.push_back(seconds(started - booted) * 1000);
      container->destroy();
      if (status != 0) rc = 1;
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    std::sort(total.begin(), total.end());
    std::printf("create+bootstrap+wait of `true`: median %.1f ms (bootstrap %.1f, start %.1f), best %.1f, worst %.1f (%d runs)\n",
                median(total), median(boot), median(start), total.front(), total.back(), kStartRuns);

    // The relay writes every byte to the output log as well, so the log's file
    // system bounds it; a run on tmpfs shows the relay's own cost.
    std::vector<std::pair<const char*, fs::path>> places = {{"log on the work disk", work}};
    fs::path shm = fs::is_directory("/dev/shm") ? runtime_test::makeTempDir("kbrtb", "/dev/shm") : fs::path();
    if (!shm.empty()) places.push_back({"log on tmpfs", shm});
    // Three rounds per place: a single run swings with whatever else the machine does.
    constexpr int kRounds = 3;
    for (const auto& [label, place] : places) {
      std::vector<double> ratios;
      for (int round = 0; round < kRounds; ++round) {
        double raw = rawPipeSeconds();
        double relay = relaySeconds(runtime, place, image);
        double file = fileWriteSeconds(place);
        if (raw <= 0 || relay <= 0 || file <= 0) {
          rc = 1;
          continue;
        }
        double rawRate = kGiB / raw / 1e9, relayRate = kGiB / relay / 1e9, fileRate = kGiB / file / 1e9;
        ratios.push_back(relayRate / rawRate);
        std::printf("1 GiB, %-20s raw pipe %.2f GB/s, relay (log+pipe) %.2f GB/s, relay/raw %.2f; file write alone %.2f GB/s\n",
                    label, rawRate, relayRate, relayRate / rawRate, fileRate);
      }
      if (!ratios.empty()) std::printf("1 GiB, %-20s median relay/raw %.2f over %zu rounds\n", label, median(ratios), ratios.size());
    }
    std::error_code ignored;
    if (!shm.empty()) fs::remove_all(shm, ignored);
  }
  std::error_code ignored;
  fs::remove_all(work, ignored);
  for (const char* controller : {"memory", "cpu", "cpuacct", "pids", "blkio"})
    ::rmdir((fs::path("/sys/fs/cgroup") / controller / "kbrt-bench").c_str());
  return rc;
}
