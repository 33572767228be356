// A process: its start, its exit seen through its pidfd, and the delivery of its exit status once
// its output has drained.

#include "RuntimeImpl.hpp"
#include "ImageGrowth.hpp"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <exception>
#include <thread>

namespace hostservice::runtime {

using detail::fail;
using detail::failErrno;

namespace {

// How long a finished, released process waits for output relays that are still open.
constexpr auto kExitGrace = std::chrono::milliseconds(1000);

// An exit code passes through unchanged, while a death by signal becomes 128 plus its number:
// signal 9 gives 137.
int statusFromWait(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;
}

// Status a process gets when it never ran.
int statusForFailedStart(const HostError& error) {
  // The choice rests on the message text alone, so rewording either phrase where it is thrown
  // turns its status into -1.
  std::string text = error.what();
  if (text.find("failed to find target executable") != std::string::npos) return 127;
  if (text.find("failed to start target executable") != std::string::npos) return 126;
  return -1;
}

std::string describeSignal(int signal) { return std::to_string(signal) + " (" + signalName(signal) + ")"; }

// Waits on the loop for one process to end and reaps it once. It shares ownership of the process,
// so the Impl outlives the wait even if all other holders let go.
class PidWatch : public detail::Watch {
 public:
  PidWatch(detail::Supervisor& loop, std::shared_ptr<Process::Impl> process, int fd)
      : loop_(loop), process_(std::move(process)), fd_(fd) {}
  void onReady(std::uint32_t) override {
    if (done_) return;
    siginfo_t info{};
    int status = -1;
    // WNOHANG keeps the loop from blocking, and a zero si_pid means there is nothing to reap yet,
    // so the watch stays. Any error but EINTR ends the watch with status -1.
    if (::waitid(detail::kPidfdIdType, static_cast<id_t>(fd_), &info, WEXITED | WNOHANG | __WALL) == 0) {
      if (info.si_pid == 0) return;
      status = statusFromWait(info);
    } else if (errno == EINTR) {
      return;
    }
    // The order matters: the descriptor leaves the loop before onReaped closes it, and the process
    // is copied to a local because dropping the watch may destroy it along with its members.
    done_ = true;
    loop_.remove(fd_);
    auto process = process_;
    loop_.drop(this);
    process->onReaped(status);
  }

