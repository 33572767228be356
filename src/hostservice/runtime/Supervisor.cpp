/*
 * Runs a single epoll loop on its own thread, which in each round serves ready descriptors, then
 * due timers, then posted work. post hands work over from other threads: it queues under mutex_
 * and wakes the loop through an eventfd. Timers and the kept and dropped watches have no lock, so
 * after, keep and drop belong in callbacks on the loop's thread. Destruction sets stopping_, wakes
 * the loop and joins it.
 */
#include "Supervisor.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <system_error>

namespace hostservice::runtime::detail {

Supervisor::Supervisor()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!epoll_ || !wake_) throw std::system_error(errno, std::generic_category(), "supervisor");
  epoll_event ev{};
  ev.events = EPOLLIN;
  // A null pointer marks the wake descriptor, so run can tell it from a watch.
  ev.data.ptr = nullptr;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev);
  thread_ = std::thread([this] { run(); });
}

// Must not run on the loop's own thread, which cannot join itself.
Supervisor::~Supervisor() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void Supervisor::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    // Once stopping has begun, new work is discarded without being run.
    if (stopping_) return;
    posted_.push_back(std::move(work));
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
}

void Supervisor::add(int fd, std::uint32_t events, Watch* watch) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = watch;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0)
    throw std::system_error(errno, std::generic_category(), "epoll add");
}

void Supervisor::modify(int fd, std::uint32_t events, Watch* watch) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = watch;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev);
}

void Supervisor::remove(int fd) { ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr); }

void Supervisor::after(std::chrono::milliseconds delay, std::function<void()> work) {
  timers_.emplace(std::chrono::steady_clock::now() + delay, std::move(work));
}

void Supervisor::keep(std::shared_ptr<Watch> watch) {
  Watch* key = watch.get();
  kept_[key] = std::move(watch);
}

// Moves the watch aside instead of freeing it, because events already fetched in this round may
// still point to it. A watch that was never kept is ignored.
void Supervisor::drop(Watch* watch) {
  auto it = kept_.find(watch);
  if (it == kept_.end()) return;
  dropped_.push_back(std::move(it->second));
  kept_.erase(it);
}

// A failing callback must not end the loop that every container depends on.
template <class F>
void Supervisor::guarded(F&& work) {
  try {
    work();
  } catch (const std::exception& error) {
    spdlog::error("runtime supervisor: {}", error.what());
  } catch (...) {
    spdlog::error("runtime supervisor: unknown failure");
  }
}

void Supervisor::run() {
  // Writes to a closed pipe fail with EPIPE here instead of raising SIGPIPE.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  constexpr int kMaxEvents = 64;
  epoll_event events[kMaxEvents];
  for (;;) {
    int timeout = -1;
    if (!timers_.empty()) {
      // Rounded up, so 0.4 ms left waits 1 ms instead of spinning with a zero timeout. An overdue
      // timer gives 0, and with no timers -1 waits without limit.
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - std::chrono::steady_clock::now());
      timeout = wait.count() < 0 ? 0 : static_cast<int>(wait.count());
    }
    int n = ::epoll_wait(epoll_.get(), events, kMaxEvents, timeout);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      auto* watch = static_cast<Watch*>(events[i].data.ptr);
      if (!watch) {
        std::uint64_t count;
        // Resets the counter to zero; otherwise epoll would report the descriptor ready again at
        // once. Several posts may share one wake, since the whole queue is taken below.
        [[maybe_unused]] auto r = ::read(wake_.get(), &count, sizeof count);
        continue;
      }
      // A watch dropped earlier in this round is still alive (see drop()).
      guarded([&] { watch->onReady(events[i].events); });
    }
    // Read once, so a timer that a callback adds with a positive delay waits for a later round.
    auto now = std::chrono::steady_clock::now();
    while (!timers_.empty() && timers_.begin()->first <= now) {
      // Taken out before it runs, since the callback may itself add timers.
      auto work = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
      guarded(work);
    }
    std::vector<std::function<void()>> work;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      // Swapped out so that the work runs without the mutex and may call post; what it posts runs
      // in the next round.
      work.swap(posted_);
    }
    for (auto& w : work) guarded(w);
    // Only here, with the round's events and work done, are dropped watches let go.
    dropped_.clear();
  }
  timers_.clear();
  dropped_.clear();
  kept_.clear();
  // Declared outside the locked block, so the leftover work is destroyed after the mutex is
  // released, in case a destructor calls post.
  std::vector<std::function<void()>> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(posted_);
  }
}

}  // namespace hostservice::runtime::detail
