// What runs in a container and what it uses: its processes, and its statistics from its cgroups,
// or from /proc where they give none.

#include "RuntimeImpl.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace hostservice::runtime {

namespace {

// Finds the processes whose pid namespace link equals `pidNamespace` by walking /proc, and returns
// them ordered by their pid inside the container. An empty namespace or an unreadable /proc gives
// an empty list.
std::vector<ProcessIds> processesIn(const std::string& pidNamespace) {
  std::vector<ProcessIds> out;
  if (pidNamespace.empty()) return out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* entry = ::readdir(dir)) {
    char* end;
    long pid = std::strtol(entry->d_name, &end, 10);
    // A name such as "self" leaves `end` on a letter, so only wholly numeric entries pass.
    if (*end || pid <= 0) continue;
    if (detail::nsLink(static_cast<int>(pid), "pid") != pidNamespace) continue;
    std::ifstream status("/proc/" + std::string(entry->d_name) + "/status");
    std::string line;
    int inner = 0;
    while (std::getline(status, line))
      if (line.starts_with("NSpid:")) {
        // NSpid lists the pids from the outer namespace to the innermost, and the last one read
        // wins: "NSpid: 4321 7" gives 7.
        std::istringstream fields(line.substr(6));
        int value;
        while (fields >> value) inner = value;
      }
    // A process that exited during the scan has no status to read, so `inner` is still 0 and it is
    // left out.
    if (inner > 0) out.push_back({static_cast<int>(pid), inner});
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.containerPid < b.containerPid; });
  return out;
}

}  // namespace

Statistics Container::statistics() const {
  int initPid;
  std::string pidNamespace;
  Statistics stats;
  {
    // The lock covers only the state check, the copies and the cgroup figures; the slower walk
    // through /proc runs without it.
    std::unique_lock lock(impl_->mutex);
    impl_->requireRunning(lock);
    initPid = impl_->initPid;
    pidNamespace = impl_->pidNamespace;
    impl_->cgroups.fill(stats);
  }
  auto processes = processesIn(pidNamespace);
  if (!stats.processCount) stats.processCount = processes.size();
  // The walk sums both figures even if one is missing, but below only the missing one is filled
  // in.
  if (!stats.cpuUsageMicroseconds || !stats.memoryUsageBytes) {
    std::uint64_t ticks = 0, rssPages = 0;
    for (const auto& p : processes) {
      std::ifstream stat("/proc/" + std::to_string(p.hostPid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      // The command name may itself hold spaces and parentheses, so the last ')' ends it. Skipping
      // ") " puts the stream at field 3, the state, which is why the count below starts at 3.
      auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(text.substr(close + 2));
      std::string field;
      for (int i = 3; i <= 24 && fields >> field; ++i) {
        // Fields 14 and 15 are user and system time in clock ticks, field 24 the resident pages.
        // At 100 ticks a second, 250 ticks become 2,500,000 microseconds.
        if (i == 14 || i == 15) ticks += std::stoull(field);
        if (i == 24) rssPages += std::stoull(field);
      }
    }
    if (!stats.cpuUsageMicroseconds)
      stats.cpuUsageMicroseconds = ticks * 1000000 / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
    if (!stats.memoryUsageBytes) stats.memoryUsageBytes = rssPages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  }
  if (!stats.blockReadBytes) {
    std::uint64_t read = 0, written = 0;
    for (const auto& p : processes) {
      std::ifstream io("/proc/" + std::to_string(p.hostPid) + "/io");
      std::string key;
      std::uint64_t value;
      // A file that cannot be opened or read adds nothing to the sums.
      while (io >> key >> value) {
        if (key == "read_bytes:") read += value;
        if (key == "write_bytes:") written += value;
      }
    }
    stats.blockReadBytes = read;
    stats.blockWriteBytes = written;
  }
  if (initPid > 0) {
    // This file shows the network namespace of the process it is read through, so the init process
    // stands for the container.
    std::ifstream dev("/proc/" + std::to_string(initPid) + "/net/dev");
    std::string line;
    std::uint64_t rx = 0, tx = 0;
    bool any = false;
    while (std::getline(dev, line)) {
      auto colon = line.find(':');
      // The two heading lines have no colon and are skipped here.
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      name.erase(0, name.find_first_not_of(' '));
      if (name == "lo") continue;
      std::istringstream fields(line.substr(colon + 1));
      // Eight receive columns come first, so index 0 is bytes received and index 8 bytes sent.
      std::uint64_t v[9] = {};
      for (auto& x : v) fields >> x;
      rx += v[0];
      tx += v[8];
      any = true;
    }
    // With no interface but loopback the network figures stay as they were, rather than being set
    // to zero.
    if (any) {
      stats.networkRxBytes = rx;
      stats.networkTxBytes = tx;
    }
  }
  return stats;
}

std::vector<ProcessIds> Container::processes() const {
  std::string pidNamespace;
  {
    std::unique_lock lock(impl_->mutex);
    impl_->requireRunning(lock);
    pidNamespace = impl_->pidNamespace;
  }
  return processesIn(pidNamespace);
}

}  // namespace hostservice::runtime