 private:
  detail::Supervisor& loop_;
  std::shared_ptr<Process::Impl> process_;
  int fd_;
  bool done_ = false;
};

}  // namespace

// Records the running child, then hands the rest to the loop. The relays begin before the pidfd is
// watched, so the exit cannot be handled ahead of them.
void Process::Impl::launched(
    int childPid, Fd childPidfd,
    std::vector<std::function<std::shared_ptr<detail::Relay>(detail::Supervisor&)>> relays) {
  int rawPidfd;
  {
    std::lock_guard lock(mutex);
    pid = childPid;
    pidfd = std::move(childPidfd);
    rawPidfd = pidfd.get();
    running = true;
  }
  auto self = shared_from_this();
  bool posted = runtime->post([self, rawPidfd, relays = std::move(relays)] {
    auto& loop = *self->runtime->loop;
    for (auto& make : relays) make(loop)->begin();
    auto watch = std::make_shared<PidWatch>(loop, self, rawPidfd);
    loop.keep(watch);
    loop.add(rawPidfd, EPOLLIN, watch.get());
  });
  if (!posted) fail(ErrorCode::invalidState, "the runtime has shut down");
}

void Process::Impl::start() {
  {
    std::lock_guard lock(mutex);
    if (started) fail(ErrorCode::invalidState, "process " + id + " was already started");
    // Set before the launch and not cleared on failure, so a process gets a single attempt.
    started = true;
  }
  auto owner = container.lock();
  if (!owner) fail(ErrorCode::notFound, "container of process " + id + " not found");
  try {
    if (init)
      owner->startInit(*this);
    else
      owner->startProcess(*this);
  } catch (const HostError& error) {
    // A failed start is reported twice: to the caller by the exception, and to waiters and
    // callbacks as an exit status.
    failStart(statusForFailedStart(error));
    throw;
  } catch (const std::exception& error) {
    failStart(-1);
    throw HostError(ErrorCode::internalError, error.what());
  }
}

void Process::Impl::failStart(int exitStatus) {
  {
    std::lock_guard lock(mutex);
    stdio = Stdio{};
    master.reset();
    heldStdin.reset();
    // Relays counted while the stdio was prepared will not report their end now, and a leftover
    // count would delay the status by the grace period.
    openRelays = 0;
  }
  auto self = shared_from_this();
  // Takes the same path as a real exit. If the loop accepts no more work, the status is published
  // here so that waiters still wake.
  if (!runtime->post([self, exitStatus] { self->onReaped(exitStatus); })) {
    std::lock_guard lock(mutex);
    delivered = true;
    status = exitStatus;
    cv.notify_all();
  }
}

void Process::Impl::onReaped(int exitStatus) {
  std::vector<Fd> handles, images;
  {
    std::lock_guard lock(mutex);
    reaped = true;
    running = false;
    status = exitStatus;
    // Closed under the mutex that kill() holds while signalling, so a signal cannot go to a closed
    // or reused descriptor.
    pidfd.reset();
  }
  // Only the init process's exit concerns the container; for others the handles stay empty and the
  // release follows at once.
  auto owner = init ? container.lock() : nullptr;
  if (owner) {
    images = owner->imageMounts();
    handles = owner->initReaped();
  }
  if (handles.empty()) {
    released();
    return;
  }
  // Closing the last handles on the container's namespaces unmounts its file
  // systems (a journal flush); that happens off the loop, and the exit is
  // reported only once it is done.
  auto self = shared_from_this();
  std::thread([self, images = std::move(images), handles = std::move(handles)]() mutable {
    // What the container freed and its file systems have not given back yet goes back to the
    // host now, not at their next mount.
    for (const auto& image : images) {
      // A failure is only logged, since the exit must still be reported.
      try {
        detail::giveBackMounted(image.get(), detail::ImageState{});
      } catch (const std::exception& error) {
        spdlog::warn("container {}: cannot give its free space back: {}", self->id, error.what());
      }
    }
    // Cleared by hand because the captures would otherwise live until the lambda ends, which is
    // after the release has been posted.
    images.clear();
    handles.clear();
    self->runtime->post([self] { self->released(); });
  }).detach();
}

void Process::Impl::released() {
  {
    std::lock_guard lock(mutex);
    isReleased = true;
  }
  maybeDeliver();
}

// Called whenever a condition for delivery may have changed. The status goes out once the process
// is reaped, its container handles are released and no output relay is open; the last condition is
// waived after the grace period.
void Process::Impl::maybeDeliver() {
  std::unique_lock lock(mutex);
  if (!reaped || !isReleased || delivered) return;
  if (openRelays == 0) {
    lock.unlock();
    deliver();
  } else if (!deliveryScheduled) {
    // One timer is enough. If the last relay ends after 200 ms, relayDone delivers right then, and
    // the timer later finds the status delivered and does nothing.
    deliveryScheduled = true;
    lock.unlock();
    // Output that outlives the process (a child still holds the pipe, or the
    // reader stopped reading) must not hold back the exit status for long.
    auto self = shared_from_this();
    runtime->loop->after(kExitGrace, [self] { self->deliver(); });
  }
}

void Process::Impl::relayDone() {
  {
    std::lock_guard lock(mutex);
    --openRelays;
  }
  maybeDeliver();
}

// Publishes the exit status once, whether reached from the last relay, the release or the timer.
void Process::Impl::deliver() {
  std::vector<std::function<void(int)>> pending;
  int exitStatus;
  {
    std::lock_guard lock(mutex);
    if (delivered || delivering) return;
    // A separate flag from `delivered`: it keeps a second delivery out while the mutex is free,
    // yet waiters stay blocked until the container has its record.
    delivering = true;
    exitStatus = status;
  }
  cancelInput();
  auto owner = init ? container.lock() : nullptr;
  if (owner) {
    owner->markStopped();
    // The container's own record of the run (its exit status, an OOM kill) is taken before
    // anyone waiting for the process hears of the exit.
    owner->notifyExit(exitStatus);
  }
  {
    std::lock_guard lock(mutex);
    // Setting the flag and taking the callbacks under one lock means that onExit either gets into
    // this list or sees the flag and calls back itself, so no callback is lost or run twice.
    delivered = true;
    exitStatus = status;
    master.reset();
    heldStdin.reset();
    pending.swap(callbacks);
    cv.notify_all();
  }
  // Run without the mutex, so a callback may query this process. An exception from one does not
  // keep the others from running.
  for (auto& callback : pending) {
    try {
      callback(exitStatus);
    } catch (...) {
    }
  }
}

Process::Process(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::~Process() = default;

const std::string& Process::id() const { return impl_->id; }

int Process::pid() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pid;
}

bool Process::terminal() const { return impl_->spec.terminal; }

void Process::start() { impl_->start(); }

void Process::kill(int signal) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->running || !impl_->pidfd) fail(ErrorCode::invalidState, "process " + impl_->id + " is not running");
  // ESRCH counts as success: the process has already ended but has not been reaped yet.
  if (::syscall(SYS_pidfd_send_signal, impl_->pidfd.get(), signal, nullptr, 0) != 0 && errno != ESRCH)
    failErrno(ErrorCode::invalidArgument, "cannot send signal " + describeSignal(signal), errno);
}

void Process::resize(TerminalSize size) {
  std::lock_guard lock(impl_->mutex);
  // The master exists from the preparation of the stdio until delivery, and only for a process
  // with a terminal.
  if (!impl_->master) fail(ErrorCode::invalidState, "process " + impl_->id + " has no terminal");
  winsize ws{size.rows, size.columns, 0, 0};
  if (::ioctl(impl_->master.get(), TIOCSWINSZ, &ws) != 0)
    failErrno(ErrorCode::internalError, "cannot resize the terminal", errno);
}

std::optional<int> Process::exitStatus() const {
  std::lock_guard lock(impl_->mutex);
  // Empty until delivery, even if the process has been reaped and its output is still draining.
  if (!impl_->delivered) return std::nullopt;
  return impl_->status;
}

void Process::onExit(std::function<void(int)> callback) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->delivered) {
    impl_->callbacks.push_back(std::move(callback));
    return;
  }
  int status = impl_->status;
  // After delivery the callback runs at once on the caller's thread, with the mutex free, and its
  // exceptions reach the caller.
  lock.unlock();
  callback(status);
}

// Delivery runs on the loop, so waiting there for a process that has not been delivered would
// block the very work being waited for.
int Process::wait() {
  std::unique_lock lock(impl_->mutex);
  impl_->cv.wait(lock, [&] { return impl_->delivered; });
  return impl_->status;
}

std::optional<int> Process::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  // An empty result means only that the time ran out; the process is unaffected and can be waited
  // for again.
  if (!impl_->cv.wait_for(lock, timeout, [&] { return impl_->delivered; })) return std::nullopt;
  return impl_->status;
}

}  // namespace hostservice::runtime
