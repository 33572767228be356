#pragma once
// A launched child process and a bounded wait for its exit.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace keelbridge {

class ChildProcess {
 public:
  // Launches `executable` with `arguments`; standard output and error go to `outputFd`
  // when it is given (the server's own otherwise). Returns nullopt when the launch fails.
  static std::optional<ChildProcess> launch(const std::string& executable,
                                            const std::vector<std::string>& arguments,
                                            std::optional<int> outputFd = std::nullopt);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const noexcept { return pid_; }
  bool hasExited() const noexcept { return exited_; }
  std::optional<int> exitStatus() const noexcept { return status_; }

  // Reaps the child if it has exited; true once it has.
  bool pollExit();
  // Sends a signal while the child has not been reaped.
  void signal(int signo);
  // Waits until the child exits; true when it exited with status 0 (a signal gives false).
  boost::asio::awaitable<bool> waitExit();

 private:
  ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  pid_t pid_ = -1;
  int pidfd_ = -1;  // -1 when the kernel offers no process descriptors
  bool exited_ = false;
  std::optional<int> status_;  // exit status; nullopt when ended by a signal
};

// True when the child exited with status 0 before `timeout`. At the bound the child gets
// SIGTERM and, `killGracePeriod` later if still running, SIGKILL. Returns after the child
// has exited.
boost::asio::awaitable<bool> waitForExit(ChildProcess& child, std::chrono::nanoseconds timeout,
                                         std::chrono::nanoseconds killGracePeriod);

}  // namespace keelbridge
