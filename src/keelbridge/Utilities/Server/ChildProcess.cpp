/*
 * Starts a child with posix_spawn, follows it through a process descriptor where the kernel offers
 * one, and otherwise falls back to its pid and a polling timer. pollExit() is the one place that
 * reaps, and it records the result in exited_ and status_, which the waiting and signalling code
 * rely on. waitForExit() adds a time bound: SIGTERM at the timeout, then SIGKILL after the grace
 * period, while the exit is watched alongside.
 */
#include "Utilities/Server/ChildProcess.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

extern char** environ;

namespace asio = boost::asio;

namespace keelbridge {
namespace {

// A result of -1 is not an error for callers: signal() then uses kill and waitExit() uses its
// timer.
int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

}  // namespace

std::optional<ChildProcess> ChildProcess::launch(const std::string& executable,
                                                 const std::vector<std::string>& arguments,
                                                 std::optional<int> outputFd) {
  // The pointers borrow from executable and arguments, which outlive the spawn call; the list must
  // end with a null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (outputFd) {
    posix_spawn_file_actions_adddup2(&actions, *outputFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, *outputFd, STDERR_FILENO);
  }
  // The child starts with default signal dispositions and an empty mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  // posix_spawn returns the error number itself, so rc is tested and not errno.
  int rc = ::posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::nullopt;
  return ChildProcess(pid, openPidfd(pid));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), pidfd_(other.pidfd_), exited_(other.exited_), status_(other.status_) {
  // The source is marked as exited with no descriptors, so its destructor neither reaps the child
  // nor closes the descriptor that now belongs here.
  other.pid_ = -1;
  other.pidfd_ = -1;
  other.exited_ = true;
}

ChildProcess::~ChildProcess() {
  // A child still running here is left to run; reap it if it is already gone.
  if (pid_ > 0 && !exited_) pollExit();
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool ChildProcess::pollExit() {
  if (exited_) return true;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return false;
  // A waitpid error also counts as exited, so waiters cannot loop forever. status_ is filled only
  // by a normal exit; a child killed by a signal leaves it empty.
  exited_ = true;
  if (r == pid_ && WIFEXITED(status)) status_ = WEXITSTATUS(status);
  return true;
}

void ChildProcess::signal(int signo) {
  // Once reaped, the pid may belong to another process, so nothing is sent.
  if (exited_) return;
#ifdef SYS_pidfd_send_signal
  if (pidfd_ >= 0) {
    ::syscall(SYS_pidfd_send_signal, pidfd_, signo, nullptr, 0);
    return;
  }
#endif
  ::kill(pid_, signo);  // not yet reaped, so the pid is still ours
}

asio::awaitable<bool> ChildProcess::waitExit() {
  auto ex = co_await asio::this_coro::executor;
  if (pidfd_ >= 0) {
    // stream_descriptor closes what it owns when destroyed, so it gets a duplicate and pidfd_
    // stays usable for signal().
    int dupFd = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
    if (dupFd >= 0) {
      asio::posix::stream_descriptor watch(ex, dupFd);
      while (!pollExit()) {
        boost::system::error_code ec;
        // A process descriptor becomes readable when the process ends; pollExit() then reaps it.
        // An error other than operation_aborted leaves for the timer loop below.
        co_await watch.async_wait(asio::posix::descriptor_base::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec && ec != asio::error::operation_aborted) break;
      }
    }
  }
  // Without a process descriptor, poll.
  asio::steady_timer timer(ex);
  while (!pollExit()) {
    timer.expires_after(std::chrono::milliseconds(20));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // True only for a normal exit with status 0; exit code 3 or death by a signal gives false.
  co_return status_ && *status_ == 0;
}

namespace {

// Sleeps, ignoring cancellation.
asio::awaitable<void> sleepIgnoringCancel(asio::steady_timer& timer, std::chrono::nanoseconds d) {
  timer.expires_after(d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The first decision stands. With a 10 s timeout and 2 s grace, a child that exits with 0 at 11 s
// after SIGTERM still yields false, decided at 10 s.
struct Race {
  std::optional<bool> result;
  void decide(bool value) {
    if (!result) result = value;
  }
};

asio::awaitable<bool> waitForExitOnStrand(ChildProcess& child, std::chrono::nanoseconds timeout,
                                          std::chrono::nanoseconds grace) {
  auto ex = co_await asio::this_coro::executor;
  Race race;
  asio::steady_timer timer(ex);
  bool exitDone = false;

  auto exitWatch = [&]() -> asio::awaitable<void> {
    bool ok = co_await child.waitExit();
    exitDone = true;
    race.decide(ok);
    timer.cancel();  // the bound is cut short; it still runs to its end
  };
  auto bound = [&]() -> asio::awaitable<void> {
    // If the exit came before this sleep began, the cancel had no wait to cut short, so the flag
    // must be checked or the full timeout would pass.
    if (!exitDone) co_await sleepIgnoringCancel(timer, timeout);
    // When pollExit() finds the child gone here, no decision is made; the exit watch reports its
    // real status.
    if (!exitDone && !child.pollExit()) {
      // Stopped at the bound: a failure, however the child ends now.
      race.decide(false);
      child.signal(SIGTERM);
      co_await sleepIgnoringCancel(timer, grace);
      if (!exitDone && !child.pollExit()) child.signal(SIGKILL);
    }
  };
  using namespace asio::experimental::awaitable_operators;
  // Waits for both tasks, so after SIGKILL it still waits until the child is reaped. The exit
  // watch has then called decide(), which makes the dereference below valid.
  co_await (exitWatch() && bound());
  co_return *race.result;
}

}  // namespace

asio::awaitable<bool> waitForExit(ChildProcess& child, std::chrono::nanoseconds timeout,
                                  std::chrono::nanoseconds killGracePeriod) {
  auto ex = co_await asio::this_coro::executor;
  // Both tasks run on one strand so that they share their state without locks.
  co_return co_await asio::co_spawn(asio::make_strand(ex), waitForExitOnStrand(child, timeout, killGracePeriod),
                                    asio::use_awaitable);
}

}  // namespace keelbridge
